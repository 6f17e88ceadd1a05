// Execute parameters that stand in for the stages in the routine tests: they
// do with a routine's outputs what the real stages do (take over handles,
// keep owned buffers, cut surfaces) and record every finished frame.
#pragma once

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "BufferNames.h"
#include "ExecuteParam.h"

namespace sorv_test {

// One finished frame as a stage would send it.
struct Finished {
    int frame = 0;
    sorv::BufferMap outputs;
    std::vector<uint8_t> packet;  // handle stages: the packet's bytes
    long pts = -1;
};

inline bool hasEos(const sorv::BufferMap& m) { return m.count("eos") != 0; }

// Demux stage: takes the packet handle over (copies its bytes, releases
// it) and the "pts" array, numbers frames from 0.
class DemuxParam : public sorv::DemuxExecuteParam {
public:
    void onFinish() override {
        Finished f;
        f.frame = m_iFrameCount;
        for (auto& kv : m_mapOutputs) {
            if (kv.first == "eos") {
                f.outputs["eos"] = nullptr;
            } else if (kv.first == "pts") {
                std::memcpy(&f.pts, kv.second->m_buf, 8);
                delete[] static_cast<uint8_t*>(kv.second->m_buf);
            } else {
                int len = 0;
                auto* bytes = static_cast<uint8_t*>(m_fnRetrieve(kv.second->m_buf, len));
                f.packet.assign(bytes, bytes + len);
                m_fnRelease(kv.second->m_buf);
            }
        }
        m_mapOutputs.clear();
        if (!hasEos(f.outputs)) ++m_iFrameCount;
        finished.push_back(f);
    }
    std::vector<Finished> finished;
};

// Decode stage fed with packets: the shared-pointer read hands them out in
// order and reports the end once they are used up.
class DecParam : public sorv::DecExecuteParam {
public:
    sorv::ExecuteBuffer::Ptr readInputBuffer(std::string& key, bool& eos) override {
        if (key.find("packet") == std::string::npos) return nullptr;
        if (packets.empty()) {
            eos = true;
            return nullptr;
        }
        auto p = packets.front();
        packets.pop_front();
        return p;
    }
    void onFinish() override { finished.push_back({m_iFinishFrame, m_mapOutputs, {}, -1}); }
    std::deque<sorv::ExecuteBuffer::Ptr> packets;
    std::vector<Finished> finished;
};

// Scaling stage: one input map per frame; a name the frame does not carry
// leaves the frame's names, as the stage does; surfaces are cut like the
// stage does (packed rows, or planes ((h+15)&~15) rows apart) into owned
// buffers. With `noFrames` it gives no frame at all, like a stage outside a
// graph.
class VppParam : public sorv::VppExecuteParam {
public:
    sorv::ExecuteBuffer::Ptr readInputBuffer(std::string& key, bool& eos) override {
        if (noFrames) return nullptr;
        if (m_iFrame >= static_cast<int>(frames.size())) {
            eos = true;
            return nullptr;
        }
        const sorv::BufferMap& frame = frames[m_iFrame];
        auto it = frame.find(key);
        if (it != frame.end()) return it->second;
        std::vector<std::string> names;
        for (const auto& e : frame) names.push_back(e.first);
        sorv::leaveInputNames(*this, names);
        return nullptr;
    }
    void writeOutputBuffer(std::string& key, void* surface, int len) override {
        if (key.find("eos") != std::string::npos) {
            m_mapOutputs[key] = nullptr;
            return;
        }
        const sorv::VppOutput& o = rects.at(static_cast<size_t>(std::stoi(key.substr(6))));
        int pitch = 0;
        auto* p = static_cast<uint8_t*>(m_fnRetrieve(surface, pitch));
        std::vector<uint8_t> img;
        if (o.m_iFormat == sorv::RGB4 || o.m_iFormat == sorv::BGR4) {
            for (int r = 0; r < o.m_iCropH; ++r) {
                const uint8_t* row = p + static_cast<size_t>(o.m_iCropY + r) * pitch + o.m_iCropX * 4;
                img.insert(img.end(), row, row + o.m_iCropW * 4);
            }
        } else {
            const int planeRows = (o.m_iCropH + 15) & ~15;
            for (int k = 0; k < 3; ++k)
                for (int r = 0; r < o.m_iCropH; ++r) {
                    const uint8_t* row = p + static_cast<size_t>(k * planeRows + o.m_iCropY + r) * pitch + o.m_iCropX;
                    img.insert(img.end(), row, row + o.m_iCropW);
                }
        }
        m_fnRelease(surface);
        m_mapOutputs[key] = sorv::makeOwnedCopy(img.data(), static_cast<int>(img.size()));
    }
    void onFinish() override { finished.push_back({m_iFinishFrame, m_mapOutputs, {}, -1}); }
    std::vector<sorv::BufferMap> frames;
    bool noFrames = false;
    std::vector<sorv::VppOutput> rects;
    std::vector<Finished> finished;
};

// Encode stage: the shared-pointer read hands the pictures out in order and
// reports the end once they are used up; output handles are taken over
// (bytes copied, handle released).
class EncParam : public sorv::EncExecuteParam {
public:
    sorv::ExecuteBuffer::Ptr readInputBuffer(std::string& key, bool& eos) override {
        if (key.find("frame") == std::string::npos) return nullptr;
        if (pictures.empty()) {
            eos = true;
            return nullptr;
        }
        sorv::ExecuteBuffer::Ptr pic = pictures.front();
        pictures.pop_front();
        return pic;
    }
    void onFinish() override {
        Finished f;
        f.frame = m_iFinishFrame;
        for (auto& kv : m_mapOutputs) {
            if (kv.first == "eos") {
                f.outputs["eos"] = nullptr;
                continue;
            }
            int len = 0;
            auto* bytes = static_cast<uint8_t*>(m_fnRetrieve(kv.second->m_buf, len));
            f.packet.assign(bytes, bytes + len);
            m_fnRelease(kv.second->m_buf);
        }
        finished.push_back(f);
    }
    std::deque<sorv::ExecuteBuffer::Ptr> pictures;
    std::vector<Finished> finished;
};

}  // namespace sorv_test
