// quor-model-check <model file> [<CPU seconds>]: loads a network file once, as the agent's
// inference routines would, and runs it once on zeros, so that the agent
// can learn whether a model from a request is safe to load without risking
// its own process (model_check/agent_model_check.h starts this program).
//
// Before OpenCV sees the file, every tensor the file carries (initializers,
// sparse initializers, constants in node attributes, also in subgraphs) is
// checked: its declared dimensions must hold exactly the data it carries,
// and it may not name external data files. OpenCV's reader trusts the
// declared sizes.
//
// Limits of its own (set first): address space (not in sanitizer builds,
// whose shadow memory needs more), CPU time (60 s unless given), no core
// file.
// Exit status 0: the model loads and runs; 2: refused, with one line on
// standard output that says why; anything else (a signal, a sanitizer's
// report): the load itself failed. -h (or --help, or another help or
// version word) prints the usage text and exits 0; a command line it cannot
// take (an unknown option, a wrong number of words, CPU seconds that are no
// whole number above 0) is refused with status 2 and the usage on standard
// error, before anything is read.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CommandLineHelp.h"
#include "DnnModel.h"
#include "wexl.h"

namespace {

constexpr rlim_t kAddressSpaceBytes = rlim_t(4) << 30;
constexpr rlim_t kDefaultCpuSeconds = 60;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

[[noreturn]] void refuse(const std::string& reason) {
    std::printf("%s\n", reason.c_str());
    std::fflush(stdout);
    std::_Exit(2);
}

void limit(int resource, rlim_t value, rlim_t hard) {
    const rlimit r{value, hard};
    ::setrlimit(resource, &r);
}

void limit(int resource, rlim_t value) { limit(resource, value, value); }

// A reader of protocol-buffer wire format over a byte range; a malformed
// range ends the program with a refusal.
class Wire {
public:
    Wire(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}
    bool done() const { return p_ >= end_; }
    uint64_t varint() {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p_ >= end_) refuse("the file is not a valid ONNX model (it ends inside a number)");
            const uint8_t b = *p_++;
            v |= static_cast<uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) return v;
        }
        refuse("the file is not a valid ONNX model (a number is too long)");
    }
    uint32_t key(int& type) {
        const uint64_t k = varint();
        type = static_cast<int>(k & 7);
        return static_cast<uint32_t>(k >> 3);
    }
    Wire sub() {
        const uint64_t len = varint();
        if (len > static_cast<uint64_t>(end_ - p_)) refuse("the file is not a valid ONNX model (a field is cut off)");
        Wire w(p_, p_ + len);
        p_ += len;
        return w;
    }
    size_t size() const { return static_cast<size_t>(end_ - p_); }
    // Varints left in the range (a packed repeated field).
    uint64_t varintCount() const {
        uint64_t n = 0;
        for (const uint8_t* q = p_; q < end_; ++q) n += (*q & 0x80) == 0;
        return n;
    }
    void skip(int type) {
        switch (type) {
            case 0: varint(); break;
            case 1: advance(8); break;
            case 2: sub(); break;
            case 5: advance(4); break;
            default: refuse("the file is not a valid ONNX model (unknown wire type)");
        }
    }

private:
    void advance(size_t n) {
        if (n > size()) refuse("the file is not a valid ONNX model (a field is cut off)");
        p_ += n;
    }
    const uint8_t* p_;
    const uint8_t* end_;
};

// Bytes of one element of an ONNX data type, 0 for an unknown type.
uint64_t elementBytes(uint64_t type) {
    static const uint64_t sizes[] = {0, 4, 1, 1, 2, 2, 4, 8, 0, 1, 2, 8, 4, 8, 8, 16, 2};
    return type < sizeof(sizes) / sizeof(sizes[0]) ? sizes[type] : 0;
}

