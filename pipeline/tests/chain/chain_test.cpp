// The stages chained through the real CPU routines and the task manager, as
// the executor would build them (framework tasks, one queue each), on the
// generated clips: demux, decode, scaling, inference (batch 4, group 4) and a
// generic stage with a Python hook, on a clip without and with B-frames and
// on a damaged one, with the decoder behind the demux or opening the file
// itself, and with a repeat count above or at the clip's frame count; and
// demux, decode and encode into a file; and the time stamps the decoder
// gives its pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PDecExecuteParam.h"
#include "PDemuxExecuteParam.h"
#include "PEncExecuteParam.h"
#include "PGenericExecuteParam.h"
#include "PInferExecuteParam.h"
#include "PTask.h"
#include "MediaSource.h"
#include "PVppExecuteParam.h"
#include "ProgramParam.h"
#include "RoutineKinds.h"
#include "Task.h"
#include "TaskEvent.h"
#include "log_capture.h"
#include "TaskManagerIF.h"
#include "fixtures.h"
#include "reference_decode.h"

using namespace sorv;

namespace {

const int kFrames = 48;  // frames of the generated clip (176x144)
const int kRepeat = 10000;

// One stage's task on a queue of its own.
struct StageRun {
    std::shared_ptr<Task> task = std::make_shared<PTask>();
    std::shared_ptr<TaskQueueIF> queue;
    std::shared_ptr<TaskEvent> event = std::make_shared<TaskEvent>();
};

class Pipeline {
public:
    // Adds a stage's task: `param` is the stage, `routine` its routine.
    explicit Pipeline(int repeat = kRepeat) : m_iRepeat(repeat) {}

    StageRun& add(const std::string& name, std::shared_ptr<ExecuteParam> param, std::shared_ptr<Routine> routine,
             std::shared_ptr<ProgramParam> program, StageRun* run = nullptr) {
        m_runs.push_back(run ? *run : StageRun());
        StageRun& r = m_runs.back();
        r.queue = TaskManagerIF::GetTaskManager()->createTaskQueue(name.c_str(), nullptr);
        r.task->setParam(param);
        EXPECT_TRUE(r.task->addRoutine(routine, program, true));
        r.task->setRepeatCount(m_iRepeat);
        m_connectors.push_back(dynamic_cast<Connector*>(param.get()));
        return r;
    }
    // Runs every task at once and waits for all; a failed run stops every
    // connector, so the others end instead of waiting for frames.
    std::vector<int> runAll() {
        for (StageRun& r : m_runs) {
            r.event->reset();
            r.queue->pushTask(r.task, r.event);
        }
        std::vector<int> status;
        for (StageRun& r : m_runs) {
            r.event->wait();
            status.push_back(r.event->getStatus());
            if (status.back() < 0) {
                for (Connector* c : m_connectors) c->stop();
            }
        }
        return status;
    }

private:
    int m_iRepeat;
    std::vector<StageRun> m_runs;
    std::vector<Connector*> m_connectors;
};

void link(Connector& from, Connector& to) {
    from.addOutput(&to);
    to.addInput(&from);
}

std::shared_ptr<Routine> routine(RoutineType type) {
    DeviceParam dp;
    return Routine::getRoutine(type, dp);
}

template <class R>
std::shared_ptr<Routine> routineOf() {
    DeviceParam dp;
    return std::make_shared<R>(dp);
}

int ffprobeFrames(const std::string& path) {
    std::string cmd = "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                      "-of default=nokey=1:noprint_wrappers=1 '" + path + "'";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return -1;
    int n = -1;
    if (fscanf(f, "%d", &n) != 1) n = -1;
    pclose(f);
    return n;
}

struct ChainCase {
    const char* clip;
    bool behindDemux;  // the decoder reads packets from a demux stage, else opens the clip
    int repeat;        // every task's repeat count
    int frames;        // frames expected at the end of the chain, then its end
};

std::ostream& operator<<(std::ostream& os, const ChainCase& c) {
    return os << c.clip << (c.behindDemux ? " behind a demux" : " opened by the decoder") << ", repeat " << c.repeat;
}

class StageChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(StageChain, EveryFrameReachesThePythonHookOnceAndInOrderWithDetections) {
    const ChainCase& c = GetParam();
    std::map<std::string, std::string> noHook;
    const std::string hooks = sorv_test::fixture("pyhooks/sorv_hooks.py");
    std::map<std::string, std::string> pyHook{{"Type", "Python"},        {"GetObjectFile", hooks},
                                             {"GetObjectFunc", "get_object"}, {"PostProcFile", hooks},
                                             {"PostProcFunc", "passthrough"}};
    const std::string clip = sorv_test::fixture(c.clip);
    const std::string decodeUrl = c.behindDemux ? "packet" : clip;

