// train_ lines: names, current values and ranges registered with a real
// optimizer, and the setters that write the optimizer's values back.
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include "config_test_util.h"

using cfgtest::err;
using cfgtest::V;
using sorv::ConfigParser;
using ParamMap = std::map<std::string, std::string>;

namespace {

// Line numbers matter: they are part of the parameter names.
const char* const kTrainText =
    "[Inference]\n"                   // 1
    "batch=2\n"                       // 2
    "cpu_scalescore=1.5\n"            // 3
    "train_cpu_scalescore=0.5:2.5\n"  // 4
    "[Decode]\n"                      // 5
    "nreq=3\n"                        // 6
    "train_nreq=2:6\n"                // 7
    "[System]\n"                      // 8
    "train_thread=2:4\n"              // 9  before any thread line: tunes the default
    "[Inference]\n"                   // 10
    "batch=4\n"                       // 11
    "train_batch=1:8\n"               // 12
    "batch=6\n"                       // 13 not tuned
    "[Vpp]\n"                         // 14
    "cache=5\n"                       // 15
    "train_cache=2:10\n"              // 16
    "[Generic]\n"                     // 17
    "thread=2\n"                      // 18
    "train_thread=1:4\n"              // 19
    "[Encode]\n"                      // 20
    "nreq=2\n"                        // 21
    "train_nreq=0\n"                  // 22 no ':': minimum 0, maximum 0
    "[System]\n"                      // 23
    "thread=8\n"                      // 24
    // The keys that make the stages whose values the lines above tune.
    "[Inference]\nmodel=a.onnx\nmodel=b.onnx\n[Decode]\nurl=a.mp4\n[Vpp]\nmode=1\n[Generic]\ntag=7\n"
    "[Encode]\nurl=out.mp4\n";

const ParamMap kRegistered = {
    {"Inference-cpu_scalescore-4-1", "1.500000"}, {"Decode-nreq-7", "3"}, {"System-thread-9", "-1"},
    {"Inference-batch-12-2", "4"},                {"Vpp-cache-16-1", "5"}, {"Generic-thread-19-1", "2"},
    {"Encode-nreq-22", "2"},
};

// Bundles a text with the optimizer it registers into; the members rely on declaration order.
struct Trained {
    // Declared before opt because the optimizer's target function keeps a reference to it, so it
    // must be initialized first and live as long as the optimizer.
    double target = 1.0;
    std::shared_ptr<sorv::ParamOptimizerIF> opt = cfgtest::makeOptimizer(target);
    // Declared after opt, so it is destroyed before the optimizer it is given.
    ConfigParser parser{std::string(kTrainText)};

