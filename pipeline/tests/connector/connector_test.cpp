// Connector: frame merging and completion, end of stream, send with prefixes
// and callbacks, failed frames, neighbour lists and detachment on destruction.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Connector.h"
#include "log_capture.h"
#include "sorv_log.h"

using sorv::BufferMap;
using sorv::Connector;
using sorv::ExecuteBuffer;

namespace {

ExecuteBuffer::Ptr buf(int len) { return sorv::makeOwnedCopy(nullptr, len); }

BufferMap mapOf(std::initializer_list<std::string> names) {
    BufferMap m;
    int len = 1;
    for (const auto& n : names) m[n] = buf(len++);
    return m;
}

std::vector<std::string> keys(const BufferMap& m) {
    std::vector<std::string> k;
    for (const auto& e : m) k.push_back(e.first);
    return k;
}

}  // namespace

TEST(Connector, FrameCompletesWhenEveryInputHasArrived) {
    // Without inputs a frame is complete at its first push.
    {
        Connector c(1, sorv::EP_TYPE_DECODE);
        BufferMap in = mapOf({"a"});
        c.push(0, in);
        BufferMap out;
        EXPECT_TRUE(c.pop(0, out));
        EXPECT_EQ(keys(out), std::vector<std::string>{"a"});
        EXPECT_TRUE(c.m_mapFrameBuffers.empty());
        EXPECT_TRUE(c.m_mapArrivals.empty());
    }
    // Two inputs: the second arrival completes the frame, whichever input
    // made it (one input pushing twice also counts); a name pushed twice
    // keeps the first buffer.
    Connector a(1, sorv::EP_TYPE_DECODE), b(2, sorv::EP_TYPE_DECODE);
    for (bool sameInput : {false, true}) {
        Connector c(3, sorv::EP_TYPE_VPP);
        c.addInput(&a);
        c.addInput(&b);
        BufferMap first = mapOf({"1-x", "1-shared"});
        BufferMap second = mapOf({"2-y", "1-shared"});
        c.push(7, first);
        c.stop();  // an incomplete frame is refused at once after stop ...
        BufferMap out;
        EXPECT_FALSE(c.pop(7, out));
        EXPECT_EQ(c.m_mapArrivals.at(7), 1);  // ... and keeps its entries
        c.push(7, sameInput ? first : second);
        ASSERT_TRUE(c.pop(7, out)) << "complete frame is handed out after stop";
        EXPECT_EQ(out.at("1-shared"), first.at("1-shared"));
        EXPECT_EQ(out.size(), sameInput ? 2u : 3u);
    }
}

TEST(Connector, PopKeepsNamesTheCallerAlreadyHolds) {
    Connector c(1, sorv::EP_TYPE_DECODE);
    BufferMap in = mapOf({"k", "other"});
    c.push(4, in);
    BufferMap out;
    auto mine = buf(9);
    out["k"] = mine;
    ASSERT_TRUE(c.pop(4, out));
    EXPECT_EQ(out.at("k"), mine);
    EXPECT_EQ(out.at("other"), in.at("other"));
}

