// The framework's own cost: the sample pipeline (demux, decode, scale to the
// network's 32x32 planar RGB input, CPU inference; one thread per routine)
// through the executor, against a plain loop making the same FFmpeg and
// OpenCV DNN calls, on the 1080p clips of 240 and 480 frames (no B-frames).
//
// Every measurement runs in a process of its own, pinned to its CPUs as
// `taskset -c` would, and both sides are timed over the same span: from
// before anything is loaded (the plain loop's model and file, the
// executor's construction) until everything is released again. The three
// ratios, each taken within one round with both sides back to back (the
// order alternates from round to round), and their targets:
//
//   one core   executor, density 1, on CPU A      / plain loop on CPU A    >= 95 %
//   density 2  executor, density 2, on CPUs A,B   / two plain loops side
//                                                   by side on CPUs A,B    >= 95 %
//   density 1  executor, density 1, on CPUs A,B   / plain loop on CPU A    >= 100 %
//
// The report gives each round's frame rates and the median ratio over the
// rounds; the same ratio after each side's set-up (the executor's
// construction and init, the plain loop's model load), what longer clips
// tend to; each side's set-up time, CPU time, page faults and context
// switches (voluntary + involuntary) per frame (medians); and the load
// average before and after.
//
// Usage: bench_pipeline [--rounds N] [--cpus A,B] [--frames 240,480]
// Without --cpus the first two CPUs the program may run on are used, so
// `taskset -c 4,5 bin/bench_pipeline` measures on CPUs 4 and 5. The flags
// tools/run-bench.sh gives Google Benchmark programs are ignored.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "../common/PlainDecode.h"
#include "Executor.h"

