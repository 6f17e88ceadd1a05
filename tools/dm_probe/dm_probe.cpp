// dm_probe: loads one device-metrics plug-in and prints the options of every
// metrics object it gives.
//   dm_probe <plug-in file> [option name...]
// Without names, the options the plug-in's device type is known to answer
// are asked. Exit status: 0 when the plug-in gave an object, 1 otherwise, 2
// for a command line it refuses (see showUsage).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "CommandLineHelp.h"
#include "DeviceMetricsIF.h"
#include "InferenceResMapIF.h"
#include "wexl.h"

namespace {

// Gives an empty list for any other device type, so such an object prints only its "device" line.
std::vector<std::string> defaultNames(sorv::DeviceType type) {
    switch (type) {
        case sorv::DEVICE_CPU:
            return {"CPU_PRESENT", "CPU_USAGE", "CPU_CUR_FREQ", "CPU_MAX_FREQ", "CPU_MIN_FREQ", "CPU_TEMP", "MEM_INFO"};
        case sorv::DEVICE_GPU_GENX:
            return {"CTT_USAGE_TOTAL",
                    "Global_EuCoresTotalCount",
                    "Global_GpuMinFrequencyMHz",
                    "Global_GpuMaxFrequencyMHz",
                    "Global_GpuCurrentFrequencyMHz",
                    "Global_PciDeviceId",
                    "Concurrent_OA_RenderBasic_GpuBusy",
                    "Concurrent_OA_RenderBasic_EuActive",
                    "Concurrent_OA_RenderBasic_EuStall"};
        case sorv::DEVICE_VPU_MOVI:
            return {sorv::OPT_DEVICE_NUM,          sorv::OPT_DEVICE_NAMES,       sorv::OPT_DEVICE_THERMALS,
                    sorv::OPT_DEVICE_IDS,          sorv::OPT_DEVICE_SUBCLASS,    sorv::OPT_DEVICE_TAG,
                    sorv::OPT_DEVICE_MEMORY_TOTAL, sorv::OPT_DEVICE_MEMORY_USED, sorv::OPT_DEVICE_UTILIZATION};
        default: return {};
    }
}

// Reads the option's bytes as items of T: the count is the byte size over sizeof(T), so 12 bytes
// read as int32_t give 3 items. The unary plus prints an int8_t as a number rather than as a
// character. Items are separated by single spaces, and no data gives an empty string.
template <typename T>
std::string list(const sorv::DeviceOption& o) {
    std::vector<T> items;
    sorv::deviceOptionCopyFromBuf(o.m_vData, o.m_vData.size() / sizeof(T), items);
    std::ostringstream text;
    for (size_t i = 0; i < items.size(); ++i) text << (i ? " " : "") << +items[i];
    return text.str();
}

// A scalar type and its array type share one reader, since a scalar is read as a single item; a
// type not listed here prints "(no type)".
std::string render(const sorv::DeviceOption& o) {
    switch (o.m_eDataType) {
        case sorv::OPT_TYPE_INT8:
        case sorv::OPT_TYPE_ARRAY_INT8: return list<int8_t>(o);
        case sorv::OPT_TYPE_INT16:
        case sorv::OPT_TYPE_ARRAY_INT16: return list<int16_t>(o);
        case sorv::OPT_TYPE_INT32:
        case sorv::OPT_TYPE_ARRAY_INT32: return list<int32_t>(o);
        case sorv::OPT_TYPE_INT64:
        case sorv::OPT_TYPE_ARRAY_INT64: return list<long long>(o);
        case sorv::OPT_TYPE_FLOAT32:
        case sorv::OPT_TYPE_ARRAY_FLOAT32: return list<float>(o);
        case sorv::OPT_TYPE_FLOAT64:
        case sorv::OPT_TYPE_ARRAY_FLOAT64: return list<double>(o);
        case sorv::OPT_TYPE_ARRAY_UINT32: return list<uint32_t>(o);
        case sorv::OPT_TYPE_ARRAY_UINT64: return list<unsigned long long>(o);
        case sorv::OPT_TYPE_STRING:
        // Each string is printed in double quotes, separated by spaces, so an empty string still
        // shows as "".
        case sorv::OPT_TYPE_ARRAY_STRING: {
            std::vector<std::string> items;
            sorv::deviceOptionCopyFromBuf(o.m_vData, o.m_vData.size(), items);
            std::string text;
            for (size_t i = 0; i < items.size(); ++i) text += (i ? " \"" : "\"") + items[i] + "\"";
            return text;
        }
        default: return "(no type)";
    }
}

}  // namespace

