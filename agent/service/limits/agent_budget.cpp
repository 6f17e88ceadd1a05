#include "limits/agent_budget.h"

#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ConfigParser.h"
#include "ConfigValues.h"
#include "Parser.h"
#include "ExecutorManagerIF.h"
#include "VppCut.h"
#include "storage/agent_input_size.h"
#include "agent_pipeline.h"
#include "agent_refusal.h"
#include "agent_utils.h"
#include "wexl.h"

namespace quor {
namespace agent {

namespace {

using Store = sorv::ParserStore;

// Ceilings for the counts of one stage, and of the [System] defaults the
// stages take. A count makes threads (thread, the CPU inference's streams
// and threads per stream) or holds frames (nreq, batch, group, cache).
struct CountLimit {
    const char* section;
    const char* key;
    std::vector<int> Store::*list;  // or null for a [System] value
    int Store::*value;
    int limit;
};

const CountLimit kCountLimits[] = {
    {"[System]", "thread", nullptr, &Store::m_iThread, 256},
    {"[System]", "nreq", nullptr, &Store::m_iNReq, 64},
    {"[System]", "cpu_throughput_streams", nullptr, &Store::m_iCpuThroughputStreams, 16},
    {"[System]", "cpu_threads_per_stream", nullptr, &Store::m_iCpuThreadsPerStream, 64},
    {"[Decode]", "thread", &Store::m_vDecThread, nullptr, 256},
    {"[Decode]", "nreq", &Store::m_vDecNReq, nullptr, 64},
    {"[Decode]", "cache", &Store::m_vDecCache, nullptr, 64},
    {"[Vpp]", "thread", &Store::m_vVppThread, nullptr, 256},
    {"[Vpp]", "nreq", &Store::m_vVppNReq, nullptr, 64},
    {"[Vpp]", "cache", &Store::m_vVppCache, nullptr, 64},
    {"[Inference]", "thread", &Store::m_vInferThread, nullptr, 256},
    {"[Inference]", "nreq", &Store::m_vInferNReq, nullptr, 64},
    {"[Inference]", "batch", &Store::m_vInferBatch, nullptr, 64},
    {"[Inference]", "group", &Store::m_vInferGroup, nullptr, 64},
    {"[Inference]", "cpu_throughput_streams", &Store::m_vInferCpuThroughputStreams, nullptr, 16},
    {"[Inference]", "cpu_threads_per_stream", &Store::m_vInferCpuThreadsPerStream, nullptr, 64},
    {"[Encode]", "thread", &Store::m_vEncThread, nullptr, 256},
    {"[Encode]", "nreq", &Store::m_vEncNReq, nullptr, 64},
    {"[Generic]", "thread", &Store::m_vGenericThread, nullptr, 256},
};

constexpr int64_t kBytesPerPixel = 4;   // the widest picture format a stage makes
constexpr int64_t kDecodedBytesPerPixel = 3;  // an encoded image as the decoder hands it out

// The live pipelines' shares.
struct Ledger {
    std::mutex mutex;
    int64_t pipelines = 0;  // claimed, kept or not yet
    int64_t threads = 0;
    std::map<std::string, int64_t> kept;  // pipeline id -> threads
};

Ledger& ledger() {
    static Ledger* l = new Ledger();  // used by unload listeners until exit
    return *l;
}

void giveBack(int64_t threads) {
    Ledger& l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.pipelines -= 1;
    l.threads -= threads;
}

void listenForUnloads() {
    static std::once_flag once;
    std::call_once(once, []() {
        PipelineMgrImpl::addUnloadListener([](const std::string& id) {
            Ledger& l = ledger();
            std::lock_guard<std::mutex> lock(l.mutex);
            auto it = l.kept.find(id);
            if (it == l.kept.end()) return;
            l.pipelines -= 1;
            l.threads -= it->second;
            l.kept.erase(it);
        });
    });
}

std::string over(const std::string& what, int64_t value, int64_t limit, const std::string& flag = "") {
    std::string text = what + " is " + std::to_string(value) + ", above the agent's limit of " + std::to_string(limit);
    if (!flag.empty()) text += " (-" + flag + ")";
    return text;
}

// The largest value each train_ line lets the tuning give a count, keyed
// by "<section> <key>" and the section's occurrence (0 for [System]): a
// tuned count is charged at the top of its range. A line "train_<key>=a:b"
// of a stage section tunes that stage's <key> (the reader's "min:max";
// without ':' the maximum is 0).
using TrainMaxima = std::map<std::pair<std::string, int>, int>;

TrainMaxima trainMaxima(const std::string& path) {
    TrainMaxima maxima;
    std::ifstream in(path);
    std::string line, section;
    std::map<std::string, int> seen;  // occurrences of each section so far
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '[') {
            section = line.substr(0, line.find(']') + 1);
            ++seen[section];
            continue;
        }
        if (line.compare(0, 6, "train_") != 0) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const size_t colon = line.find(':', eq);
        const int top = colon == std::string::npos ? 0 : sorv::cfg::readInt(line.c_str() + colon + 1);
        const int occurrence = section == "[System]" ? 0 : seen[section] - 1;
        for (const CountLimit& c : kCountLimits) {
            if (section != c.section || line.compare(6, std::strlen(c.key), c.key) != 0) continue;
            const std::string key = section + " " + c.key;
            int& at = maxima[{key, occurrence}];
            at = std::max(at, top);
        }
    }
    return maxima;
}

int trainTop(const TrainMaxima& maxima, const char* section, const char* key, int occurrence) {
    const auto it = maxima.find({std::string(section) + " " + key, occurrence});
    return it == maxima.end() ? 0 : it->second;
}

// Threads of one stage: its own thread value, else the [System] one, or
// the top of a train_thread range when higher; at least 1.
int64_t stageThreads(const std::vector<int>& list, size_t i, int systemThread, const TrainMaxima& maxima,
                     const char* section) {
    const int value = i < list.size() ? list[i] : std::max(systemThread, trainTop(maxima, "[System]", "thread", 0));
    return std::max({1, value, trainTop(maxima, section, "thread", static_cast<int>(i))});
}

struct Cost {
    std::string fault;
    int64_t threads = 0;
    double otherPixels = 0;  // of one stream: its pictures but the decoders' ([Vpp] and [Encode])
};

Cost costOf(const sorv::Parser& p, const TrainMaxima& maxima, const BudgetLimits& limits) {
    Cost cost;
    for (const auto& tuned : maxima) {
        for (const CountLimit& c : kCountLimits) {
            if (tuned.first.first == std::string(c.section) + " " + c.key && tuned.second > c.limit) {
                cost.fault = over(std::string(c.section) + " train_" + c.key + " range's maximum", tuned.second,
                                  c.limit);
                return cost;
            }
        }
    }
    for (const CountLimit& c : kCountLimits) {
        if (c.value) {
            if (p.*(c.value) > c.limit) {
                cost.fault = over(std::string(c.section) + " " + c.key, p.*(c.value), c.limit);
                return cost;
            }
            continue;
        }
        for (int v : p.*(c.list)) {
            if (v > c.limit) {
                cost.fault = over(std::string(c.section) + " " + c.key, v, c.limit);
                return cost;
            }
        }
    }
    const int64_t density = p.m_iDensity;
    if (density > limits.max_density) {
        cost.fault = over("[System] density", density, limits.max_density, "max_density");
        return cost;
    }
    const int systemThread = p.m_iThread;
    int64_t perStream = 0;
    const auto stages = [&](size_t count, const std::vector<int>& list, const char* section) {
        for (size_t i = 0; i < count; ++i) perStream += stageThreads(list, i, systemThread, maxima, section);
    };
    stages(p.m_vDecUrl.size(), p.m_vDecThread, "[Decode]");
    perStream += static_cast<int64_t>(p.m_vDemuxUrl.size());
    stages(p.m_vVppMode.size(), p.m_vVppThread, "[Vpp]");
    stages(p.m_vInferModel.size(), p.m_vInferThread, "[Inference]");
    stages(p.m_vEncUrl.size(), p.m_vEncThread, "[Encode]");
    stages(p.m_vGenericTag.size(), p.m_vGenericThread, "[Generic]");
    // The CPU inference's threads (streams x threads per stream), once per
    // section.
    int64_t inference = 0;
    for (size_t i = 0; i < p.m_vInferModel.size(); ++i) {
        const auto pick = [&](const std::vector<int>& list, int system, const char* key) {
            const int value = i < list.size() ? list[i] : std::max(system, trainTop(maxima, "[System]", key, 0));
            return std::max({1, value, trainTop(maxima, "[Inference]", key, static_cast<int>(i))});
        };
        inference += int64_t(pick(p.m_vInferCpuThroughputStreams, p.m_iCpuThroughputStreams, "cpu_throughput_streams")) *
                     pick(p.m_vInferCpuThreadsPerStream, p.m_iCpuThreadsPerStream, "cpu_threads_per_stream");
    }
    cost.threads = density * perStream + inference;
    if (cost.threads > limits.max_pipeline_threads) {
        cost.fault = over("[System] density " + std::to_string(density) + " x " + std::to_string(perStream) +
                              " stage threads per stream + " + std::to_string(inference) +
                              " CPU inference threads",
                          cost.threads, limits.max_pipeline_threads, "max_pipeline_threads");
        return cost;
    }

    // Pictures one stream holds at once.
    // In doubles: sides read from files and requests reach 2^31 each.
    double pixels = 0;
    std::string largest;  // the key of the largest picture, for the refusal
    double largestPixels = -1;
    // `held`: the pixels (of 4 bytes) it holds, when not just one w x h
    // picture.
    auto add = [&](const std::string& key, int64_t w, int64_t h, double held = -1) {
        if (held < 0) held = double(w) * double(h);
        pixels += held;
        if (held > largestPixels) {
            largestPixels = held;
            largest = key + " (" + std::to_string(w) + "x" + std::to_string(h) + ")";
        }
    };
    for (size_t i = 0; i < p.m_vDecUrl.size(); ++i) {
        int64_t w = 0, h = 0;
        const InputSize size = inputPictureSize(p.m_vDecUrl[i], w, h, cost.fault);
        if (size == InputSize::REFUSED) return cost;
        const bool known = size == InputSize::KNOWN;
        if (known) add("[Decode] url " + p.m_vDecUrl[i], w, h);
        if (i >= p.m_vvDecOutput.size()) continue;
        for (const sorv::DecOutput& out : p.m_vvDecOutput[i]) {
            // 0 keeps the input's side.
            const int64_t ow = out.m_iWidth > 0 ? out.m_iWidth : (known ? w : 0);
            const int64_t oh = out.m_iHeight > 0 ? out.m_iHeight : (known ? h : 0);
            add("[Decode] out", ow, oh);
        }
    }
    const double decoderPixels = pixels;
    // A [Vpp] output holds the scaling routine's surface and the picture its
    // stage cuts out of it (VppCut.h), whatever its place.
    for (size_t i = 0; i < p.m_vvVppCropW.size() && i < p.m_vvVppCropH.size() && i < p.m_vvVppFormat.size(); ++i) {
        const auto& ws = p.m_vvVppCropW[i];
        const auto& hs = p.m_vvVppCropH[i];
        const auto& formats = p.m_vvVppFormat[i];
        for (size_t j = 0; j < ws.size() && j < hs.size() && j < formats.size(); ++j) {
            const sorv::VppOutput out(0, 0, std::max(0, ws[j]), std::max(0, hs[j]), formats[j]);
            add("[Vpp] out", out.m_iCropW, out.m_iCropH, double(sorv::vppOutputBytes(out)) / kBytesPerPixel);
        }
    }
    for (size_t i = 0; i < p.m_vEncWidth.size() && i < p.m_vEncHeight.size(); ++i) {
        add("[Encode] width x height", std::max(0, p.m_vEncWidth[i]), std::max(0, p.m_vEncHeight[i]));
    }
    cost.otherPixels = pixels - decoderPixels;
    const double mib = double(density) * pixels * kBytesPerPixel / double(1 << 20);
    if (mib > limits.max_picture_mb) {
        cost.fault = "the pictures of [System] density " + std::to_string(density) + " streams take " +
                     std::to_string(static_cast<int64_t>(mib)) + " MiB (4 bytes a pixel; the largest is " + largest +
                     "), above the agent's limit of " + std::to_string(limits.max_picture_mb) +
                     " MiB (-max_picture_mb)";
    }
    return cost;
}

// The pictures one run holds: those of its decoders as they report them,
// and `fixed` pixels of the other stages'.
struct RunPictures {
    std::mutex mutex;
    std::map<const void*, double> decoders;
    double decoded = 0;
};

// A new judge of the decoded pictures of one run of `streams` streams,
// against `limitMiB`. The streams read one input: those that have not told
// their size yet are counted at the size the first one tells (from the
// stream's parameters, before it decodes), so that a run too large for the
// limit is refused before its other streams start.
sorv::ExecutorIF::PictureCheck runPictureCheck(double fixed, int64_t limitMiB, int streams) {
    auto run = std::make_shared<RunPictures>();
    return [run, fixed, limitMiB, streams](const void* decoder, int64_t pixels) -> std::string {
        std::lock_guard<std::mutex> lock(run->mutex);
        auto it = run->decoders.find(decoder);
        const double held = it == run->decoders.end() ? 0 : it->second;
        const size_t told = run->decoders.size() + (it == run->decoders.end() && pixels > 0 ? 1 : 0);
        const double untold = told < size_t(streams) ? double(size_t(streams) - told) * double(pixels) : 0;
        const double mib =
            (fixed + run->decoded - held + double(pixels) + untold) * kBytesPerPixel / double(1 << 20);
        if (pixels > 0 && mib > double(limitMiB)) {
            return "the run's pictures would take " + std::to_string(static_cast<int64_t>(mib)) +
                   " MiB (4 bytes a pixel, the decoded pictures and outs of its " + std::to_string(streams) +
                   " stream(s) at this size), above the agent's limit of " + std::to_string(limitMiB) +
                   " MiB (-max_picture_mb)";
        }
        run->decoded += double(pixels) - held;
        if (pixels > 0) {
            run->decoders[decoder] = double(pixels);
        } else if (it != run->decoders.end()) {
            run->decoders.erase(it);
        }
        return "";
    };
}

// The path of "-f <path>" in the graph's command, or the empty text.
std::string configPath(const PipelineConfig& config) {
    const auto cmd = config.graph_.config_.find("Cmd");
    if (cmd == config.graph_.config_.end() || cmd->second.compare(0, 3, "-f ") != 0) return "";
    return cmd->second.substr(3);
}

// Reads the pipeline's configuration with the reader the executor that
// runs it uses (the one its graph's "Cmd" names), into `reader`: the
// empty text when the reader takes it without a complaint, otherwise the
// reader's first complaint. The executor fails a run on any error its
// reader logs, also one for a line it skips (a misspelt key), so such a
// configuration is refused as one the reader rejects.
std::string readerFault(PipelineConfig& config, const std::string& path, std::shared_ptr<sorv::Parser>& reader) {
    sorv::ErrorRecord complaints;
    bool loaded = false;
    {
        sorv::ErrorRecord::Scope scope(&complaints);
        std::map<std::string, std::string> command = config.graph_.config_;
        reader = sorv::Parser::getParser(command);
        loaded = reader && reader->load(nullptr);
    }
    std::string said = complaints.first();
    if (loaded && said.empty()) return "";
    // The client knows the file as its pipeline's configuration, not by
    // its place in the agent's storage.
    for (size_t at = said.find(path); !path.empty() && at != std::string::npos; at = said.find(path, at)) {
        said.replace(at, path.size(), "the pipeline's configuration");
    }
    return "the configuration reader refuses the pipeline's configuration: " +
           (said.empty() ? std::string("it says nothing more") : said);
}

// Bytes the images of the image requests in flight are charged.
std::atomic<int64_t> g_imageBytes{0};

int64_t mibOf(int64_t bytes) { return (bytes + (1 << 20) - 1) >> 20; }

// The pixels the conversion allocates for one request image; `encoded`
// tells whether it is decoded first.
int64_t imagePixels(const Image& image, bool& encoded) {
    int64_t width = 0, height = 0;
    encoded = image.format_ == JPG || image.format_ == PNG || image.format_ == BMP;
    if (!encoded) {
        width = image.width_;
        height = image.height_;
    } else if (!encodedImageSize(image.cbuf(), image.size_, width, height)) {
        return 0;
    }
    // Anything larger is refused before a pixel is allocated.
    if (width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide) return 0;
    return std::min(width * height, kMaxImagePixels);
}

}  // namespace