namespace {

constexpr int kSide = 32;  // the network's input is 3 x 32 x 32

std::string modelPath() { return std::string(SORV_FIXTURE_DIR) + "/tiny_detect.onnx"; }

std::string clipOf(int frames) {
    return frames == 240 ? "clip_1080p.mp4" : "clip_1080p_" + std::to_string(frames) + ".mp4";
}

// ---- The measured work (in the child process) ----

// Names the inputs of the scaling and inference routines through their
// "INPUT_NAME" keys before the tasks are built.
class BenchExecutor : public sorv::Executor {
public:
    using sorv::Executor::Executor;
    void configResource() override {
        sorv::Executor::configResource();
        store()->m_mGpuVppCfg["INPUT_NAME"] = "2-dec_output_1920x1080";
        store()->m_mCpuDeviceCfg["INPUT_NAME"] = "3-output0";
    }
};

std::string pipelineText(const std::string& clip, int frames, int density) {
    return "[System]\npipeline=true\ngraph=4(3(2(1)))\noutputtag=4\ncpu_inference=true\nthread=1\n"
           "cpu_threads_per_stream=1\ntime=" + std::to_string(frames) + "\ndensity=" + std::to_string(density) +
           "\n[Demux]\nurl=" + clip + "\ntag=1\n[Decode]\nurl=packet\nout=(1920,1080,3)\ntag=2\n"
           "[Vpp]\nmode=1\nout=(0,0,32,32,4)\ntag=3\n[Inference]\nmodel=" + modelPath() + "\ntag=4\n";
}

using Clock = std::chrono::steady_clock;

// Frames with inference results that reached the output callback. `ready`
// is set once the executor is made and initialised (its set-up).
long runExecutor(const std::string& clip, int frames, int density, Clock::time_point& ready) {
    std::atomic<long> results{0};
    {
        std::map<std::string, std::string> cfg{{"Type", "ConfigString"},
                                               {"ConfigString", pipelineText(clip, frames, density)}};
        auto executor = std::make_shared<BenchExecutor>(cfg);
        auto count = [&](int tag, int, sorv::BufferMap map) {
            if (tag == 4 && map.count("4-eos") == 0 && !map.empty()) ++results;
        };
        if (!executor->init(nullptr, count)) std::abort();
        ready = Clock::now();
        if (!executor->run(nullptr)) std::abort();
    }
    return results.load();
}

// Frames inferred; `ready` is set once the model is loaded (its set-up).
long runPlainLoop(const std::string& clip, Clock::time_point& ready) {
    std::vector<uint8_t> planes(3 * kSide * kSide);
    uint8_t* const dst[4] = {planes.data(), planes.data() + kSide * kSide, planes.data() + 2 * kSide * kSide, nullptr};
    const int pitch[4] = {kSide, kSide, kSide, 0};
    cv::dnn::Net net = cv::dnn::readNetFromONNX(modelPath());
    ready = Clock::now();
    long inferred = 0;
    sorv_bench::decodeAndScale(clip, 1, kSide, kSide, AV_PIX_FMT_GBRP, dst, pitch, [&] {
        cv::Mat blob;
        cv::Mat(1, 3 * kSide * kSide, CV_8U, planes.data()).convertTo(blob, CV_32F);
        int shape[] = {1, 3, kSide, kSide};
        net.setInput(cv::Mat(4, shape, CV_32F, blob.data), "data");
        std::vector<cv::Mat> outs;
        net.forward(outs);
        if (!outs.empty() && !outs[0].empty()) ++inferred;
    });
    return inferred;
}

// What one measurement reports.
struct Sample {
    double seconds = 0;  // wall time of the span
    double setup = 0;    // of which before the first frame could start
    long frames = 0;     // frames inferred over all streams
    double user = 0, sys = 0;
    long faults = 0, voluntary = 0, involuntary = 0;
    double fps() const { return seconds > 0 ? frames / seconds : 0; }
    // The rate once set up: what a longer clip would tend to.
    double fpsAfterSetup() const { return seconds > setup ? frames / (seconds - setup) : 0; }
};

double toSeconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

int childMain(const std::string& kind, int frames, const std::string& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::stringstream list(cpus);
    for (std::string cpu; std::getline(list, cpu, ',');) CPU_SET(std::stoi(cpu), &set);
    if (sched_setaffinity(0, sizeof(set), &set) != 0) {
        std::perror("sched_setaffinity");
        return 1;
    }
    cv::setNumThreads(1);
    const std::string clip = sorv_bench::clip1080pPath(clipOf(frames));
    rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    const Clock::time_point start = Clock::now();
    Clock::time_point ready = start;
    long done = 0;
    if (kind == "plain") {
        done = runPlainLoop(clip, ready);
    } else if (kind == "plain2") {
        long b = 0;
        Clock::time_point otherReady;
        std::thread other([&] { b = runPlainLoop(clip, otherReady); });
        done = runPlainLoop(clip, ready);
        other.join();
        done += b;
        ready = std::max(ready, otherReady);
    } else if (kind == "exec1" || kind == "exec2") {
        done = runExecutor(clip, frames, kind == "exec1" ? 1 : 2, ready);
    } else {
        return 1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double setup = std::chrono::duration<double>(ready - start).count();
    getrusage(RUSAGE_SELF, &after);
    std::printf("%.6f %.6f %ld %.6f %.6f %ld %ld %ld\n", seconds, setup, done,
                toSeconds(after.ru_utime) - toSeconds(before.ru_utime),
                toSeconds(after.ru_stime) - toSeconds(before.ru_stime), after.ru_minflt - before.ru_minflt,
                after.ru_nvcsw - before.ru_nvcsw, after.ru_nivcsw - before.ru_nivcsw);
    return 0;
}

// ---- The driver ----

// This program's own path, for starting it again as a child.
const std::string& selfPath() {
    static const std::string path = [] {
        char buf[4096];
        const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
        if (n <= 0) std::abort();
        return std::string(buf, static_cast<size_t>(n));
    }();
    return path;
}

Sample measure(const std::string& kind, int frames, const std::string& cpus) {
    const std::string line = "'" + selfPath() + "' --child " + kind + " " + std::to_string(frames) + " " + cpus;
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) std::abort();
    Sample s;
    const int got = std::fscanf(pipe, "%lf %lf %ld %lf %lf %ld %ld %ld", &s.seconds, &s.setup, &s.frames, &s.user,
                                &s.sys, &s.faults, &s.voluntary, &s.involuntary);
    if (pclose(pipe) != 0 || got != 8) {
        std::fprintf(stderr, "bench_pipeline: measurement %s on CPUs %s failed\n", kind.c_str(), cpus.c_str());
        std::exit(1);
    }
    return s;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

// One side's costs per frame, medians over the rounds.
void printCosts(const char* side, const std::vector<Sample>& samples) {
    std::vector<double> setup, user, sys, faults, vol, invol;
    for (const Sample& s : samples) {
        const double f = s.frames > 0 ? s.frames : 1;
        setup.push_back(s.setup * 1e3);
        user.push_back(s.user * 1e3 / f);
        sys.push_back(s.sys * 1e3 / f);
        faults.push_back(s.faults / f);
        vol.push_back(s.voluntary / f);
        invol.push_back(s.involuntary / f);
    }
    std::printf("  %-26s set-up %5.1f ms; per frame: user %5.3f ms, sys %5.3f ms, faults %5.1f, "
                "switches %4.2f + %4.2f\n",
                side, median(setup), median(user), median(sys), median(faults), median(vol), median(invol));
}

// One measurement of a round: what runs, and on CPU A or on CPUs A and B.
struct Run {
    const char* kind;
    bool twoCpus;
    const char* name;
};

const Run kRuns[] = {
    {"plain", false, "plain loop, CPU A:"},           {"exec1", false, "executor d1, CPU A:"},
    {"plain2", true, "two plain loops, CPUs AB:"},    {"exec2", true, "executor d2, CPUs AB:"},
    {"exec1", true, "executor d1, CPUs AB:"},
};

// A ratio: the executor's run over the plain loop's, both of one round.
struct Ratio {
    const char* name;
    int executor, plain;  // indices into kRuns
    double target;
};

const Ratio kRatios[] = {
    {"one core", 1, 0, 0.95},
    {"density 2, two cores", 3, 2, 0.95},
    {"density 1, two cores", 4, 0, 1.00},
};

void runClip(int frames, int rounds, const std::string& a, const std::string& ab) {
    constexpr int kCount = sizeof(kRuns) / sizeof(kRuns[0]);
    std::printf("\n%s (%d frames), CPU A = %s, CPUs AB = %s, load average before: %s\n", clipOf(frames).c_str(), frames,
                a.c_str(), ab.c_str(), loadAverage().c_str());
    std::vector<Sample> samples[kCount];
    for (int r = 0; r < rounds; ++r) {
        // Every other round runs in the reverse order, so neither side of a
        // ratio always goes first.
        for (int k = 0; k < kCount; ++k) {
            const int i = r % 2 == 0 ? k : kCount - 1 - k;
            const Run& run = kRuns[i];
            Sample s = measure(run.kind, frames, run.twoCpus ? ab : a);
            const long wanted = static_cast<long>(frames) * (std::strcmp(run.kind, "exec1") == 0 ||
                                                             std::strcmp(run.kind, "plain") == 0 ? 1 : 2);
            if (s.frames != wanted) {
                std::fprintf(stderr, "bench_pipeline: %s inferred %ld frames, %ld expected\n", run.name, s.frames,
                             wanted);
                std::exit(1);
            }
            samples[i].push_back(s);
        }
        std::printf("  round %d:", r + 1);
        for (const Ratio& q : kRatios) {
            const Sample& e = samples[q.executor].back();
            const Sample& p = samples[q.plain].back();
            std::printf("  %s %.1f/%.1f fps = %.1f %%", q.name, e.fps(), p.fps(), 100 * e.fps() / p.fps());
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    std::printf("  load average after: %s\n", loadAverage().c_str());
    for (const Ratio& q : kRatios) {
        std::vector<double> ratio, steady, efps, pfps;
        for (int r = 0; r < rounds; ++r) {
            const Sample& e = samples[q.executor][static_cast<size_t>(r)];
            const Sample& p = samples[q.plain][static_cast<size_t>(r)];
            ratio.push_back(e.fps() / p.fps());
            steady.push_back(e.fpsAfterSetup() / p.fpsAfterSetup());
            efps.push_back(e.fps());
            pfps.push_back(p.fps());
        }
        const double m = median(ratio);
        std::printf("  %-22s median %5.1f %% (target >= %.0f %%: %s); executor %.1f fps, plain %.1f fps; "
                    "after set-up %5.1f %%\n",
                    q.name, 100 * m, 100 * q.target, m >= q.target ? "met" : "MISSED", median(efps), median(pfps),
                    100 * median(steady));
    }
    for (int i = 0; i < kCount; ++i) printCosts(kRuns[i].name, samples[i]);
    std::fflush(stdout);
}

std::vector<int> allowedCpus() {
    cpu_set_t set;
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &set)) cpus.push_back(i);
    }
    return cpus;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--child") == 0) return childMain(argv[2], std::atoi(argv[3]), argv[4]);
    int rounds = 5;
    std::string cpus;
    std::vector<int> clips{240, 480};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--cpus" && i + 1 < argc) {
            cpus = argv[++i];
        } else if (arg == "--frames" && i + 1 < argc) {
            clips.clear();
            std::stringstream list(argv[++i]);
            for (std::string f; std::getline(list, f, ',');) {
                if (f == "240" || f == "480") clips.push_back(std::stoi(f));
            }
        } else if (arg.rfind("--benchmark_", 0) == 0) {
            continue;
        } else {
            std::fprintf(stderr, "usage: bench_pipeline [--rounds N] [--cpus A,B] [--frames 240,480]\n");
            return 2;
        }
    }
    std::string a, ab;
    if (cpus.empty()) {
        std::vector<int> allowed = allowedCpus();
        if (allowed.size() < 2) {
            std::fprintf(stderr, "bench_pipeline: needs two CPUs to run on\n");
            return 2;
        }
        a = std::to_string(allowed[0]);
        ab = a + "," + std::to_string(allowed[1]);
    } else {
        const size_t comma = cpus.find(',');
        if (comma == std::string::npos) {
            std::fprintf(stderr, "bench_pipeline: --cpus takes two CPUs, A,B\n");
            return 2;
        }
        a = cpus.substr(0, comma);
        ab = cpus;
    }
    for (int frames : clips) sorv_bench::clip1080pPath(clipOf(frames));  // made before any timing
    std::printf("bench_pipeline: %d rounds; the executor's frame rate over the plain loop's, each pair measured "
                "back to back\n",
                rounds);
    for (int frames : clips) runClip(frames, rounds, a, ab);
    return 0;
}
