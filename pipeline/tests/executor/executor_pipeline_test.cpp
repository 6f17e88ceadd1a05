// The executor driven through its public interface on the sample pipeline:
// frames reach the output callback, stop, refused calls and resources.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "DeviceManagerIF.h"
#include "ExecutorManagerIF.h"
#include "executor_env.h"
#include "log_capture.h"

using namespace sorv;

namespace {

const int kFrames = 48;  // frames of the generated clip

struct Collected {
    std::mutex mutex;
    std::map<int, int> framesSeen;  // frame -> deliveries
    std::set<int> withDetections;
    int eosFrames = 0;
    std::set<int> tags;

    OutputCallback callback() {
        return [this](int tag, int frame, BufferMap map) {
            std::lock_guard<std::mutex> lock(mutex);
            tags.insert(tag);
            if (map.count("5-eos") != 0) {
                ++eosFrames;
                return;
            }
            ++framesSeen[frame];
            for (const auto& entry : map) {
                if (entry.first.find("detect") != std::string::npos && entry.second && entry.second->m_len > 0) {
                    withDetections.insert(frame);
                }
            }
        };
    }
};

size_t loadedManagers() {
    std::vector<ResourceManagerIF::Ptr> list;
    DeviceManagerIF::GetDeviceManager()->GetAllResourceByType(DEVICE_ALL, list);
    return list.size();
}

TEST(ExecutorPipeline, OutputCallbackReceivesEveryFrameOnceWithDetections) {
    auto cfg = exec_test::stringConfig(exec_test::samplePipeline(exec_test::writeRenameHooks()));
    ExecutorIF::Ptr executor = ExecutorManager::getExecutorManager()->getExecutor(cfg);
    Collected got;
    ASSERT_TRUE(executor->init(nullptr, got.callback()));
    EXPECT_GT(loadedManagers(), 0u);
    int callbacks = 0;
    ASSERT_TRUE(executor->run([&]() { ++callbacks; }));
    EXPECT_EQ(callbacks, 1);

    ASSERT_EQ(got.framesSeen.size(), static_cast<size_t>(kFrames));
    for (int f = 0; f < kFrames; ++f) {
        EXPECT_EQ(got.framesSeen[f], 1) << "frame " << f;
        EXPECT_EQ(got.withDetections.count(f), 1u) << "frame " << f;
    }
    EXPECT_EQ(got.eosFrames, 1);
    EXPECT_EQ(got.tags, std::set<int>{5});
    // Everything the run loaded is given back.
    EXPECT_EQ(loadedManagers(), 0u);
    EXPECT_EQ(executor->getBenchmarkData(), nullptr);
}

}  // namespace