    bool load() {
        // Attaches the optimizer through the load hook; other tests set m_wpOptimizer before load
        // and pass no hook, and both ways register.
        return parser.load([this] { parser.m_wpOptimizer = opt; });
    }
    // Reads the optimizer's registered names with their current values, keyed by name.
    ParamMap current() {
        ParamMap m;
        opt->getCurrentParam(m);
        return m;
    }
};

TEST(TrainParams, NamesAndCurrentValues) {
    Trained t;
    ASSERT_TRUE(t.opt);
    ASSERT_TRUE(t.load());
    EXPECT_EQ(t.current(), kRegistered);
    EXPECT_EQ(t.parser.m_iThread, 8);
    // A second pass after reset registers the same names again.
    t.parser.reset();
    // No hook this time; the count only checks that the seven names of the first load are what the
    // optimizer reports.
    ASSERT_TRUE(t.parser.load(nullptr));
    EXPECT_EQ(t.current().size(), kRegistered.size());
}

TEST(TrainParams, SettersWriteTheDesignatedElement) {
    Trained t;
    ASSERT_TRUE(t.load());
    // LOG_MASK_ALL so the setters' info lines are captured, not only errors.
    sorv_test::LogCapture log(sorv::LOG_MASK_ALL);
    // One optimizer step: it picks a candidate in each range, and the checks below show each
    // choice in the parser's stores and in the log.
    t.opt->update();
    const ParamMap now = t.current();
    const sorv::Parser& p = t.parser;

    const int batch = std::stoi(now.at("Inference-batch-12-2"));
    EXPECT_EQ(p.m_vInferBatch, (V<int>{2, batch, 6}));
    EXPECT_GE(batch, 1);
    EXPECT_LE(batch, 8);
    // The info line ends with a newline, so the match pins the whole number: "to 5\n" cannot be
    // found inside "to 50\n".
    EXPECT_TRUE(log.contains("[sorv][info]Update parameter Inference-batch-12-2 to " + std::to_string(batch) + "\n"))
        << log.text();

    const double score = p.m_vInferCpuScaleScore.at(0);
    // The optimizer reports values as std::to_string text, so converting the stored double the
    // same way checks that both agree to six decimals.
    EXPECT_EQ(std::to_string(score), now.at("Inference-cpu_scalescore-4-1"));
    EXPECT_GE(score, 0.5);
    EXPECT_LE(score, 2.5);
    EXPECT_TRUE(log.contains("[sorv][info]Update parameter Inference-cpu_scalescore-4-1 to " + std::to_string(score)));

    EXPECT_EQ(std::to_string(p.m_iThread), now.at("System-thread-9"));
    EXPECT_EQ(std::to_string(p.m_vDecNReq.at(0)), now.at("Decode-nreq-7"));
    EXPECT_EQ(std::to_string(p.m_vVppCache.at(0)), now.at("Vpp-cache-16-1"));
    EXPECT_EQ(std::to_string(p.m_vGenericThread.at(0)), now.at("Generic-thread-19-1"));
    // Encode-nreq-22 came from train_nreq=0, the range 0:0, and is checked the same way as the
    // others.
    EXPECT_EQ(std::to_string(p.m_vEncNReq.at(0)), now.at("Encode-nreq-22"));
}

// The tunable keys the text above leaves out: each registers its value under
// its name, and the optimizer's choice lands in the value it tunes.
TEST(TrainParams, DeviceAndThreadKeysTuneTheirValues) {
    // One model line and one mode line make one Inference and one Vpp stage, so each tuned list
    // value is element 1 and a stage reads it.
    const std::string text =
        "[System]\n"                             // 1
        "cpu_throughput_streams=2\n"             // 2
        "train_cpu_throughput_streams=1:4\n"     // 3
        "cpu_threads_per_stream=1\n"             // 4
        "train_cpu_threads_per_stream=1:3\n"     // 5
        "[Inference]\n"                          // 6
        "model=a.onnx\n"                         // 7
        "gpu_scalescore=1.0\n"                   // 8
        "train_gpu_scalescore=0.5:2\n"           // 9
        "vpu_scalescore=1.5\n"                   // 10
        "train_vpu_scalescore=1:3\n"             // 11
        "cpu_throughput_streams=3\n"             // 12
        "train_cpu_throughput_streams=1:6\n"     // 13
        "group=2\n"                              // 14
        "train_group=1:8\n"                      // 15
        "thread=1\n"                             // 16
        "train_thread=1:4\n"                     // 17
        "[Vpp]\n"                                // 18
        "mode=1\n"                               // 19
        "thread=2\n"                             // 20
        "train_thread=1:5\n";                    // 21
    using P = sorv::Parser;
    // Per key: its registered name, the text of its value at load, and a reader that turns the
    // parser's store into the optimizer's text form.
    const struct {
        const char* name;
        std::string registered;  // the value when loaded
        std::function<std::string(const P&)> value;
    } keys[] = {
        {"System-cpu_throughput_streams-3", "2", [](const P& p) { return std::to_string(p.m_iCpuThroughputStreams); }},
        {"System-cpu_threads_per_stream-5", "1", [](const P& p) { return std::to_string(p.m_iCpuThreadsPerStream); }},
        {"Inference-gpu_scalescore-9-1", "1.000000",
         [](const P& p) { return std::to_string(p.m_vInferGpuScaleScore.at(0)); }},
        {"Inference-vpu_scalescore-11-1", "1.500000",
         [](const P& p) { return std::to_string(p.m_vInferVpuScaleScore.at(0)); }},
        {"Inference-cpu_throughput_streams-13-1", "3",
         [](const P& p) { return std::to_string(p.m_vInferCpuThroughputStreams.at(0)); }},
        {"Inference-group-15-1", "2", [](const P& p) { return std::to_string(p.m_vInferGroup.at(0)); }},
        {"Inference-thread-17-1", "1", [](const P& p) { return std::to_string(p.m_vInferThread.at(0)); }},
        {"Vpp-thread-21-1", "2", [](const P& p) { return std::to_string(p.m_vVppThread.at(0)); }},
    };
    double target = 1.0;
    auto opt = cfgtest::makeOptimizer(target);
    ASSERT_TRUE(opt);
    ConfigParser parser{text};
    ASSERT_TRUE(parser.load([&] { parser.m_wpOptimizer = opt; }));
    ParamMap registered;
    opt->getCurrentParam(registered);
    // Exactly these eight lines register; nothing else in the text adds a name.
    EXPECT_EQ(registered.size(), std::size(keys));
    for (const auto& k : keys) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(registered.count(k.name), 1u);
        EXPECT_EQ(registered.at(k.name), k.registered);
    }
    // Candidates until every value has moved at least once; each time the
    // store holds what the optimizer chose.
    std::set<std::string> moved;
    // At most 20 candidates; the loop stops early once all eight values have left their loaded
    // text.
    for (int round = 0; round < 20 && moved.size() < std::size(keys); ++round) {
        opt->update();
        ParamMap now;
        opt->getCurrentParam(now);
        for (const auto& k : keys) {
            SCOPED_TRACE(k.name);
            // After every update each store equals the optimizer's current value, not only after
            // the first candidate.
            EXPECT_EQ(k.value(parser), now.at(k.name));
            // A value counts as moved when its text differs from the loaded one, e.g.
            // System-cpu_throughput_streams leaving 2 for another value in 1:4.
            if (now.at(k.name) != k.registered) moved.insert(k.name);
        }
    }
    // Fails if some value kept its loaded text through all 20 rounds.
    EXPECT_EQ(moved.size(), std::size(keys));
}

