// The pictures a decode routine hands on from a file, by the decoder
// opening it or behind the demux routine (as the stages pass packets on),
// and what ffprobe says of a file's packets.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/md5.h>
}

#include "DecodeRoutines.h"
#include "DemuxRoutine.h"
#include "ProgramParam.h"
#include "YuvPlanes.h"
#include "fixtures.h"
#include "made_media.h"
#include "routine_fakes.h"

namespace sorv_test {

// A demux stage that hands its packets on as the real one does: the bytes
// of the routine's own packet, released when the last holder lets go (so
// that the decoder finds the packet's stream and properties), with its time
// stamp.
class PacketStage : public sorv::DemuxExecuteParam {
public:
    void onFinish() override {
        if (m_mapOutputs.count("eos") != 0) {
            ended = true;
        } else {
            int64_t pts = -1;
            for (auto& kv : m_mapOutputs) {
                if (kv.first == "pts") {
                    std::memcpy(&pts, kv.second->m_buf, 8);
                    delete[] static_cast<uint8_t*>(kv.second->m_buf);
                    continue;
                }
                int len = 0;
                void* bytes = m_fnRetrieve(kv.second->m_buf, len);
                packets.push_back({sorv::makeReleaseBuffer(bytes, len, m_fnRelease, kv.second->m_buf), pts});
            }
        }
        m_mapOutputs.clear();
    }
    struct Sent {
        sorv::ExecuteBuffer::Ptr packet;
        int64_t pts;
    };
    std::list<Sent> packets;
    bool ended = false;
};

// A decode stage reading those packets and their time stamps in order.
class PacketReader : public DecParam {
public:
    sorv::ExecuteBuffer::Ptr readInputBuffer(std::string& key, bool& eos) override {
        if (key.find("packet") == std::string::npos) return nullptr;
        if (from.empty()) {
            eos = true;
            return nullptr;
        }
        PacketStage::Sent sent = from.front();
        from.pop_front();
        if (sent.pts >= 0) stamps.push_back(sent.pts);
        return sent.packet;
    }
    long retrievePts() override {
        if (stamps.empty()) return -1;
        const long pts = stamps.front();
        stamps.pop_front();
        return pts;
    }
    std::list<PacketStage::Sent> from;
    std::list<long> stamps;
};

struct Picture {
    int64_t pts;
    std::string bytes;  // YUV420P, compact
};

struct Decoded {
    bool loaded = false;
    int status = sorv::ROUTINE_STATUS_OK;
    std::vector<Picture> pictures;
};

inline std::vector<Picture> pictures(const std::vector<Finished>& finished) {
    std::vector<Picture> out;
    for (const Finished& f : finished) {
        if (hasEos(f.outputs)) continue;
        for (const auto& kv : f.outputs) {
            if (kv.first.rfind("dec_output_", 0) != 0) continue;
            sorv::YuvPlanes yuv;
            if (!sorv::yuvPlanes(*kv.second, yuv)) continue;
            Picture p;
            std::memcpy(&p.pts, f.outputs.at("pts")->m_buf, 8);
            p.bytes.resize(static_cast<size_t>(yuv.compactBytes));
            sorv::copyYuvCompact(yuv, reinterpret_cast<uint8_t*>(&p.bytes[0]));
            out.push_back(std::move(p));
        }
    }
    return out;
}

inline int decodeToTheEnd(sorv::Routine& dec, std::shared_ptr<sorv::ProgramParam> program, sorv::DecExecuteParam& ep) {
    int status = sorv::ROUTINE_STATUS_OK;
    for (int i = 0; i < 10000 && status == sorv::ROUTINE_STATUS_OK; ++i) status = dec.executeProgram(program, &ep);
    return status;
}

// Every picture of `url`, by the decoder opening it or behind the demux
// routine, on `threads` decoder threads, over `passes` passes (`loop`).
inline Decoded decode(const std::string& url, bool behindDemux, int threads = 1, int passes = 1) {
    Decoded d;
    sorv::DeviceParam dp;
    std::vector<sorv::DecOutput> outs{sorv::DecOutput(0, 0, sorv::YUV420P)};
    auto dec = sorv::Routine::getRoutine(sorv::ROUTINE_TYPE_CPU_DECODE, dp);
    const std::string loop = std::to_string(passes);
    if (behindDemux) dec->setConfig({{"THREADS", std::to_string(threads)}});
    else dec->setConfig({{"THREADS", std::to_string(threads)}, {"LOOP", loop}});
    if (!behindDemux) {
        auto program = std::make_shared<sorv::PDecProgramParam>(outs, url, 0);
        if (!(d.loaded = dec->loadProgram(program))) return d;
        DecParam ep;
        d.status = decodeToTheEnd(*dec, program, ep);
        d.pictures = pictures(ep.finished);
        return d;
    }
    auto demux = sorv::Routine::getRoutine(sorv::ROUTINE_TYPE_CPU_DEMUX, dp);
    demux->setConfig({{"LOOP", loop}});
    auto demuxProgram = std::make_shared<sorv::DemuxProgramParam>(url);
    if (!(d.loaded = demux->loadProgram(demuxProgram))) return d;
    PacketStage stage;
    int demuxed = sorv::ROUTINE_STATUS_OK;
    for (int i = 0; i < 10000 && demuxed == sorv::ROUTINE_STATUS_OK; ++i)
        demuxed = demux->executeProgram(demuxProgram, &stage);
    PacketReader ep;
    ep.from = std::move(stage.packets);
    d.status = decodeToTheEnd(*dec, std::make_shared<sorv::PDecProgramParam>(outs, "packet", 0), ep);
    if (demuxed == sorv::ROUTINE_STATUS_ERROR) d.status = sorv::ROUTINE_STATUS_ERROR;
    d.pictures = pictures(ep.finished);
    return d;
}

// Whether every picture of `part` is a picture of `whole`, in its order:
// the count of those that are.
inline size_t expectPicturesOf(const std::vector<Picture>& part, const std::vector<Picture>& whole) {
    size_t at = 0;
    for (size_t i = 0; i < part.size(); ++i) {
        while (at < whole.size() && whole[at].bytes != part[i].bytes) ++at;
        EXPECT_LT(at, whole.size()) << "picture " << i << " (time stamp " << part[i].pts
                                    << ") is no picture of the whole file, or comes out of order";
        if (at == whole.size()) return i;
        ++at;
    }
    return part.size();
}

inline std::string md5Of(const std::string& bytes) {
    uint8_t digest[16];
    av_md5_sum(digest, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return std::string(hex, 32);
}

// ffmpeg's decode of `path`: the MD5 of every picture (YUV420P), in the
// order ffmpeg shows them.
inline std::vector<std::string> ffmpegPictures(const std::string& path) {
    std::vector<std::string> md5s;
    std::istringstream lines(commandOutput("ffmpeg -nostdin -v error -i " + path +
                                                      " -fps_mode passthrough -pix_fmt yuv420p -f framemd5 -"));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        md5s.push_back(line.substr(line.rfind(' ') + 1));
    }
    return md5s;
}

struct ProbedPacket {
    int64_t pts;  // INT64_MIN: none
    size_t size, pos;  // pos SIZE_MAX: unknown
    bool key;
};

// The video packets of `path` in decoding order, as ffprobe reads them.
inline std::vector<ProbedPacket> probePackets(const std::string& path) {
    std::vector<ProbedPacket> packets;
    std::istringstream lines(commandOutput("ffprobe -v error -select_streams v:0 -show_entries "
                                                      "packet=pts,size,pos,flags -of csv=p=0 " + path));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string pts, size, pos, flags;
        if (!std::getline(fields, pts, ',') || !std::getline(fields, size, ',') || !std::getline(fields, pos, ',') ||
            !std::getline(fields, flags, ','))
            continue;
        // A raw stream's packets have no time stamp, some readers give no
        // position ("N/A").
        const int64_t stamp = pts == "N/A" ? INT64_MIN : std::stoll(pts);
        const size_t at = pos == "N/A" ? SIZE_MAX : std::stoul(pos);
        packets.push_back({stamp, std::stoul(size), at, flags.find('K') != std::string::npos});
    }
    return packets;
}