// The stream is a parameter so that a help request prints to standard output and exits with 0,
// while a refused command line prints to standard error and exits with 2.
void showUsage(std::FILE* to) {
    std::fprintf(to,
                 "Usage: dm_probe <plug-in file> [option name...]\n"
                 "Loads one device-metrics plug-in (a path, or a name the dynamic loader finds, such as\n"
                 "libsorv_dm_cpu.so) and prints every option of each metrics object it gives: the option\n"
                 "names given, else those its device type is known to answer.\n"
                 "  -h, --help  prints this (as does any help or version word: -help, -?, --version...)\n"
                 "Exit status 0 when the plug-in gave an object, 1 when it gave none, 2 when the command\n"
                 "line is refused (no plug-in, or a word beginning with '-' that is no help word), with\n"
                 "this text on standard error: nothing is loaded then.\n");
}

int main(int argc, char** argv) {
    // Plug-in files and option names never begin with '-': such a word is a
    // help or version word (CommandLineHelp.h: the usage is the whole
    // answer) or refused, before anything is loaded.
    if (sorv::helpRequestOf(std::vector<std::string>(argv + 1, argv + argc)) != sorv::HelpRequest::None) {
        showUsage(stdout);
        return 0;
    }
    // Any argument beginning with '-', even "-" alone, is refused here before the plug-in count is
    // checked. So "dm_probe -x" reports the unknown option, not the missing plug-in.
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') {
            std::fprintf(stderr, "dm_probe: unknown option \"%s\"\n", argv[i]);
            showUsage(stderr);
            return 2;
        }
    }
    if (argc < 2) {
        std::fprintf(stderr, "dm_probe: no plug-in file given\n");
        showUsage(stderr);
        return 2;
    }
    // Logging and the inference core are set up only after the command line is accepted, so a
    // refused or help command line loads nothing.
    sorv::GLogHelper logging(argv[0]);
    sorv::LogUtils::init(static_cast<sorv::LogMask>(sorv::LOG_MASK_ERROR | sorv::LOG_MASK_WARNING));
    // The VPU plug-in borrows the process's inference core, as in the agent.
    sorv::InferenceResMapIF::getInferenceEngineCoreResourceMap()->init(1);

    // Only the first argument names the plug-in. The arguments after it are option names, asked of
    // every object the plug-in gives.
    std::vector<std::shared_ptr<sorv::DeviceMetricsIF>> objects;
    sorv::DeviceMetricsIF::listAvailableDevice(objects, {argv[1]});
    if (objects.empty()) {
        printf("%s: no device\n", argv[1]);
        return 1;
    }
    for (size_t i = 0; i < objects.size(); ++i) {
        auto& m = objects[i];
        printf("device %zu: type %d\n", i, static_cast<int>(m->getType()));
        // The names are rebuilt for each object, because the default names depend on that object's
        // device type.
        std::vector<std::string> names(argv + 2, argv + argc);
        if (names.empty()) {
            names = defaultNames(m->getType());
            // CPU usage covers the time since the previous sample: give it some.
            if (m->getType() == sorv::DEVICE_CPU) usleep(250000);
        }
        for (const auto& name : names) {
            // Checking support first keeps the two outcomes apart: an option the object does not
            // know is "not supported", and a known option that gave no value is "no answer".
            if (!m->supportOption(name)) {
                printf("  %s: not supported\n", name.c_str());
                continue;
            }
            sorv::DeviceOption o;
            if (!m->getOption(name, o)) {
                printf("  %s: no answer\n", name.c_str());
                continue;
            }
            printf("  %s = %s\n", name.c_str(), render(o).c_str());
        }
    }
    // Returns 0 once the plug-in gave an object, even when options were unsupported or unanswered.
    return 0;
}