    auto demuxRoutine = routine(ROUTINE_TYPE_CPU_DEMUX);
    auto demux = std::make_shared<PDemuxExecuteParam>(true, 1, clip, noHook, demuxRoutine, true, false);

    auto decodeRoutine = routine(ROUTINE_TYPE_CPU_DECODE);
    std::vector<DecOutput> decOuts{DecOutput(176, 144, YUV420P)};
    auto decode = std::make_shared<PDecExecuteParam>(true, 2, decodeUrl, noHook, decodeRoutine, true, false);

    auto vppRoutine = routine(ROUTINE_TYPE_CPU_VPP);
    vppRoutine->setConfig({{"INPUT_NAME", "2-dec_output_176x144"}});
    std::vector<VppOutput> vppOuts{VppOutput(0, 0, 32, 32, RGBP)};
    std::vector<std::shared_ptr<Routine>> vppRoutines{vppRoutine};
    auto vpp = std::make_shared<PVppExecuteParam>(true, 3, vppOuts, noHook, vppRoutines);

    auto inferRoutine = routineOf<CpuInferenceRoutine>();
    inferRoutine->setConfig({{"INPUT_NAME", "3-output0"}});
    StageRun inferRun;
    auto infer = std::make_shared<PInferExecuteParam>(true, 4, 4, 4, noHook, inferRun.task);
    infer->updateInputCount(1);

    auto genericRoutine = routine(ROUTINE_TYPE_CPU_GENERIC);
    auto generic = std::make_shared<PGenericExecuteParam>(true, 5, pyHook, false, DEVICE_CPU);

    if (c.behindDemux) link(*demux, *decode);
    link(*decode, *vpp);
    link(*vpp, *infer);
    link(*infer, *generic);
    std::mutex mutex;
    std::vector<std::pair<int, BufferMap>> results;
    generic->registerOutputCB([&](int, int frame, BufferMap map) {
        std::lock_guard<std::mutex> lock(mutex);
        results.emplace_back(frame, std::move(map));
    });

    Pipeline p(c.repeat);
    if (c.behindDemux) p.add("demux", demux, demuxRoutine, std::make_shared<DemuxProgramParam>(clip));
    p.add("decode", decode, decodeRoutine, std::make_shared<PDecProgramParam>(decOuts, decodeUrl, 0));
    p.add("vpp", vpp, vppRoutine, std::make_shared<VppProgramParam>(vppOuts, 0, false, false, 0));
    p.add("infer", infer, inferRoutine,
          std::make_shared<InferProgramParam>(sorv_test::fixture("tiny_detect.onnx"), "", F32, I8, F32, bfyx, 4, 1, 1,
                                              false, -1),
          &inferRun);
    p.add("generic", generic, genericRoutine, std::make_shared<ProgramParam>());
    for (int status : p.runAll()) EXPECT_GE(status, ROUTINE_STATUS_OK);

