// Benchmark data: per stage instance, the frames per second of its routines.
#include <chrono>
#include <cstdio>

#include "Executor.h"

namespace sorv {

namespace {

// The routine's device name in a key; empty for a value that names no
// single device.
std::string deviceName(DeviceType type) {
    // Returns the library's name only for the listed device values; any other value (such as a
    // combination of bits) adds nothing to the key.
    switch (type) {
        case DEVICE_CPU:
        case DEVICE_GPU_GENX:
        case DEVICE_VPU_MOVI:
        case DEVICE_GPU_ZEB:
        case DEVICE_MULTI:
        case DEVICE_INVALID: return deviceTypeName(type);
        default: return "";
    }
}

// Builds a key prefix such as "Decode_2_" for instance 2 of the decode kind; the instance is
// printed as an int.
std::string keyPrefix(const char* kind, size_t instance) {
    char text[64];
    std::snprintf(text, sizeof(text), "%s_%d_", kind, static_cast<int>(instance));
    return text;
}

}  // namespace

// Before initialisation, or after the run has torn the tasks down, returns a copy of the record
// sampled as the last pass ended (null if none). Otherwise it samples the live tasks under the
// state lock.
std::unique_ptr<BenchmarkData> Executor::getBenchmarkData() {
    {
        std::lock_guard<std::mutex> lock(initMutex);
        if (!initialised) {
            std::lock_guard<std::mutex> last(m_mtxLastBenchmark);
            return m_upLastBenchmark ? std::make_unique<BenchmarkData>(*m_upLastBenchmark) : nullptr;
        }
    }
    std::lock_guard<std::recursive_mutex> state(m_mtxState);
    auto data = std::make_unique<BenchmarkData>();
    const Parser& p = *parser;
    // A density below 1 makes every range end at 0. No task index then falls in a range, so every
    // key stays empty.
    const size_t d = p.m_iDensity > 0 ? static_cast<size_t>(p.m_iDensity) : 0;
    struct Range {
        const char* kind;
        size_t count;
        size_t end;
    } ranges[] = {{"Inference", p.m_vInferModel.size(), 0}, {"Demux", p.m_vDemuxUrl.size(), 0},
                  {"Decode", p.m_vDecUrl.size(), 0},        {"Encode", p.m_vEncUrl.size(), 0},
                  {"VPP", p.m_vVppMode.size(), 0},          {"Generic", p.m_vGenericTag.size(), 0}};
    size_t end = 0;
    // The ranges end at cumulative task counts, which follows the task-index layout. For example,
    // with 2 inference sections, 1 demux section and density 3, inference ends at 6 and demux at
    // 9. Task 7 then gets "Demux_0_" and task 4 gets "Inference_" plus (4-0)%2, which is
    // "Inference_0_". A kind with no sections never matches, so the modulo never sees a zero
    // count.
    for (auto& r : ranges) {
        end += r.count * d;
        r.end = end;
    }
    for (size_t i = 0; i < tasks.size(); ++i) {
        std::string key;
        size_t begin = 0;
        for (const auto& r : ranges) {
            if (i < r.end) {
                key = keyPrefix(r.kind, (i - begin) % r.count);
                break;
            }
            begin = r.end;
        }
        // Stays -1 when the task has no routines or none of them recorded frames.
        double value = -1.0;
        std::vector<std::shared_ptr<Routine>> routines;
        if (tasks[i]->getRoutineSet(routines) && !routines.empty()) {
            long total = 0;
            double sum = 0.0;
            // Each routine adds its device name to the key. The value is the frame-weighted mean
            // of 1000/avgMs. For example, 100 frames at 10 ms and 100 frames at 20 ms give
            // 1000*(10+5)/200 = 75.
            for (auto& r : routines) {
                key += deviceName(r->getTypes());
                std::shared_ptr<Task::ExecInfo> info = tasks[i]->getExecInfo(r, false);
                if (!info) continue;
                total += info->m_iFrames;
                if (info->m_dAvgMs > 0) sum += info->m_iFrames / info->m_dAvgMs;
            }
            value = total == 0 ? -1.0 : 1000.0 * sum / static_cast<double>(total);
        }
        char text[64];
        std::snprintf(text, sizeof(text), "%f", value);
        // Every stream of a section maps to the same kind, instance and device key, so the task
        // with the highest index among them sets the stored value.
        data->moduleDatas[key] = text;
    }
    data->timeStamp = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    return data;
}

}  // namespace sorv