TEST(Connector, EndOfStreamIsTheEosKeyAfterTagPrefixes) {
    struct Case {
        const char* name;
        bool eos;
    } cases[] = {
        {"eos", true},        {"2-eos", true},     {"2-1-eos", true}, {"-1-eos", true},
        {"2-videos", false},  {"videos", false},   {"3-eos2", false}, {"2-eos-1", false},
        {"2-neos", false},    {"x-eos", false},    {"2--eos", false}, {"eoss", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Connector c(5, sorv::EP_TYPE_INFER);
        BufferMap in;
        in[tc.name] = nullptr;
        in["2-output"] = buf(3);
        c.push(25, in);
        BufferMap out;
        EXPECT_EQ(c.pop(25, out), !tc.eos);
        // Either way the frame has left the cache.
        EXPECT_TRUE(c.m_mapFrameBuffers.empty());
        EXPECT_TRUE(c.m_mapArrivals.empty());
        if (tc.eos) EXPECT_TRUE(out.empty());
    }
}

// A stage whose run stops before its stream ends: the end of the stream
// follows the highest frame it sent, once; a stream that has ended already,
// or a stage that never sent (outside graph mode), gets none.
TEST(Connector, EndStreamSendsEosAfterTheHighestFrameSentOnce) {
    Connector c(4, sorv::EP_TYPE_VPP);
    std::vector<std::pair<int, std::vector<std::string>>> seen;
    c.registerOutputCB([&](int, int frame, BufferMap m) { seen.emplace_back(frame, keys(m)); });
    c.endStream();
    EXPECT_TRUE(seen.empty());
    for (int f : {1, 0, 2}) {
        BufferMap m = mapOf({"out"});
        c.send(f, m);
    }
    c.endStream();
    c.endStream();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen.back(), (std::pair<int, std::vector<std::string>>{3, {"4-eos"}}));

    Connector ended(5, sorv::EP_TYPE_DECODE);
    int sends = 0;
    ended.registerOutputCB([&](int, int, BufferMap) { ++sends; });
    BufferMap frame = mapOf({"out"}), eos{{"eos", nullptr}};
    ended.send(0, frame);
    ended.send(1, eos);
    ended.endStream();
    EXPECT_EQ(sends, 2);
}

TEST(Connector, SendPrefixesNamesAndFeedsOutputsThenCallbacks) {
    sorv_test::LogCapture log;
    Connector src(12, sorv::EP_TYPE_DECODE), first(3, sorv::EP_TYPE_VPP), second(4, sorv::EP_TYPE_INFER);
    src.addOutput(&first);
    src.addOutput(&second);
    first.addInput(&src);
    second.addInput(&src);

    std::vector<std::string> events;
    src.registerOutputCB([&](int tag, int frame, BufferMap m) {
        events.push_back("cb " + std::to_string(tag) + " " + std::to_string(frame) + " " + keys(m).at(0));
        // Callbacks run without the callback lock held.
        src.registerOutputCB([](int, int, BufferMap) {});
    });

    BufferMap map = mapOf({"output0"});
    auto shared = map.at("output0");
    src.send(5, map);
    EXPECT_EQ(keys(map), std::vector<std::string>{"output0"}) << "caller's map unchanged";
    EXPECT_EQ(events, std::vector<std::string>{"cb 12 5 12-output0"});

    for (Connector* c : {&first, &second}) {
        BufferMap out;
        ASSERT_TRUE(c->pop(5, out));
        EXPECT_EQ(keys(out), std::vector<std::string>{"12-output0"});
        EXPECT_EQ(out.at("12-output0"), shared) << "buffers are shared, never copied";
    }
    auto lines = log.lines();
    std::vector<std::string> con;
    for (const auto& l : lines)
        if (l.find("[CON] FN: 5 (12 ->") != std::string::npos) con.push_back(l);
    EXPECT_EQ(con, (std::vector<std::string>{"[sorv][info][CON] FN: 5 (12 -> 3)",
                                             "[sorv][info][CON] FN: 5 (12 -> 4)"}));

    src.removeOutputCB();
    events.clear();
    src.send(6, map);
    EXPECT_TRUE(events.empty());
}