    ASSERT_EQ(results.size(), static_cast<size_t>(c.frames + 1));
    for (int f = 0; f < c.frames; ++f) {
        const BufferMap& m = results[static_cast<size_t>(f)].second;
        SCOPED_TRACE("frame " + std::to_string(f));
        EXPECT_EQ(results[static_cast<size_t>(f)].first, f);
        auto det = m.find("5-4-detection_out");
        ASSERT_NE(det, m.end());
        ASSERT_TRUE(det->second);
        EXPECT_EQ(det->second->m_len, 2 * 7 * 4);  // two boxes of seven floats
        auto hook = m.find("5-hook_frame");
        ASSERT_NE(hook, m.end());
        ASSERT_TRUE(hook->second && hook->second->m_len == 4);
        int32_t seen = -1;
        std::memcpy(&seen, hook->second->m_buf, 4);
        EXPECT_EQ(seen, f);
    }
    EXPECT_EQ(results.back().first, c.frames);
    EXPECT_EQ(results.back().second.count("5-eos"), 1u);
}

// A repeat count at or below the clip's frames ends each stage's run before
// its input ends; the stream's end still reaches the last stage (each stage
// ends its stream after its last frame), and an inference group cut short by
// it is finished. The damaged clip loses eleven pictures (37 of 48): the
// damaged packet's, and the ten decoded after it up to the next key frame,
// any of which may be decoded from what it lost.
INSTANTIATE_TEST_SUITE_P(
    Clips, StageChain,
    ::testing::Values(ChainCase{"clip_small.mp4", true, kRepeat, kFrames},
                      ChainCase{"clip_bframes.mp4", true, kRepeat, kFrames},
                      ChainCase{"clip_bframes.mp4", true, kFrames, kFrames},
                      ChainCase{"clip_bframes.mp4", false, kFrames, kFrames},
                      ChainCase{"clip_bframes.mp4", true, 10, 10},
                      ChainCase{"clip_small.mp4", false, 10, 10},
                      ChainCase{"clip_damaged.mp4", true, kFrames, kFrames - 11},
                      ChainCase{"clip_damaged.mp4", false, kRepeat, kFrames - 11}));

using sorv_test::Packet;

// The time stamps FFmpeg's own decoder gives the pictures of `clip` (or of
// `packets`, Annex B), in the order it gives them: what the decode stage's
// pictures must carry.
std::vector<int64_t> referencePts(const std::string& clip) {
    std::vector<int64_t> pts;
    EXPECT_TRUE(sorv_test::referenceDecode(clip, [&](const AVFrame& f) { pts.push_back(f.best_effort_timestamp); }));
    return pts;
}

std::vector<int64_t> referencePts(const std::vector<Packet>& packets) {
    std::vector<int64_t> pts;
    sorv_test::referenceDecode(packets, nullptr, [&](const AVFrame& f) { pts.push_back(f.best_effort_timestamp); });
    return pts;
}

// Whether `sent` is what the decoder hands on of `pts`: `pts` in order
// without the pictures it dropped as damaged or decoded after a damaged
// one (up to the next key frame; FFmpeg's own decoder gives them): those
// its log names, and as many more as its count at the end of the stream
// says (it names only the first few).
void expectSentWithoutDropped(const std::vector<int64_t>& sent, std::vector<int64_t> pts,
                              const sorv_test::LogCapture& log) {
    size_t named = 0, counted = 0;
    for (const std::string& line : log.lines()) {
        const size_t count = line.find(" damaged pictures of ");
        if (count != std::string::npos) {
            const size_t start = line.rfind(' ', count - 1);
            counted = std::stoul(line.substr(start + 1, count - start - 1));
        }
        if (line.find("is damaged and dropped") == std::string::npos) continue;
        const size_t at = line.find("(time stamp ");
        if (at == std::string::npos) continue;
        const int64_t stamp = std::stoll(line.substr(at + 12));
        auto it = std::find(pts.begin(), pts.end(), stamp);
        EXPECT_NE(it, pts.end()) << "dropped a picture FFmpeg does not give: " << line;
        if (it != pts.end()) pts.erase(it);
        ++named;
    }
    // At most the pictures up to the next key frame.
    EXPECT_LE(std::max(named, counted), 16u);
    EXPECT_EQ(sent.size() + std::max(named, counted) - named, pts.size());
    size_t at = 0;
    for (int64_t stamp : sent) {
        while (at < pts.size() && pts[at] != stamp) ++at;
        EXPECT_LT(at, pts.size()) << "time stamp " << stamp << " is not FFmpeg's, or out of order";
        if (at < pts.size()) ++at;
    }
}

// Records the time stamp the decode stage sends with each picture.
struct SentPts {
    explicit SentPts(Connector& decode) {
        decode.registerOutputCB([this](int, int frame, BufferMap map) {
            auto pts = map.find("2-pts");
            if (pts == map.end() || !pts->second || pts->second->m_len != 8) return;
            int64_t value;
            std::memcpy(&value, pts->second->m_buf, 8);
            std::lock_guard<std::mutex> lock(mutex);
            sent[frame] = value;
        });
    }
    // In frame order; the frames must be numbered 0, 1, 2, ...
    std::vector<int64_t> inOrder() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<int64_t> pts;
        for (const auto& f : sent) {
            EXPECT_EQ(f.first, static_cast<int>(pts.size()));
            pts.push_back(f.second);
        }
        return pts;
    }
    std::mutex mutex;
    std::map<int, int64_t> sent;
};

