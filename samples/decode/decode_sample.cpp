// decode_sample: one decode task on one routine, timed, optionally dumping
// the decoded frames to files.
//   decode_sample -s <stream> [-w W -h H] [-a W,H:W,H...] [-d] [-r N] [-dCPU]
// "-dCPU" decodes with the CPU decode routine; without it the GenX routine
// decodes on the GenX device. The program ends silently with 0 when the
// device is not available.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DeviceManagerIF.h"
#include "ExecuteParam.h"
#include "LoadParam.h"
#include "ProgramParam.h"
#include "Routine.h"
#include "Task.h"
#include "TaskEvent.h"
#include "TaskManagerIF.h"
#include "wexl.h"

namespace {

int g_frameNo = 0;  // number of the frame to decode next

using RetrieveData = void* (*)(void* surface, int& len, void* param);
using ReleaseData = void (*)(void* surface, void* param);
using DecodeFrameCallbackFn = void (*)(int frameNo, void** surfaces, int count, RetrieveData retrieve,
                                       ReleaseData release, void* param, void* user);

// Execute parameter of the sample: hands decoded pictures to the frame
// callbacks and dumps them to files.
class TestExecuteParam : public sorv::DecExecuteParam {
public:
    TestExecuteParam(sorv::DeviceType device, std::string url, bool dump, std::vector<DecodeFrameCallbackFn> callbacks,
                     std::vector<void*> userData, std::vector<sorv::DecOutput> outputs)
        : m_eDevice(device), m_strUrl(std::move(url)), m_bDump(dump), m_vCallbacks(std::move(callbacks)),
          m_vUserData(std::move(userData)), m_vOutputs(std::move(outputs)) {
        for (const auto& o : m_vOutputs) m_mOutputSize[o.m_iWidth * o.m_iHeight * 4] = o;
        if (m_eDevice == sorv::DEVICE_GPU_ZEB) m_vScratch.resize(0x100000);
    }

    virtual void receiveFrameNo(const int* numbers, int count) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int i = 0; i < count; ++i) m_frameNumbers.push_back(numbers[i]);
        m_frameAdded.notify_one();
    }

    void* readInputBuffer(std::string& key, int& len, void* dst) override {
        if (key.find("frame_number") == std::string::npos) return nullptr;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_frameAdded.wait(lock, [this] { return !m_frameNumbers.empty(); });
        m_iFrame = m_frameNumbers.front();
        m_frameNumbers.pop_front();
        return nullptr;
    }

    // Runs inside the base's onFinish(frame, index) with m_mapOutputs
    // holding the frame's outputs.
    void onFinish() override {
        std::vector<void*> surfaces;
        for (auto& e : m_mapOutputs) {
            if (e.first.rfind("dec_output_", 0) == 0 && e.second) surfaces.push_back(e.second.get());
        }
        for (size_t i = 0; i < m_vCallbacks.size(); ++i) {
            m_vCallbacks[i](m_iFinishFrame, surfaces.data(), static_cast<int>(surfaces.size()), retrieveData,
                            releaseData, this, i < m_vUserData.size() ? m_vUserData[i] : nullptr);
        }
        for (void* surface : surfaces) {
            int rowLength = 0;
            void* data = retrieveData(surface, rowLength, this);
            if (!data) {
                std::printf("---------retrieveData return nullptr--------\n");
            } else if (m_bDump) {
                dump(static_cast<const unsigned char*>(data), rowLength);
            }
            releaseData(surface, this);
        }
    }

    // The picture's bytes and row pitch.
    static void* retrieveData(void* surface, int& len, void* param) {
        auto* buf = static_cast<sorv::ExecuteBuffer*>(surface);
        if (!param || !buf) return nullptr;
        len = buf->m_arrStride[1] > 0 ? buf->m_arrStride[1] : buf->m_arrSize[0] * 4;
        return buf->m_buf;
    }
    // Pictures belong to their execute buffers, which the stage frees.
    static void releaseData(void* surface, void* param) {}

