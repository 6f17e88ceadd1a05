// Pipelines on the accelerator devices: each device kind's routines built by
// the executor and run end to end on the clip. No accelerator is built into
// this tree; the stand-ins simulate them (their routines do the work on the
// CPU), and a device that is not simulated is absent: its routine then
// refuses to load, naming it, which shows that the device's own routine was
// the one built.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "DeviceSupport.h"
#include "executor_env.h"
#include "log_capture.h"
#include "reference_decode.h"
#include "temp_dir.h"

using namespace sorv;

namespace {

const int kFrames = 48;  // frames of the generated clip

struct DeviceCase {
    const char* name;
    DeviceType device;     // the simulated device the pipeline needs
    std::string system;    // [System] lines choosing the devices
    int encType;           // -1: no encode stage
    const char* absent;    // the error when `device` is not there
    const char* logged;    // a line the simulated run logs, if any
    bool otherDevice;      // the stage has a device besides `device`
};

// Decode (2) -> scaling (3) -> inference (4), results at 4; with an encode
// stage (5) the decoded pictures are also encoded into `encoded`.
std::string pipelineText(const DeviceCase& c, const std::string& encoded) {
    std::string text = "[System]\npipeline=true\noutputtag=4\ntime=100000\nstat_ratio=4\nlog=31\n" + c.system +
                       (c.encType >= 0 ? "graph=4(3(2))|5(2)\n" : "graph=4(3(2))\n") +
                       "[Decode]\nurl=" + sorv_test::fixture("clip_small.mp4") + "\nout=(176,144,3)\ntag=2\n"
                       "[Vpp]\nmode=1\nout=(0,0,32,32,4)\ntag=3\n"
                       "[Inference]\nmodel=" + sorv_test::fixture("tiny_detect.onnx") + "\nbatch=2\ngroup=2\ntag=4\n";
    if (c.encType >= 0) {
        text += "[Encode]\nurl=" + encoded + "\nwidth=88\nheight=72\nencType=" + std::to_string(c.encType) +
                "\ntag=5\n";
    }
    return text;
}

struct Outcome {
    bool ok = false;
    std::set<int> framesWithDetections;
    int eos = 0;
};

Outcome run(const std::string& text) {
    Outcome out;
    std::mutex mutex;
    auto cfg = exec_test::stringConfig(text);
    ExecutorIF::Ptr executor = ExecutorManager::getExecutorManager()->getExecutor(cfg);
    if (!executor) return out;
    const bool started = executor->init(nullptr, [&](int, int frame, BufferMap map) {
        std::lock_guard<std::mutex> lock(mutex);
        if (map.count("4-eos") != 0) {
            ++out.eos;
            return;
        }
        for (const auto& entry : map) {
            if (entry.first.find("detect") != std::string::npos && entry.second && entry.second->m_len > 0) {
                out.framesWithDetections.insert(frame);
            }
        }
    });
    out.ok = started && executor->run(nullptr);
    executor->stop();
    return out;
}

const std::string kCpuRest = "cpu_decode=true\ncpu_vpp=true\ncpu_inference=true\n";

TEST(ExecutorDevices, EachSimulatedDeviceRunsThePipelineAndAnAbsentOneFailsIt) {
    const DeviceCase cases[] = {
        {"GPU decode", DEVICE_GPU_GENX, "gpu_decode=true\ncpu_vpp=true\ncpu_inference=true\n", -1,
         "GenX decode routine: no DEVICE_GPU_GENX device is present, cannot load the program", nullptr, false},
        {"GPU scaling", DEVICE_GPU_GENX, "cpu_decode=true\ngpu_vpp=true\ncpu_inference=true\n", -1,
         "GenX scaling routine: no DEVICE_GPU_GENX device is present", nullptr, false},
        {"GPU FFmpeg encoder (encType 1)", DEVICE_GPU_GENX, kCpuRest, 1, "GenX FFmpeg encode routine: no DEVICE_GPU_GENX device is present", nullptr, false},
        {"GPU FFmpeg encoder (encType 2)", DEVICE_GPU_GENX, kCpuRest, 2, "GenX FFmpeg encode routine: no DEVICE_GPU_GENX device is present", nullptr, false},
        {"GPU MSDK encoder (encType 3)", DEVICE_GPU_GENX, kCpuRest, 3, "GenX media SDK encode routine: no DEVICE_GPU_GENX device is present", nullptr, false},
        // With two inference devices and no scores, the pre-test measures
        // the GPU too before the pass.
        {"inference on GPU and CPU", DEVICE_GPU_GENX,
         "cpu_decode=true\ncpu_vpp=true\ncpu_inference=true\ngpu_inference=true\n", -1,
         "GenX inference routine: no DEVICE_GPU_GENX device is present", "Update GPU duration: ", true},
        {"inference on GPU", DEVICE_GPU_GENX, "cpu_decode=true\ncpu_vpp=true\ngpu_inference=true\n", -1,
         "GenX inference routine: no DEVICE_GPU_GENX device is present", nullptr, false},
        {"inference on VPU (the VPU program)", DEVICE_VPU_MOVI,
         "cpu_decode=true\ncpu_vpp=true\nvpu_inference=true\nvpu_mode=bypass\n", -1,
         "VPU inference routine: no DEVICE_VPU_MOVI device is present", nullptr, false},
        {"multi-device inference", DEVICE_MULTI,
         "cpu_decode=true\ncpu_vpp=true\nmulti_device_inference=HDDL(100),GPU(1),CPU(1)\n", -1,
         "Multi-device inference routine: no DEVICE_MULTI device is present", nullptr, false},
    };
    // The GPU and the VPU are simulated by their stand-ins; the multi-device
    // routine only when SORV_SIMULATED_DEVICES names it (CTest sets MULTI).
    ASSERT_EQ(getSimulatedDevices() & (DEVICE_GPU_GENX | DEVICE_VPU_MOVI | DEVICE_MULTI),
              DEVICE_GPU_GENX | DEVICE_VPU_MOVI | DEVICE_MULTI);
    FLAGS_v = 16;  // the pre-test's statistic lines
    for (const DeviceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string encoded = sorv_test::makeTempDir("devenc") + "/encoded.mp4";
        const std::string text = pipelineText(c, encoded);

        sorv_test::LogCapture simulatedLog;
        Outcome simulated = run(text);
        EXPECT_TRUE(simulated.ok);
        if (c.logged != nullptr) EXPECT_TRUE(simulatedLog.contains(c.logged)) << simulatedLog.text();
        EXPECT_EQ(simulated.framesWithDetections.size(), static_cast<size_t>(kFrames));
        EXPECT_EQ(simulated.eos, 1);
        if (c.encType >= 0) {
            int pictures = 0;
            EXPECT_TRUE(sorv_test::referenceDecode(encoded, [&](const AVFrame& f) {
                EXPECT_EQ(f.width, 88);
                EXPECT_EQ(f.height, 72);
                ++pictures;
            }));
            EXPECT_EQ(pictures, kFrames);
        }

        setSimulatedDevices(c.device, false);
        sorv_test::LogCapture log;
        Outcome absent = run(text);
        setSimulatedDevices(c.device, true);
        // A stage with another device left runs on that one; a stage with
        // none fails the run.
        if (!c.otherDevice) EXPECT_FALSE(absent.ok);
        EXPECT_TRUE(log.contains(c.absent)) << log.text();
    }
}

}  // namespace