// Checks one TensorProto: declared elements against the data carried.
void checkTensor(Wire t, const std::string& where) {
    std::vector<uint64_t> dims;
    uint64_t type = 0;
    bool haveRaw = false;
    uint64_t rawBytes = 0;
    uint64_t typed = 0;  // elements in the typed fields
    while (!t.done()) {
        int wt;
        const uint32_t f = t.key(wt);
        if (f == 1 && wt == 0) {
            dims.push_back(t.varint());
        } else if (f == 1 && wt == 2) {
            Wire packed = t.sub();
            while (!packed.done()) dims.push_back(packed.varint());
        } else if (f == 2 && wt == 0) {
            type = t.varint();
        } else if (f == 9 && wt == 2) {
            haveRaw = true;
            rawBytes = t.sub().size();
        } else if ((f == 4 || f == 10) && wt == 2) {  // float_data, double_data (packed)
            typed += t.sub().size() / (f == 4 ? 4 : 8);
        } else if ((f == 4 && wt == 5) || (f == 10 && wt == 1)) {
            t.skip(wt);
            ++typed;
        } else if ((f == 5 || f == 7 || f == 11) && wt == 2) {  // int32, int64, uint64 (packed)
            typed += t.sub().varintCount();
        } else if ((f == 5 || f == 7 || f == 11) && wt == 0) {
            t.varint();
            ++typed;
        } else if (f == 6 && wt == 2) {  // string_data
            t.sub();
            ++typed;
        } else if (f == 13 || (f == 14 && wt == 0 && t.varint() != 0)) {
            refuse("the tensor " + where + " names external data files, which the agent does not read");
        } else if (f == 3) {
            refuse("the tensor " + where + " is split into segments, which the agent does not read");
        } else if (f != 14 || wt != 0) {
            t.skip(wt);
        }
    }
    uint64_t elements = 1;
    for (uint64_t d : dims) {
        if (d > (uint64_t(1) << 40) || (d != 0 && elements > (uint64_t(1) << 40) / d)) {
            refuse("the tensor " + where + " declares more than 2^40 elements");
        }
        elements *= d;
    }
    const uint64_t bytes = elementBytes(type);
    if (type != 8 && bytes == 0) refuse("the tensor " + where + " has an unknown data type " + std::to_string(type));
    if (haveRaw) {
        if (type == 8 || rawBytes != elements * bytes) {
            refuse("the tensor " + where + " declares " + std::to_string(elements) + " elements (" +
                   std::to_string(elements * bytes) + " bytes) but holds " + std::to_string(rawBytes) + " bytes");
        }
        return;
    }
    const uint64_t expected = (type == 14 || type == 15) ? elements * 2 : elements;
    if (typed != expected) {
        refuse("the tensor " + where + " declares " + std::to_string(elements) + " elements but holds " +
               std::to_string(typed) + " values");
    }
}

void checkGraph(Wire g, int depth);

void checkSparse(Wire s, const std::string& where) {
    while (!s.done()) {
        int wt;
        const uint32_t f = s.key(wt);
        if ((f == 1 || f == 2) && wt == 2) {
            checkTensor(s.sub(), where);
        } else {
            s.skip(wt);
        }
    }
}

// AttributeProto: t (5), g (6), tensors (10), graphs (11), sparse_tensor
// (22), sparse_tensors (23).
void checkAttribute(Wire a, int depth) {
    while (!a.done()) {
        int wt;
        const uint32_t f = a.key(wt);
        if ((f == 5 || f == 10) && wt == 2) {
            checkTensor(a.sub(), "of a node attribute");
        } else if ((f == 6 || f == 11) && wt == 2) {
            checkGraph(a.sub(), depth + 1);
        } else if ((f == 22 || f == 23) && wt == 2) {
            checkSparse(a.sub(), "of a node attribute");
        } else {
            a.skip(wt);
        }
    }
}

// GraphProto: node (1), initializer (5), sparse_initializer (15).
void checkGraph(Wire g, int depth) {
    if (depth > 16) refuse("the model nests its graphs more than 16 deep");
    int index = 0;
    while (!g.done()) {
        int wt;
        const uint32_t f = g.key(wt);
        if (f == 5 && wt == 2) {
            checkTensor(g.sub(), "#" + std::to_string(index++) + " among the initializers");
        } else if (f == 15 && wt == 2) {
            checkSparse(g.sub(), "among the sparse initializers");
        } else if (f == 1 && wt == 2) {
            Wire node = g.sub();
            while (!node.done()) {
                int nt;
                const uint32_t nf = node.key(nt);
                if (nf == 5 && nt == 2) {
                    checkAttribute(node.sub(), depth);
                } else {
                    node.skip(nt);
                }
            }
        } else {
            g.skip(wt);
        }
    }
}

const char kUsage[] =
    "Usage: quor-model-check <model file> [<CPU seconds>]\n"
    "       quor-model-check -h\n"
    "\n"
    "Loads an ONNX model as quor-agent's inference stages would and runs it once on\n"
    "an input of zeros, so that a model that crashes or hangs the loader harms only\n"
    "this process. quor-agent runs it on every model a request names (-model_check_s\n"
    "gives the CPU seconds); run by hand, it checks a file the same way.\n"
    "\n"
    "Before the model is loaded, every tensor in the file must hold exactly the data\n"
    "its dimensions declare, and none may name external data files.\n"
    "\n"
    "Limits: <CPU seconds> of CPU time (default 60; the process is killed past it),\n"
    "4 GiB of address space (not in sanitizer builds), no core file.\n"
    "\n"
    "Exit status: 0 the model loads and runs; 2 it is refused, and one line on\n"
    "standard output says why, or the command line is refused (an unknown option,\n"
    "a wrong number of words, CPU seconds that are no whole number above 0), and\n"
    "standard error says why, with this text; anything else (a signal) the load\n"
    "itself failed. A help or version word (-h, --help, --version...) prints this.\n";