TEST(TrainParams, SetterAfterResetTouchesNothingOutsideItsList) {
    Trained t;
    ASSERT_TRUE(t.load());
    // The optimizer still holds the setters registered by the first load, while the lists they
    // point into are empty.
    t.parser.reset();  // every list is empty now
    sorv_test::LogCapture log(sorv::LOG_MASK_ALL);
    // The batch setter finds no second element in the empty m_vInferBatch, so it logs the error
    // below and writes nothing.
    t.opt->update();
    EXPECT_TRUE(log.contains("[sorv][error]Parameter Inference-batch-12-2 no longer designates a configuration value"))
        << log.text();
    // The setter does not append to reach its element; the list stays empty.
    EXPECT_TRUE(t.parser.m_vInferBatch.empty());
    // The [System] entry always exists and is still written.
    EXPECT_EQ(std::to_string(t.parser.m_iThread), t.current().at("System-thread-9"));
}

// Each failing text leaves the optimizer with no entries, whether the refusal comes from the
// train_ line itself or from the stage count.
TEST(TrainParams, LinesThatRegisterNothing) {
    double target = 1.0;
    // One optimizer serves every case, so an empty map after each case also shows that no case
    // leaves entries for the next.
    auto opt = cfgtest::makeOptimizer(target);
    ASSERT_TRUE(opt);
    struct Case {
        std::string text;
        bool ok;
        std::string log;
    };
    // The stage counts these messages quote come from the whole text; EarlierSectionElementIsTuned
    // loads with its model line after the train_ lines. Example: in [Decode], two thread values
    // against one url line give value 2 and 1 stage, so the refusal.
    const std::vector<Case> cases = {
        // A value-less train_ line fails the load and drops earlier registrations.
        {"[Inference]\nbatch=1\ntrain_batch=1:4\nnreq=1\ntrain_nreq=\n", false,
         err("Invalid Inference train_nreq! Line 5 of the configuration text, \"train_nreq=\": it gives no value; "
             "[Inference] train_nreq takes a range <minimum>:<maximum> of values of [Inference] nreq (an integer of "
             "at least 0), the minimum not above the maximum")},
        {"[System]\ntrain_nreq\n", false,
         err("Invalid System train_nreq! Line 2 of the configuration text, \"train_nreq\": it gives no value; "
             "[System] train_nreq takes a range <minimum>:<maximum> of values of [System] nreq (an integer of at "
             "least 0), the minimum not above the maximum")},
        {"[Vpp]\nnreq=1\ntrain_nreq=\n", false,
         err("Invalid Vpp train_nreq! Line 3 of the configuration text, \"train_nreq=\": it gives no value; [Vpp] "
             "train_nreq takes a range <minimum>:<maximum> of values of [Vpp] nreq (an integer of at least 0), the "
             "minimum not above the maximum")},
        // No element to tune yet: refused with the key's message.
        {"[Inference]\ntrain_batch=1:8\n", false,
         err("Invalid Inference train_batch! Line 2 of the configuration text, \"train_batch=1:8\": no [Inference] "
             "batch line comes before it: a train_ line tunes the value of the last such line")},
        {"[Decode]\ntrain_cache=1:8\n", false,
         err("Invalid Decode train_cache! Line 2 of the configuration text, \"train_cache=1:8\": no [Decode] cache "
             "line comes before it: a train_ line tunes the value of the last such line")},
        {"[Encode]\ntrain_thread=1:8\n", false,
         err("Invalid Encode train_thread! Line 2 of the configuration text, \"train_thread=1:8\": no [Encode] "
             "thread line comes before it: a train_ line tunes the value of the last such line")},
        {"[Generic]\ntrain_thread=1:8\n", false,
         err("Invalid Generic train_thread! Line 2 of the configuration text, \"train_thread=1:8\": no [Generic] "
             "thread line comes before it: a train_ line tunes the value of the last such line")},
        // A value no stage reads: its section kind makes fewer stages than
        // the value's place, so tuning it would measure nothing.
        {"[Encode]\nthread=2\ntrain_thread=1:4\n", false,
         err("Invalid Encode train_thread! Line 3 of the configuration text, \"train_thread=1:4\": no stage reads "
             "the value it tunes: it is [Encode] thread value 1, and the configuration makes 0 [Encode] stage(s), one "
             "per url line")},
        {"[Inference]\nmodel=a.onnx\nbatch=1\n[Inference]\nbatch=2\ntrain_batch=1:8\n", false,
         err("Invalid Inference train_batch! Line 6 of the configuration text, \"train_batch=1:8\": no stage reads "
             "the value it tunes: it is [Inference] batch value 2, and the configuration makes 1 [Inference] "
             "stage(s), one per model line")},
        {"[Decode]\nurl=a.mp4\nthread=1\nthread=2\ntrain_thread=1:4\n", false,
         err("Invalid Decode train_thread! Line 5 of the configuration text, \"train_thread=1:4\": no stage reads "
             "the value it tunes: it is [Decode] thread value 2, and the configuration makes 1 [Decode] stage(s), one "
             "per url line")},
        {"[Vpp]\ncache=1\ntrain_cache=1:4\n", false,
         err("Invalid Vpp train_cache! Line 3 of the configuration text, \"train_cache=1:4\": no stage reads the "
             "value it tunes: it is [Vpp] cache value 1, and the configuration makes 0 [Vpp] stage(s), one per mode "
             "line")},
        {"[Generic]\nthread=1\ntrain_thread=1:4\n", false,
         err("Invalid Generic train_thread! Line 3 of the configuration text, \"train_thread=1:4\": no stage reads "
             "the value it tunes: it is [Generic] thread value 1, and the configuration makes 0 [Generic] stage(s), "
             "one per tag line")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ConfigParser p{c.text};
        p.m_wpOptimizer = opt;
        sorv_test::LogCapture log(sorv::LOG_MASK_ERROR);
        EXPECT_EQ(p.load(nullptr), c.ok);
        // Exactly one error line per case, the refusal quoted, and nothing else.
        EXPECT_EQ(log.lines(), V<std::string>{c.log});
        ParamMap m;
        opt->getCurrentParam(m);
        EXPECT_TRUE(m.empty());
    }
    // Without an optimizer a text full of train_ lines loads and registers nothing.
    ConfigParser p{std::string(kTrainText)};
    // No m_wpOptimizer is set, so the train_ lines have nowhere to register, and the text still
    // loads.
    EXPECT_TRUE(p.load(nullptr));
}

// The optimizer writes values between the two bounds into the plain key, so
// each bound must be a value that key accepts, in order: a range the plain
// key's rule refuses, or a reversed one, fails the load at the train_ line,
// and the message names that line.
TEST(TrainParams, RangesThePlainKeyRefusesFailAtTheTrainLine) {
    double target = 1.0;
    auto opt = cfgtest::makeOptimizer(target);
    ASSERT_TRUE(opt);
    // Appended to every message in this test: it tells how a range reads, with and without ':'.
    const std::string reversed = " (the range is <minimum>:<maximum>; without ':' the maximum is 0)";
    struct Case {
        std::string text;
        V<std::string> log;
    };
    // A bound that is not a number reads as 0: "1:x" gives maximum 0, refused because batch takes
    // at least 1. Without ':' the maximum is 0, so train_nreq=4 is the reversed range 4:0.
    const std::vector<Case> cases = {
        {"[Inference]\nbatch=2\ntrain_batch=0:0\n",
         {err("Invalid Inference train_batch! Line 3 of the configuration text, \"train_batch=0:0\": the minimum 0 is "
              "not a value of [Inference] batch, which takes an integer of at least 1" + reversed)}},
        {"[Inference]\nbatch=2\ntrain_batch=1:x\n",
         {err("Invalid Inference train_batch! Line 3 of the configuration text, \"train_batch=1:x\": the maximum 0 is "
              "not a value of [Inference] batch, which takes an integer of at least 1" + reversed)}},
        {"[Inference]\nbatch=2\ntrain_batch=8:1\n",
         {err("Invalid Inference train_batch! Line 3 of the configuration text, \"train_batch=8:1\": the minimum 8 is "
              "above the maximum 1" + reversed)}},
        {"[Encode]\nnreq=2\ntrain_nreq=4\n",
         {err("Invalid Encode train_nreq! Line 3 of the configuration text, \"train_nreq=4\": the minimum 4 is above "
              "the maximum 0" + reversed)}},
        {"[System]\ntrain_thread=-3:2\n",
         {err("Invalid System train_thread! Line 2 of the configuration text, \"train_thread=-3:2\": the minimum -3 "
              "is not a value of [System] thread, which takes an integer of at least 0" + reversed)}},
        {"[Inference]\ncpu_scalescore=1\ntrain_cpu_scalescore=0.5:nan\n",
         {err("Invalid Inference train_cpu_scalescore! Line 3 of the configuration text, "
              "\"train_cpu_scalescore=0.5:nan\": the maximum nan is not a value of [Inference] cpu_scalescore, which "
              "takes a finite number of at least 0" + reversed)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ConfigParser p{c.text};
        p.m_wpOptimizer = opt;
        sorv_test::LogCapture log(sorv::LOG_MASK_ERROR);
        // Every case fails at its train_ line, and no registration remains afterwards.
        EXPECT_FALSE(p.load(nullptr));
        EXPECT_EQ(log.lines(), c.log);
        ParamMap m;
        opt->getCurrentParam(m);
        EXPECT_TRUE(m.empty());
    }
    // The bounds themselves are accepted; the store keeps the file's value.
    ConfigParser p{std::string("[Inference]\nmodel=a.onnx\nbatch=2\ntrain_batch=1:1\n")};
    p.m_wpOptimizer = opt;
    ASSERT_TRUE(p.load(nullptr));
    // 1:1 is accepted though the file's 2 lies outside it; registering leaves the stored value as
    // read.
    EXPECT_EQ(p.m_vInferBatch, V<int>{2});
}

// Text lines: 2 batch=2, 4 train_batch, 5 batch=7, 7 multi_scalescore, 8 train_cpu_scalescore, 9
// model.
TEST(TrainParams, EarlierSectionElementIsTuned) {
    double target = 1.0;
    auto opt = cfgtest::makeOptimizer(target);
    ConfigParser p{std::string("[Inference]\nbatch=2\n[Inference]\ntrain_batch=1:4\nbatch=7\n"
                               "[Inference]\nmulti_scalescore=x\ntrain_cpu_scalescore=1:3\nmodel=a.onnx\n")};
    p.m_wpOptimizer = opt;
    ASSERT_TRUE(p.load(nullptr));
    ParamMap m;
    // Two names only, each holding its value at load.
    opt->getCurrentParam(m);
    // train_cpu_scalescore after multi_scalescore tunes the 1.0 it appended.
    EXPECT_EQ(m, (ParamMap{{"Inference-batch-4-1", "2"}, {"Inference-cpu_scalescore-8-1", "1.000000"}}));
}

}  // namespace