struct PtsCase {
    const char* clip;
    bool behindDemux;
};

std::ostream& operator<<(std::ostream& os, const PtsCase& c) {
    return os << c.clip << (c.behindDemux ? " behind a demux" : " opened by the decoder");
}

class PictureTimeStamps : public ::testing::TestWithParam<PtsCase> {};

// Each picture the decode stage sends carries its own time stamp, in
// presentation order, also when the stream has B-frames and after a damaged
// packet that gives no picture (its time stamp once stayed in the stage's
// list and every later picture got the one before its own), and when the
// file starts with pictures to be discarded, whose time stamps are below 0.
TEST_P(PictureTimeStamps, EachPictureCarriesItsOwnTimeStamp) {
    const PtsCase& c = GetParam();
    std::map<std::string, std::string> noHook;
    const std::string clip = sorv_test::fixture(c.clip);
    const std::string decodeUrl = c.behindDemux ? "packet" : clip;
    auto demuxRoutine = routine(ROUTINE_TYPE_CPU_DEMUX);
    auto demux = std::make_shared<PDemuxExecuteParam>(true, 1, clip, noHook, demuxRoutine, true, false);
    auto decodeRoutine = routine(ROUTINE_TYPE_CPU_DECODE);
    std::vector<DecOutput> decOuts{DecOutput(32, 32, RGB4)};
    auto decode = std::make_shared<PDecExecuteParam>(true, 2, decodeUrl, noHook, decodeRoutine, true, false);
    if (c.behindDemux) link(*demux, *decode);
    SentPts sent(*decode);

    sorv_test::LogCapture log;
    Pipeline p;
    if (c.behindDemux) p.add("demux", demux, demuxRoutine, std::make_shared<DemuxProgramParam>(clip));
    p.add("decode", decode, decodeRoutine, std::make_shared<PDecProgramParam>(decOuts, decodeUrl, 0));
    for (int status : p.runAll()) EXPECT_EQ(status, ROUTINE_STATUS_EOS);

    std::vector<int64_t> expected = referencePts(clip);
    // Pictures before the start are the ones the file's edit list discards.
    expected.erase(std::remove_if(expected.begin(), expected.end(), [](int64_t pts) { return pts < 0; }),
                   expected.end());
    ASSERT_FALSE(expected.empty());
    expectSentWithoutDropped(sent.inOrder(), expected, log);
    // Packets before the start (an edit list's, to be discarded) have time
    // stamps below 0, which are not sent to the decode stage.
    EXPECT_FALSE(log.contains("Invalid pts received")) << log.text();
    // The damaged clip loses a picture in the middle, not at the end: the
    // pictures after it are the ones a shifted time stamp would show.
    std::vector<int64_t> all = referencePts(sorv_test::fixture("clip_bframes.mp4"));
    std::sort(all.begin(), all.end());
    if (std::string(c.clip) == "clip_damaged.mp4") {
        ASSERT_EQ(expected.size() + 1, all.size());
        EXPECT_NE(expected.back(), all[expected.size() - 1]);
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, PictureTimeStamps,
                         ::testing::Values(PtsCase{"clip_bframes.mp4", true}, PtsCase{"clip_bframes.mp4", false},
                                           PtsCase{"clip_damaged.mp4", true}, PtsCase{"clip_damaged.mp4", false},
                                           PtsCase{"codecs/idr_cut.mp4", true}));

// Packets that reach the decoder through the graph with their time stamps,
// one of them garbled behind its start code so that it gives no picture
// (the demux routine's filter lets it through): the pictures still carry
// their own time stamps.
TEST(PictureTimeStampsFromTheGraph, AGarbledPacketTakesItsTimeStampAlong) {
    MediaSource source;
    ASSERT_TRUE(source.open(sorv_test::fixture("clip_bframes.mp4"), 1, true));
    std::vector<Packet> packets;
    AVPacket* pkt = av_packet_alloc();
    while (source.read(pkt) == 1) {
        packets.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), pkt->pts});
    }
    av_packet_free(&pkt);
    ASSERT_EQ(packets.size(), static_cast<size_t>(kFrames));
    std::vector<uint8_t>& garbled = packets[kFrames / 2].bytes;
    for (size_t i = 4; i < garbled.size(); ++i) garbled[i] = static_cast<uint8_t>(i * 151);
    const std::vector<int64_t> expected = referencePts(packets);
    // The garbled packet's picture is missing, and not only at the end.
    std::vector<int64_t> all;
    for (const Packet& p : packets) all.push_back(p.pts);
    std::sort(all.begin(), all.end());
    ASSERT_LT(expected.size(), all.size());
    ASSERT_NE(expected, std::vector<int64_t>(all.begin(), all.begin() + static_cast<long>(expected.size())));

    std::map<std::string, std::string> noHook;
    auto decodeRoutine = routine(ROUTINE_TYPE_CPU_DECODE);
    std::vector<DecOutput> decOuts{DecOutput(32, 32, RGB4)};
    auto decode = std::make_shared<PDecExecuteParam>(true, 2, "packet", noHook, decodeRoutine, true, false);
    SentPts sent(*decode);
    sorv_test::LogCapture log;
    for (size_t i = 0; i <= packets.size(); ++i) {
        BufferMap frame;
        if (i == packets.size()) {
            frame["1-eos"] = nullptr;
        } else {
            frame["1-output"] = makeOwnedCopy(packets[i].bytes.data(), static_cast<int>(packets[i].bytes.size()));
            frame["1-pts"] = makeOwnedCopy(&packets[i].pts, 8);
        }
        decode->push(static_cast<int>(i), frame);
    }
    Pipeline p;
    p.add("decode", decode, decodeRoutine, std::make_shared<PDecProgramParam>(decOuts, "packet", 0));
    for (int status : p.runAll()) EXPECT_EQ(status, ROUTINE_STATUS_EOS);
    expectSentWithoutDropped(sent.inOrder(), expected, log);
}