// The bytes of the model file at `path`; what is no file, or cannot be
// read, ends the program with a refusal naming it.
std::vector<uint8_t> readModel(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) refuse(std::string("cannot open the file ") + path + " (" + std::strerror(errno) + ")");
    struct stat st {};
    if (::fstat(fd, &st) != 0) refuse(std::string("cannot read the file ") + path + " (" + std::strerror(errno) + ")");
    if (S_ISDIR(st.st_mode)) refuse(std::string("cannot read the file ") + path + " (it is a folder, not a model file)");
    std::vector<uint8_t> bytes;
    uint8_t chunk[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            refuse(std::string("cannot read the file ") + path + " (" + std::strerror(errno) + ")");
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    ::close(fd);
    return bytes;
}

// A command line it cannot take: why and the usage on standard error,
// status 2 (as a refusal), nothing read.
[[noreturn]] void refuseCommandLine(const std::string& why) {
    std::fprintf(stderr, "quor-model-check: %s\n", why.c_str());
    std::fputs(kUsage, stderr);
    std::fflush(stderr);
    std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    // A help or version word anywhere is answered with the usage alone
    // (CommandLineHelp.h); any other word that begins with '-' is refused.
    // The agent names the model /dev/fd/<n>.
    const std::vector<std::string> words(argv + 1, argv + argc);
    if (sorv::helpRequestOf(words) != sorv::HelpRequest::None) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const auto secondsFault = [](const char* word) {
        return std::string("the CPU seconds are a whole number above 0, not \"") + word + "\"";
    };
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word.empty() || word[0] != '-') continue;
        // A number after the model is the seconds, below 0 or not.
        char* end = nullptr;
        std::strtod(word.c_str(), &end);
        if (i == 1 && *end == '\0') refuseCommandLine(secondsFault(word.c_str()));
        refuseCommandLine("unknown option \"" + word + "\"");
    }
    if (argc != 2 && argc != 3) refuseCommandLine("give one model file and, if you will, the CPU seconds");
    long cpuSeconds = static_cast<long>(kDefaultCpuSeconds);
    if (argc == 3) {
        char* end = nullptr;
        errno = 0;
        cpuSeconds = std::strtol(argv[2], &end, 10);
        if (end == argv[2] || *end != '\0' || cpuSeconds <= 0 || errno == ERANGE) {
            refuseCommandLine(secondsFault(argv[2]));
        }
    }
    limit(RLIMIT_CORE, 0);
    // Past its seconds the kernel ends the process with SIGXCPU, which no
    // other limit sends (so the agent can tell it, whatever CPU time the
    // kernel reports), and with SIGKILL a second later should that not do.
    const rlim_t cpuLimit = static_cast<rlim_t>(cpuSeconds);
    limit(RLIMIT_CPU, cpuLimit, cpuLimit + 1);
    if (!kSanitized) limit(RLIMIT_AS, kAddressSpaceBytes);
    const std::vector<uint8_t> bytes = readModel(argv[1]);
    Wire model(bytes.data(), bytes.data() + bytes.size());
    bool graph = false;
    while (!model.done()) {
        int wt;
        const uint32_t f = model.key(wt);
        if (f == 7 && wt == 2) {
            graph = true;
            checkGraph(model.sub(), 0);
        } else {
            model.skip(wt);
        }
    }
    if (!graph) refuse("the file holds no ONNX graph");

    sorv::LogUtils::init(sorv::LOG_MASK_ERROR);  // the loader's errors on standard error
    std::shared_ptr<sorv::DnnModel> net = sorv::DnnModel::load(argv[1]);
    if (!net) refuse("OpenCV cannot load it (see the agent's log for the loader's words)");
    std::vector<cv::Mat> inputs;
    for (size_t i = 0; i < net->inputCount(); ++i) {
        inputs.emplace_back(1, static_cast<int>(net->inputItemElements(i)), CV_32F, cv::Scalar(0));
    }
    std::vector<cv::Mat> outputs;
    if (!net->run(1, inputs, outputs)) refuse("OpenCV cannot run it on one input of zeros");
    std::fflush(stdout);
    std::_Exit(0);
}