private:
    void dump(const unsigned char* data, int rowLength) {
        for (const auto& entry : m_mOutputSize) {
            const sorv::DecOutput& o = entry.second;
            if (o.m_iWidth * 4 != rowLength) continue;
            char name[64];
            std::snprintf(name, sizeof(name), "dump_%d_%dx%d", o.m_iWidth * o.m_iHeight * 4, o.m_iWidth, o.m_iHeight);
            FILE* f = std::fopen(name, "ab+");
            if (!f) {
                std::fprintf(stderr, "Fail to open %s!\n", name);
                return;
            }
            for (int row = 0; row < o.m_iHeight; ++row) {
                std::fwrite(data + static_cast<size_t>(row) * rowLength, 1, rowLength, f);
            }
            std::fflush(f);
            std::fclose(f);
            return;
        }
    }

    sorv::DeviceType m_eDevice;
    std::string m_strUrl;
    bool m_bDump;
    std::vector<DecodeFrameCallbackFn> m_vCallbacks;
    std::vector<void*> m_vUserData;
    std::vector<sorv::DecOutput> m_vOutputs;
    std::map<int, sorv::DecOutput> m_mOutputSize;
    std::mutex m_mutex;
    std::condition_variable m_frameAdded;
    std::deque<int> m_frameNumbers;
    std::vector<unsigned char> m_vScratch;  // staging memory of the ZEB device only
};

void DecodeFrameCallback(int frameNo, void** surfaces, int count, RetrieveData retrieve, ReleaseData release,
                         void* param, void* user) {
    if (!param) return;
    ++g_frameNo;
    static_cast<TestExecuteParam*>(param)->receiveFrameNo(&g_frameNo, 1);
}

}  // namespace

int main(int argc, char** argv) {
    sorv::GLogHelper logHelper(argv[0]);
    std::string url;
    int width = 0, height = 0;
    std::vector<sorv::DecOutput> extra;
    bool dump = false;
    int repeat = 2147483647;
    sorv::DeviceType device = sorv::DEVICE_GPU_GENX;
    // Each argument is examined; an option's value is examined as well.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "-s" && value) {
            url = value;
        } else if (arg == "-w" && value) {
            width = std::atoi(value);
        } else if (arg == "-h" && value) {
            height = std::atoi(value);
        } else if (arg == "-a" && value) {
            std::string list = value;
            size_t start = 0;
            while (start <= list.size()) {
                size_t end = list.find(':', start);
                std::string piece = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
                int w = 0, h = 0;
                if (std::sscanf(piece.c_str(), "%d,%d", &w, &h) == 2) extra.emplace_back(w, h, 0);
                if (end == std::string::npos) break;
                start = end + 1;
            }
        } else if (arg == "-d") {
            dump = true;
        } else if (arg == "-r" && value) {
            repeat = std::atoi(value);
        } else if (arg == "-dCPU") {
            device = sorv::DEVICE_CPU;
        }
    }
    std::vector<sorv::DecOutput> outputs{sorv::DecOutput(width, height, 0)};
    outputs.insert(outputs.end(), extra.begin(), extra.end());

    sorv::DeviceManagerIF* dm = sorv::DeviceManagerIF::GetDeviceManager();
    sorv::LoadParam load(device, "", "", true, 1000);
    dm->LoadResource(&load);
    std::vector<sorv::ResourceManagerIF::Ptr> managers;
    if (!dm->GetAllResourceByType(device, managers)) return 0;

    auto queue = sorv::TaskManagerIF::GetTaskManager()->createTaskQueue("DecodeMSDK", nullptr);
    auto task = std::make_shared<sorv::Task>();
    auto param = std::make_shared<TestExecuteParam>(device, url, dump,
                                                    std::vector<DecodeFrameCallbackFn>{DecodeFrameCallback},
                                                    std::vector<void*>{nullptr}, outputs);
    task->setParam(param);

    sorv::DeviceParam deviceParam;
    deviceParam.m_dScaleScore = 100.0;
    deviceParam.m_iWeight = 100;
    // The CPU device decodes with the CPU routine, any other with the GenX one.
    const sorv::RoutineType type =
        device == sorv::DEVICE_CPU ? sorv::ROUTINE_TYPE_CPU_DECODE : sorv::ROUTINE_TYPE_GPU_DECODE;
    auto routine = sorv::Routine::getRoutine(type, deviceParam);
    if (!routine) {
        std::fprintf(stderr, "decode_sample: the routine library has no decoder for this device\n");
        return -1;
    }
    auto program = std::make_shared<sorv::DecProgramParam>(outputs, url, false, false, 0);
    task->addRoutine(routine, program, false);
    task->setRepeatCount(repeat);

    auto event = std::make_shared<sorv::TaskEvent>();
    queue->pushTask(task, event);
    param->receiveFrameNo(&g_frameNo, 1);
    event->wait();
    std::printf("Task Execute for %ldms\n", event->getDuration());
    return 0;
}