bool Budget::claimImageBudget(InferData& data) const {
    int64_t pictures = 0, largestEncoded = 0;
    for (const auto& image : data.image_.images_) {
        if (!image) continue;
        bool encoded = false;
        const int64_t pixels = imagePixels(*image, encoded);
        pictures += pixels;
        if (encoded) largestEncoded = std::max(largestEncoded, pixels);
    }
    const int64_t bytes = pictures * kBytesPerPixel + largestEncoded * kDecodedBytesPerPixel;
    const int64_t limit = int64_t(limits_.max_image_mb) << 20;
    // What the figure counts: every image converted, and the decoder's own
    // picture of the largest encoded one.
    const std::string asked = "the request's " + std::to_string(data.image_.images_.size()) + " images take " +
                              std::to_string(mibOf(bytes)) + " MiB once decoded (4 bytes a pixel" +
                              (largestEncoded > 0 ? ", and 3 more a pixel of the largest encoded image while it is "
                                                    "decoded"
                                                  : "");
    if (bytes > limit) {
        refuseRequest(asked + "), above the agent's limit of " + std::to_string(limits_.max_image_mb) +
                      " MiB for the images of all requests in flight (-max_image_mb): send fewer or smaller "
                      "images at a time");
        return false;
    }
    int64_t held = g_imageBytes.load();
    while (held + bytes <= limit && !g_imageBytes.compare_exchange_weak(held, held + bytes)) {
    }
    if (held + bytes > limit) {
        refuseBusy(asked + ") while the image requests in flight hold " + std::to_string(mibOf(held)) +
                   " MiB of the agent's limit of " + std::to_string(limits_.max_image_mb) +
                   " MiB (-max_image_mb): send the request again when they are done");
        return false;
    }
    data.budget_hold_ = std::shared_ptr<void>(nullptr, [bytes](void*) { g_imageBytes.fetch_sub(bytes); });
    return true;
}