TEST(Connector, FramesOfImagesFailOneByOneAndGoOnAsFailed) {
    sorv_test::LogCapture log;
    Connector input(1, sorv::EP_TYPE_IMAGE_INPUT), stage(3, sorv::EP_TYPE_VPP), next(4, sorv::EP_TYPE_INFER);
    Connector decoder(2, sorv::EP_TYPE_DECODE), mixed(5, sorv::EP_TYPE_GENERIC);
    input.addOutput(&stage);
    stage.addInput(&input);
    stage.addOutput(&next);
    next.addInput(&stage);
    for (Connector* c : {&next, &decoder}) {
        c->addOutput(&mixed);
        mixed.addInput(c);
    }
    EXPECT_TRUE(stage.fedByImagesOnly());
    EXPECT_TRUE(next.fedByImagesOnly());
    EXPECT_FALSE(mixed.fedByImagesOnly()) << "a decoder feeds it too";
    EXPECT_FALSE(input.fedByImagesOnly()) << "no input at all";

    BufferMap failed = sorv::failedFrame("no picture in frame 0");
    input.send(0, failed);
    BufferMap good = mapOf({"dec_output_2x2"});
    input.send(1, good);
    EXPECT_TRUE(stage.passOnFailedFrame(0));
    EXPECT_FALSE(stage.passOnFailedFrame(1)) << "a good frame stays for the stage";
    BufferMap out;
    ASSERT_TRUE(stage.pop(1, out));

    // An error logged while the stage works on frame 1 is that frame's, not
    // the run's: what the stage sends for it goes on as failed.
    sorv::ErrorRecord run;
    {
        sorv::ErrorRecord::Scope runScope(&run);
        sorv::FrameFailure failure;
        sorv::FrameFailure::Scope frameScope(&failure);
        SORV_LOG_ERROR("stage 3 refuses frame %d\n", 1);
        stage.send(1, out);
    }
    EXPECT_EQ(run.first(), "");
    const char* reasons[] = {"no picture in frame 0", "stage 3 refuses frame 1"};
    for (int frame : {0, 1}) {
        BufferMap got;
        ASSERT_TRUE(next.pop(frame, got));
        std::string reason;
        EXPECT_TRUE(sorv::frameFailure(got, reason)) << frame;
        EXPECT_EQ(reason, reasons[frame]);
        EXPECT_EQ(got.size(), 1u) << "a failed frame carries nothing else";
    }
}

TEST(Connector, NeighbourListsAndNullNeighbours) {
    sorv_test::LogCapture log;
    Connector a(1, sorv::EP_TYPE_DECODE), b(2, sorv::EP_TYPE_VPP);
    a.addOutput(nullptr);
    a.removeOutput(nullptr);
    a.addInput(nullptr);
    a.removeInput(nullptr);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[sorv][error]output is nullptr", "[sorv][error]output is nullptr",
                                                      "[sorv][error]Input is nullptr", "[sorv][error]Input is nullptr"}));
    EXPECT_FALSE(a.hasOutput());
    EXPECT_TRUE(a.m_vInputs.empty());

    // A connector added twice is removed once per call, first entry first.
    a.addOutput(&b);
    a.addOutput(&b);
    a.removeOutput(&b);
    EXPECT_EQ(a.m_vOutputs.size(), 1u);

    // removeSelfFromInput drops b from its inputs' outputs only.
    b.addInput(&a);
    b.removeSelfFromInput();
    EXPECT_FALSE(a.hasOutput());
    EXPECT_EQ(b.m_vInputs.size(), 1u);
}

TEST(Connector, DestructionDetachesFromNeighboursBothWays) {
    Connector src(1, sorv::EP_TYPE_DEMUX), sink(3, sorv::EP_TYPE_ENCODE);
    {
        Connector mid(2, sorv::EP_TYPE_DECODE);
        src.addOutput(&mid);
        mid.addInput(&src);
        mid.addOutput(&sink);
        sink.addInput(&mid);
        BufferMap pending = mapOf({"held"});
        mid.push(0, pending);  // never popped: released with the connector
    }
    EXPECT_TRUE(src.m_vOutputs.empty());
    EXPECT_TRUE(sink.m_vInputs.empty());
    // The source can still send; with the sink's input gone, a push there
    // completes at once.
    BufferMap m = mapOf({"x"});
    src.send(0, m);
    sink.push(1, m);
    BufferMap out;
    EXPECT_TRUE(sink.pop(1, out));
}
