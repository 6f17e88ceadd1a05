// Drives the inference stage in tests the way the task manager and an
// inference routine drive it, with frames whose items and results can be
// told apart, and checks what the stage sent.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "PInferExecuteParam.h"
#include "Task.h"
#include "stage_test_util.h"

namespace infer_test {

using namespace sorv;
using namespace stage_test;

const int kTag = 2;
const int kItem = 4;  // bytes of one input item
const int kPer = 8;   // bytes of one output item

// Byte k of item j of frame f.
inline uint8_t itemByte(int f, int j, int k) { return static_cast<uint8_t>(f * 31 + j * 7 + k); }

// A frame's input: `items` whole items plus `extra` bytes of a partial one.
inline ExecuteBuffer::Ptr frameInput(int f, int items, int extra) {
    std::vector<uint8_t> bytes;
    for (int j = 0; j < items; ++j)
        for (int k = 0; k < kItem; ++k) bytes.push_back(itemByte(f, j, k));
    bytes.insert(bytes.end(), static_cast<size_t>(extra), 0x77);
    return makeOwnedCopy(bytes.data(), static_cast<int>(bytes.size()));
}

// The routine's result for one item: the item, then the item inverted.
inline std::vector<uint8_t> itemResult(const uint8_t* item) {
    std::vector<uint8_t> out(item, item + kItem);
    for (int k = 0; k < kItem; ++k) out.push_back(static_cast<uint8_t>(~item[k]));
    return out;
}

// Drives a stage as a task and an inference routine do: one execution per
// frame step, m_iFrame advanced by one after each, the group's first frame
// and the batch number derived from where the stage leaves m_iFrame.
struct Driver {
    PInferExecuteParam& stage;
    int batch;
    int inputs;
    int first = 0, reads = 0;
    bool inGroup = false;
    struct Finish {
        int first, batch;
    };
    std::vector<Finish> finishes;  // batches computed, not yet finished
    int executions = 0;

    // One execution; false at the end of the stream.
    bool execute() {
        if (executions++ > 0) ++stage.m_iFrame;
        std::vector<uint8_t> dst(static_cast<size_t>(batch * kItem));
        std::string name = "1-data";
        bool got = true;
        for (int i = 0; i < inputs; ++i) {
            int len = static_cast<int>(dst.size());
            const int at = stage.m_iFrame;
            void* r = stage.readInputBuffer(name, len, dst.data());
            if (!r && len == -1) return false;
            got = got && r;
            if (inGroup && at <= first) {
                ++reads;
            } else {
                first = at;
                reads = 0;
            }
            inGroup = stage.m_iFrame < first;
        }
        const int bn = reads / inputs;
        if (got) {
            std::vector<uint8_t> out;
            for (int s = 0; s < batch; ++s) {
                auto r = itemResult(&dst[static_cast<size_t>(s * kItem)]);
                out.insert(out.end(), r.begin(), r.end());
            }
            std::string key = "res";
            stage.writeOutputBuffer(key, makeOwnedCopy(out.data(), static_cast<int>(out.size())), first, bn);
        }
        finishes.push_back({first, bn});
        return true;
    }
    void finishAll(std::mt19937* shuffle) {
        if (shuffle) std::shuffle(finishes.begin(), finishes.end(), *shuffle);
        for (auto& f : finishes) stage.onFinish(f.first, f.batch);
        finishes.clear();
    }
};

inline std::unique_ptr<PInferExecuteParam> makeStage(int batch, int group, std::shared_ptr<Task> task) {
    std::map<std::string, std::string> config{{"Type", "None"}};
    return std::make_unique<PInferExecuteParam>(true, kTag, batch, group, config, task);
}

// Items of frame f are frameInput(f, items[f], ...); checks that every frame
// was sent exactly once, frames without whole items empty and every other
// frame with the results of exactly its own items, in order.
inline void expectReassembled(const std::vector<Recorder::Sent>& sent, const std::vector<int>& items) {
    const int frames = static_cast<int>(items.size());
    std::map<int, int> seen;
    for (const auto& s : sent) {
        ++seen[s.frame];
        const int f = s.frame;
        ASSERT_LT(f, frames);
        const int n = items[static_cast<size_t>(f)];
        SCOPED_TRACE("frame " + std::to_string(f));
        if (n == 0) {
            EXPECT_TRUE(s.buffers.empty());
            continue;
        }
        auto res = s.buffers.find("2-res");
        ASSERT_NE(res, s.buffers.end());
        ASSERT_GE(res->second->m_len, n * kPer);
        std::vector<uint8_t> expected;
        for (int j = 0; j < n; ++j) {
            uint8_t item[kItem];
            for (int k = 0; k < kItem; ++k) item[k] = itemByte(f, j, k);
            auto r = itemResult(item);
            expected.insert(expected.end(), r.begin(), r.end());
        }
        EXPECT_EQ(0, std::memcmp(res->second->m_buf, expected.data(), expected.size()));
    }
    ASSERT_EQ(static_cast<int>(seen.size()), frames);
    for (auto& e : seen) EXPECT_EQ(e.second, 1) << "frame " << e.first;
}

// Pushes `frames` random frames and the end of the stream into `stage`;
// returns each frame's whole items. Some frames lack the input, some carry
// half an item more.
inline std::vector<int> pushRandomFrames(Connector& stage, int frames, std::mt19937& rng) {
    std::vector<int> items(static_cast<size_t>(frames));
    for (int f = 0; f < frames; ++f) {
        items[static_cast<size_t>(f)] = static_cast<int>(rng() % 4);
        const int kind = static_cast<int>(rng() % 6);
        BufferMap in;
        if (kind == 0) {
            items[static_cast<size_t>(f)] = 0;  // no input of that name
            in["1-other"] = pattern(3);
        } else {
            in["1-data"] = frameInput(f, items[static_cast<size_t>(f)], kind == 1 ? kItem / 2 : 0);
        }
        stage.push(f, in);
    }
    BufferMap eos{{"1-eos", nullptr}};
    stage.push(frames, eos);
    return items;
}

}  // namespace infer_test