// Whether FFmpeg's decoder says anything of the file `path` (its warnings,
// errors and what it conceals: ffmpeg's own decode at the information
// level) beyond what it says of `intact`: whether it sees damage there.
inline bool ffmpegSeesDamage(const std::string& path) {
    const std::string said = commandOutput("ffmpeg -nostdin -v info -i " + path +
                                           " -f null - 2>&1 | grep -E '^\\[(h264|hevc|mpeg[124]video|mpeg4) @' | "
                                           "grep -vc 'Stream #' || true");
    return std::atoi(said.c_str()) > 0;
}

// The bytes of a copy with 60 bytes of noise (std::minstd_rand from `seed`)
// in the middle of `packet`, written to `to`.
inline void writeWithNoise(std::string bytes, const std::string& to, const ProbedPacket& packet, unsigned seed) {
    std::minstd_rand noise(seed);
    const size_t at = packet.pos + packet.size / 2 - std::min<size_t>(packet.size / 2, 30);
    for (size_t i = 0; i < 60 && at + i < bytes.size(); ++i) bytes[at + i] = static_cast<char>(noise() & 0xff);
    FILE* f = std::fopen(to.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// A copy of `from` in `to` with 60 bytes of noise in the middle of each of
// `packets`, each packet's from the first seed whose noise in that packet
// alone FFmpeg's decoder sees (damage it does not see is not seen by the
// routines either). False when no seed of 30 makes damage it sees in one.
inline bool damageFfmpegSees(const std::string& from, const std::string& to,
                             const std::vector<ProbedPacket>& packets) {
    const std::string intact = readFile(from);
    std::string bytes = intact;
    for (const ProbedPacket& p : packets) {
        unsigned seed = 1;
        for (; seed <= 30; ++seed) {
            writeWithNoise(intact, to, p, seed);
            if (ffmpegSeesDamage(to)) break;
        }
        if (seed > 30) return false;
        writeWithNoise(bytes, to, p, seed);
        bytes = readFile(to);
    }
    return true;
}

// Overwrites `n` bytes of `path` at `at` with a fixed pattern.
inline void overwrite(const std::string& path, size_t at, size_t n) {
    std::string bytes = readFile(path);
    for (size_t i = 0; i < n && at + i < bytes.size(); ++i) bytes[at + i] = static_cast<char>((i * 151 + 77) & 0xff);
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

}  // namespace sorv_test