TEST(EncodeChain, WritesEveryFrameToTheFile) {
    std::map<std::string, std::string> noHook;
    const std::string clip = sorv_test::fixture("clip_small.mp4");
    const std::string out = sorv_test::makeTempDir() + "/chain.mp4";

    auto demuxRoutine = routine(ROUTINE_TYPE_CPU_DEMUX);
    auto demux = std::make_shared<PDemuxExecuteParam>(true, 1, clip, noHook, demuxRoutine, false, false);
    auto decodeRoutine = routine(ROUTINE_TYPE_CPU_DECODE);
    std::vector<DecOutput> decOuts{DecOutput(176, 144, YUV420P)};
    auto decode = std::make_shared<PDecExecuteParam>(true, 2, "packet", noHook, decodeRoutine, false, false);
    auto encodeRoutine = routineOf<CPUEncRoutine>();
    auto encode = std::make_shared<PEncExecuteParam>(true, 6, "", noHook, encodeRoutine);
    link(*demux, *decode);
    link(*decode, *encode);
    std::mutex mutex;
    int packets = 0;
    bool eos = false;
    encode->registerOutputCB([&](int, int, BufferMap map) {
        std::lock_guard<std::mutex> lock(mutex);
        if (map.count("6-eos")) eos = true;
        if (map.count("6-output") && map["6-output"]->m_len > 0) ++packets;
    });

    auto encProgram = std::make_shared<PEncProgramParam>(out, "");
    encProgram->setDimensions(176, 144);
    encProgram->setFramerate(25, 1);
    encProgram->setGopsize(12);
    Pipeline p;
    p.add("demux", demux, demuxRoutine, std::make_shared<DemuxProgramParam>(clip));
    p.add("decode", decode, decodeRoutine, std::make_shared<PDecProgramParam>(decOuts, "packet", 0));
    p.add("encode", encode, encodeRoutine, encProgram);
    for (int status : p.runAll()) EXPECT_EQ(status, ROUTINE_STATUS_EOS);

    EXPECT_TRUE(eos);
    EXPECT_EQ(packets, kFrames);
    EXPECT_EQ(ffprobeFrames(out), kFrames);
    std::remove(out.c_str());
}

}  // namespace