BudgetClaim::~BudgetClaim() {
    if (held_) giveBack(threads_);
}

BudgetClaim::BudgetClaim(BudgetClaim&& other) noexcept : threads_(other.threads_), held_(other.held_) {
    other.held_ = false;
}

void BudgetClaim::keep(const std::string& pipelineId) {
    if (!held_) return;
    held_ = false;
    Ledger& l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.kept[pipelineId] = threads_;
}

std::string Budget::claimBudget(PipelineConfig& config, BudgetClaim& claim) const {
    listenForUnloads();
    const std::string path = configPath(config);
    if (path.empty()) return "the pipeline has no configuration file";
    std::shared_ptr<sorv::Parser> reader;
    const std::string refused = readerFault(config, path, reader);
    if (!refused.empty()) return refused;
    const Cost cost = costOf(*reader, trainMaxima(path), limits_);
    if (!cost.fault.empty()) return cost.fault;
    const double fixed = double(reader->m_iDensity) * cost.otherPixels;
    const int64_t limitMiB = limits_.max_picture_mb;
    const int streams = std::max(1, reader->m_iDensity);
    config.graph_.picture_check_ = [fixed, limitMiB, streams]() {
        return runPictureCheck(fixed, limitMiB, streams);
    };

    Ledger& l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (l.pipelines + 1 > limits_.max_pipelines) {
        return over("the number of pipelines", l.pipelines + 1, limits_.max_pipelines, "max_pipelines");
    }
    if (l.threads + cost.threads > limits_.max_threads) {
        return over("the threads of all pipelines (" + std::to_string(l.threads) + " held, " +
                        std::to_string(cost.threads) + " asked)",
                    l.threads + cost.threads, limits_.max_threads, "max_threads");
    }
    l.pipelines += 1;
    l.threads += cost.threads;
    claim.threads_ = cost.threads;
    claim.held_ = true;
    return "";
}

}  // namespace agent
}  // namespace quor
