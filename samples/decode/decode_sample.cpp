// decode_sample: one decode task on one routine, timed, optionally dumping
// the decoded frames to files.
//   decode_sample -s <stream> [-w W -h H] [-a W,H:W,H...] [-d] [-r N] [-dCPU]
//   decode_sample --help   (any help or version word, or -h without an integer
//                          after it) prints the usage
// A word it does not know, an option without its value, a value that is not
// an integer where one is due, or no -s is refused with the usage on
// standard error and status 2, before anything is loaded.
// "-dCPU" decodes with the CPU decode routine; without it the GenX routine
// decodes on the GenX device. The program ends silently with 0 when the
// device is not available. It ends with 1 after an error when the sizes are
// out of range, the stream cannot be decoded, or the routine skipped
// damaged packets or pictures of it.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "CommandLineHelp.h"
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

void showUsage(std::FILE* to) {
    std::fprintf(to,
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
        "  --help       prints this, as does any help or version word (-help, -?, --version...), and -h\n"
        "               when no integer follows it\n"
        "Exit status 0 when the stream was decoded, and also, without a word, when the device is not there;\n"
        "1 after an error: a size out of range, a stream that cannot be decoded, or pictures skipped as damaged;\n"
        "2 when the command line is refused (an unknown option, a value that is missing or not an integer,\n"
        "no -s), with this text on standard error: nothing is decoded then.\n");
}

// An integer value of an option: the whole word, within an int.
bool readInteger(const char* word, int& out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(word, &end, 10);
    if (end == word || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

// Whether `word` is present and reads as an integer value.
bool readsAsInteger(const char* word) {
    int unused;
    return word != nullptr && readInteger(word, unused);
}

// A command line decode_sample refuses: why, then the usage, on standard
// error; status 2, nothing run.
int refuse(const std::string& why) {
    std::fprintf(stderr, "decode_sample: %s\n", why.c_str());
    showUsage(stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string url;
    int width = 0, height = 0;
    std::vector<sorv::DecOutput> extra;
    bool dump = false;
    int repeat = 2147483647;
    sorv::DeviceType device = sorv::DEVICE_GPU_GENX;
    bool streamGiven = false;
    // An option that takes a value takes the word after it, whatever it is.
    // "-h" followed by an integer is the height; otherwise it asks for the
    // usage, as every help or version word does (CommandLineHelp.h)
    // wherever it stands: the usage is then the whole answer.
    bool help = false;
    std::string refusal;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool takesValue = arg == "-s" || arg == "-w" || arg == "-o" || arg == "-a" || arg == "-r" ||
                                (arg == "-h" && i + 1 < argc && readsAsInteger(argv[i + 1]));
        if (!takesValue && sorv::helpRequestOf(arg) != sorv::HelpRequest::None) {
            help = true;
            continue;
        }
        if (!refusal.empty()) continue;
        if (takesValue && i + 1 >= argc) {
            refusal = arg + " needs a value";
            continue;
        }
        const char* value = takesValue ? argv[++i] : nullptr;
        if (arg == "-s") {
            url = value;
            streamGiven = true;
        } else if (arg == "-w" || arg == "-h" || arg == "-r") {
            int& into = arg == "-w" ? width : arg == "-h" ? height : repeat;
            if (!readInteger(value, into)) refusal = arg + " takes an integer, not \"" + value + "\"";
        } else if (arg == "-o") {
            // Taken and ignored.
        } else if (arg == "-a") {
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
        } else if (arg == "-dCPU") {
            device = sorv::DEVICE_CPU;
        } else {
            refusal = "unknown option \"" + arg + "\"";
        }
    }
    if (help) {
        showUsage(stdout);
        return 0;
    }
    if (!refusal.empty()) return refuse(refusal);
    if (!streamGiven) return refuse("no stream: give it with -s <stream>");
    sorv::GLogHelper logHelper(argv[0]);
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
                     url.empty() ? "an empty stream address (-s \"\")" : url.c_str());
        return 1;
    }
    if (param->skipped() > 0) {
        std::fprintf(stderr, "decode_sample: %s is damaged: %d packets or pictures could not be decoded and were "
                             "skipped\n", url.c_str(), param->skipped());
        return 1;
    }
    return 0;
}