// Every placement of a scaling output that the configuration allows is cut
// out of the routine's surface as the stage reads it: the output made below
// or right of the top, up to the far corner, is the same picture as the one
// made at the top (the whole picture is scaled into every output), planar
// ones below the top among them (their planes run on into the next plane's
// rows).
TEST(ScalingChain, EveryPlacementOfAnOutputGivesThePictureMadeAtTheTop) {
    std::map<std::string, std::string> noHook;
    const std::string clip = sorv_test::fixture("clip_small.mp4");
    // Pairs: an output at the top, then the same size and format elsewhere.
    const std::vector<VppOutput> outputs{
        VppOutput(0, 0, 32, 32, RGBP),   VppOutput(0, 20, 32, 32, RGBP),  VppOutput(0, 0, 24, 20, RGBP),
        VppOutput(7, 3, 24, 20, RGBP),   VppOutput(0, 0, 24, 20, RGBP),   VppOutput(100, 200, 24, 20, RGBP),
        VppOutput(0, 0, 40, 24, RGB4),   VppOutput(5, 30, 40, 24, RGB4),  VppOutput(0, 0, 17, 9, BGR4),
        VppOutput(300, 1, 17, 9, BGR4),  VppOutput(0, 0, 7, 5, RGBP),     VppOutput(16377, 16379, 7, 5, RGBP),
        VppOutput(0, 0, 9, 3, RGB4),     VppOutput(16375, 16381, 9, 3, RGB4),
    };
    auto decodeRoutine = routine(ROUTINE_TYPE_CPU_DECODE);
    std::vector<DecOutput> decOuts{DecOutput(176, 144, YUV420P)};
    auto decode = std::make_shared<PDecExecuteParam>(true, 2, clip, noHook, decodeRoutine, false, false);
    auto vppRoutine = routine(ROUTINE_TYPE_CPU_VPP);
    std::vector<std::shared_ptr<Routine>> vppRoutines{vppRoutine};
    std::vector<VppOutput> vppOuts = outputs;
    auto vpp = std::make_shared<PVppExecuteParam>(true, 3, vppOuts, noHook, vppRoutines);
    link(*decode, *vpp);
    std::mutex mutex;
    std::vector<BufferMap> frames;
    vpp->registerOutputCB([&](int, int, BufferMap map) {
        std::lock_guard<std::mutex> lock(mutex);
        if (map.count("3-eos") == 0) frames.push_back(std::move(map));
    });
    sorv_test::LogCapture log;
    Pipeline p(5);
    p.add("decode", decode, decodeRoutine, std::make_shared<PDecProgramParam>(decOuts, clip, 0));
    p.add("vpp", vpp, vppRoutine, std::make_shared<VppProgramParam>(vppOuts, 0, false, false, 0));
    for (int status : p.runAll()) EXPECT_GE(status, ROUTINE_STATUS_OK) << log.text();
    ASSERT_EQ(frames.size(), 5u) << log.text();
    for (size_t f = 0; f < frames.size(); ++f) {
        for (size_t i = 0; i + 1 < outputs.size(); i += 2) {
            SCOPED_TRACE("frame " + std::to_string(f) + ", output " + std::to_string(i + 1));
            const auto top = frames[f].find("3-output" + std::to_string(i));
            const auto placed = frames[f].find("3-output" + std::to_string(i + 1));
            ASSERT_NE(top, frames[f].end());
            ASSERT_NE(placed, frames[f].end()) << log.text();
            ASSERT_TRUE(top->second && placed->second);
            ASSERT_EQ(placed->second->m_len, top->second->m_len);
            EXPECT_EQ(std::memcmp(placed->second->m_buf, top->second->m_buf, static_cast<size_t>(top->second->m_len)),
                      0);
        }
    }
    EXPECT_FALSE(log.contains("does not fit")) << log.text();
}
