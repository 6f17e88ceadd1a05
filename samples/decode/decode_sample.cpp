// decode_sample: one decode task on one routine, timed, optionally dumping
// the decoded frames to files.
//   decode_sample -s <stream> [-w W -h H] [-a W,H:W,H...] [-d] [-r N] [-dCPU]
//   decode_sample --help   (or -h as the last argument) prints the usage
// "-dCPU" decodes with the CPU decode routine; without it the GenX routine
// decodes on the GenX device. The program ends silently with 0 when the
// device is not available. It ends with 1 after an error when the sizes are
// out of range, the stream cannot be decoded, or the routine skipped
// damaged packets or pictures of it.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "DeviceManagerIF.h"
#include "LoadParam.h"
#include "ProgramParam.h"
#include "Routine.h"
#include "Task.h"
#include "TaskEvent.h"
#include "TaskManagerIF.h"
#include "TestExecuteParam.h"
#include "VideoDecoder.h"
#include "wexl.h"

using decode_sample::TestExecuteParam;

namespace {

// True when every output's sides lie between 0 (the stream's own) and the
// decoder's largest; otherwise prints which one does not.
bool sizesInRange(const std::vector<sorv::DecOutput>& outputs) {
    const int largest = sorv::VideoDecoder::kMaxOutputSide;
    for (const sorv::DecOutput& o : outputs) {
        if (o.m_iWidth < 0 || o.m_iHeight < 0 || o.m_iWidth > largest || o.m_iHeight > largest) {
            std::fprintf(stderr, "decode_sample: output size %dx%d is out of range: each side from 0 (the stream's "
                                 "own) to %d\n", o.m_iWidth, o.m_iHeight, largest);
            return false;
        }
    }
    return true;
}

void showUsage() {
    std::printf(
        "Usage: decode_sample -s <stream> [-w <width>] [-h <height>] [-a <w>,<h>[:<w>,<h>...]] [-d] [-r <count>] "
        "[-dCPU]\n"
        "Decodes one stream with one decode routine on one task, prints \"Task Execute for <n>ms\" and ends.\n"
        "  -s <stream>  the stream: a file or a URL\n"
        "  -w <width>, -h <height>  size of the first output (0: the stream's own; default 0 0)\n"
        "  -a <list>    further outputs, <w>,<h> pairs joined by ':'\n"
        "  -d           appends every decoded picture (4 bytes a pixel) to the file\n"
        "               dump_<bytes>_<w>x<h> of its output, in the current folder\n"
        "  -r <count>   decodes at most <count> pictures (default: the whole stream)\n"
        "  -dCPU        decodes with the CPU routine (default: the GenX GPU routine, simulated on this host)\n"
        "  --help       prints this (so does -h as the last argument)\n"
        "Exit status 0 when the stream was decoded, and also, without a word, when the device is not there;\n"
        "1 after an error: a size out of range, a stream that cannot be decoded, or pictures skipped as damaged.\n");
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
    // "-h" is the height when a value follows it, else the usage.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--help" || (arg == "-h" && !value)) {
            showUsage();
            return 0;
        }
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
    if (!sizesInRange(outputs)) return 1;

    sorv::DeviceManagerIF* dm = sorv::DeviceManagerIF::GetDeviceManager();
    sorv::LoadParam load(device, "", "", true, 1000);
    dm->LoadResource(&load);
    std::vector<sorv::ResourceManagerIF::Ptr> managers;
    if (!dm->GetAllResourceByType(device, managers)) return 0;

    auto queue = sorv::TaskManagerIF::GetTaskManager()->createTaskQueue("DecodeMSDK", nullptr);
    auto task = std::make_shared<sorv::Task>();
    auto param = std::make_shared<TestExecuteParam>(
        device, url, dump, std::vector<decode_sample::DecodeFrameCallbackFn>{decode_sample::DecodeFrameCallback},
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
        return 1;
    }
    auto program = std::make_shared<sorv::DecProgramParam>(outputs, url, false, false, 0);
    task->addRoutine(routine, program, false);
    task->setRepeatCount(repeat);

    auto event = std::make_shared<sorv::TaskEvent>();
    queue->pushTask(task, event);
    param->receiveFrameNo(&decode_sample::g_frameNo, 1);
    event->wait();
    std::printf("Task Execute for %ldms\n", event->getDuration());
    std::fflush(stdout);
    if (event->getStatus() < 0) {
        std::fprintf(stderr, "decode_sample: decoding %s failed (see the error above)\n",
                     url.empty() ? "(no stream given with -s)" : url.c_str());
        return 1;
    }
    if (param->skipped() > 0) {
        std::fprintf(stderr, "decode_sample: %s is damaged: %d packets or pictures could not be decoded and were "
                             "skipped\n", url.c_str(), param->skipped());
        return 1;
    }
    return 0;
}
