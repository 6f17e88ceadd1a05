// The reader's frame: lines, headers, comments, end-of-text steps, errors,
// sources and reset.
#include <filesystem>
#include <fstream>
#include <memory>

#include "config_test_util.h"
#include "fixtures.h"
#include "store_snapshot.h"

using cfgtest::err;
using cfgtest::snapshot;
using cfgtest::V;
using sorv::ConfigParser;
using sorv::Parser;

namespace {

// A configuration touching every section and entry kind but [ImageInput],
// which a pipeline of two streams cannot have.
const char* const kFullText =
    "# pipeline\n"
    "[System]\n"
    "density=2\n"
    "time=100\n"
    "iter_num=3\n"
    "thread_group=g1\n"
    "cpu_affinity=1100\n"
    "freq_max=0.8\n"
    "multi_device_inference=HDDL(100),CPU(1)\n"
    "cpu_throughput_streams=2\n"
    "output_pts=true\n"
    "optimizer_cfg=opt.cfg\n"
    "outputtag=7\n"
    "[Demux]\n"
    "url=in.mp4\n"
    "tag=1\n"
    "[Decode]\n"
    "url=in.h264\n"
    "out=(640,360,1)\n"
    "thread_group=g1\n"
    "tag=2\n"
    "[Vpp]\n"
    "mode=1\n"
    "out=(0,0,320,180,2)\n"
    "tag=3\n"
    "[Inference]\n"
    "model=a.xml\n"
    "weight=a.bin\n"
    "cpu_scalescore=1.5\n"
    "batch=4\n"
    "get_object=g.py:f:p\n"
    "[Inference]\n"
    "model=b.xml\n"
    "multi_scalescore=1\n"
    "[Generic]\n"
    "tag=4\n"
    "output_network_info=true\n"
    "[Encode]\n"
    "url=out.h264\n"
    "encType=1\n"
    "lowPower=1\n";

std::string withCrlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

TEST(ConfigReader, CrlfReadsLikeLf) {
    ConfigParser lf{std::string(kFullText)};
    ConfigParser crlf{withCrlf(kFullText)};
    ASSERT_TRUE(lf.load(nullptr));
    ASSERT_TRUE(crlf.load(nullptr));
    EXPECT_EQ(snapshot(crlf), snapshot(lf));
    EXPECT_EQ(lf.m_vInferModel, (V<std::string>{"a.xml", "b.xml"}));
    // A line holding only "\r" is blank, and the last line needs no line end.
    cfgtest::runCases({{"[System]\r\n\r\ndensity=3", true, "", [](const Parser& p) { EXPECT_EQ(p.m_iDensity, 3); }}});
}

TEST(ConfigReader, LineLengthLimit) {
    const std::string value511 = std::string(505, 'x');  // "graph=" + 505 = 511 characters
    const std::string value512 = value511 + "y";
    cfgtest::runCases({
        {"[System]\ngraph=" + value511 + "\ndensity=3\n", true, "",
         [&](const Parser& p) {
             EXPECT_EQ(p.m_strGraph, value511);
             EXPECT_EQ(p.m_iDensity, 3);
         }},
        // A final '\r' counts toward the limit; the line before it stays read.
        {"[System]\ndensity=3\ngraph=" + value511 + "\r\ntime=1\n", false,
         err("Line 3 of the configuration text is longer than 511 characters"),
         [](const Parser& p) {
             EXPECT_EQ(p.m_iDensity, 3);
             EXPECT_EQ(p.m_iTime, 500);
         }},
        {"[System]\ngraph=" + value512 + "\ndensity=3\n", false,
         err("Line 2 of the configuration text is longer than 511 characters"),
         [](const Parser& p) {
             EXPECT_EQ(p.m_strGraph, "");
             EXPECT_EQ(p.m_iDensity, 1);
         }},
        // Also the last line of a text without a final line end.
        {"[System]\ngraph=" + value512, false, err("Line 2 of the configuration text is longer than 511 characters")},
    });
}

std::string unknownSection(const std::string& line, int lineNo) {
    return err("Unknown section " + line + " at line " + std::to_string(lineNo) +
               " of the configuration text; the sections are [Inference], [Demux], [Encode], [Decode], "
               "[ImageInput], [Vpp], [System] and [Generic]");
}

std::string misplacedHeader(const std::string& line, int lineNo, const char* before = "blanks") {
    return err("Line " + std::to_string(lineNo) + " of the configuration text, \"" + line + "\", has " + before +
               " before its section header: a header begins in the first column");
}

std::string beforeFirstHeader(const std::string& line, int lineNo) {
    return err("Line " + std::to_string(lineNo) + " of the configuration text, \"" + line +
               "\", comes before the first section header: every key belongs to a section ([Inference], [Demux], "
               "[Encode], [Decode], [ImageInput], [Vpp], [System] and [Generic]), and a comment begins with '#' in "
               "the first column");
}

const char kByteOrderMark[] = "\xEF\xBB\xBF";

TEST(ConfigReader, HeadersCommentsAndStrayLines) {
    cfgtest::runCases({
        // Before the first header only blank lines and comments stand: any
        // other line would be dropped, so it is refused.
        {"\n  \n\t\r\n# note\n[System]\ndensity=2\n", true, "", [](const Parser& p) { EXPECT_EQ(p.m_iDensity, 2); }},
        {"batch=-1\ndensity=-4\n[System]\ndensity=2\n", false, beforeFirstHeader("batch=-1", 1),
         [](const Parser& p) { EXPECT_EQ(p.m_iDensity, 1); }},
        {"# pipeline\n # indented note\n[System]\n", false, beforeFirstHeader(" # indented note", 2)},
        // A text saved with a UTF-8 byte-order mark reads as one without;
        // the mark is no header's part, so [System] was read as a stray line.
        {std::string(kByteOrderMark) + "[System]\ndensity=2\n", true, "",
         [](const Parser& p) { EXPECT_EQ(p.m_iDensity, 2); }},
        {std::string(kByteOrderMark) + "[System]\ndensity=0\n", false,
         err("Invalid System density!")},
        {std::string(kByteOrderMark) + "# pipeline\r\n[System]\r\ndensity=3\r\n", true, "",
         [](const Parser& p) { EXPECT_EQ(p.m_iDensity, 3); }},
        {std::string(kByteOrderMark) + "density=3\n", false, beforeFirstHeader("density=3", 1)},
        // A header after blanks would move its keys into the section before
        // it (or drop them before the first header): refused, wherever it
        // stands, also in [Generic], whose unknown lines pass unsaid. So is
        // one after a byte-order mark that does not begin the text.
        {" [System]\ndensity=0\n", false, misplacedHeader(" [System]", 1)},
        {"[Generic]\ntag=1\n\t[Vpp]\nmode=1\n", false, misplacedHeader("\t[Vpp]", 3),
         [](const Parser& p) { EXPECT_TRUE(p.m_vVppMode.empty()); }},
        {"[System]\n  [Foo]\n", false, misplacedHeader("  [Foo]", 2)},
        {"[System]\n" + std::string(kByteOrderMark) + "[Vpp]\n", false,
         misplacedHeader(std::string(kByteOrderMark) + "[Vpp]", 2, "a byte-order mark")},
        // Headers match by their beginning, case-sensitively.
        {"[Inference] extra\nbatch=2\n[Decode]\n", true, "",
         [](const Parser& p) {
             EXPECT_EQ(p.m_vvDecOutput.size(), 1u);
             EXPECT_EQ(p.m_vInferBatch, V<int>{2});
         }},
        // A bracketed line that opens no section is an error, wherever it
        // stands: its keys would land in the section before it (or nowhere).
        // "[Decode]" is compared whole: "[Decoder]" opens nothing.
        {"[System]\n[Decoder]\n", false, unknownSection("[Decoder]", 2),
         [](const Parser& p) { EXPECT_TRUE(p.m_vvDecOutput.empty()); }},
        {"[System]\n[inference]\n", false, unknownSection("[inference]", 2)},
        {"[System]\n[Vp]\ndensity=5\n", false, unknownSection("[Vp]", 2),
         [](const Parser& p) { EXPECT_EQ(p.m_iDensity, 1); }},
        {"[Sytem]\ndensity=5\n", false, unknownSection("[Sytem]", 1)},
        {"[Generic]\ntag=1\n[Vp]\nmode=1\n", false, unknownSection("[Vp]", 3),
         [](const Parser& p) { EXPECT_EQ(p.m_vGenericTag, V<int>{1}); }},
        // '#' starts a comment only in the first column.
        {"[System]\n#density=-1\ngraph=a#b\n #x\n", true, err("wrong param  #x in system"),
         [](const Parser& p) { EXPECT_EQ(p.m_strGraph, "a#b"); }},
        {"", true, ""},
    });
}

TEST(ConfigReader, KeyErrorSkipsEndOfTextSteps) {
    ConfigParser p{std::string("[System]\ncpu_affinity=11\nmulti_device_inference=CPU\ndensity=-1\ntime=9\n")};
    sorv_test::LogCapture log(sorv::LOG_MASK_ERROR);
    bool hooked = false;
    EXPECT_FALSE(p.load([&] { hooked = true; }));
    EXPECT_FALSE(hooked);
    EXPECT_EQ(log.lines(), V<std::string>{err("Invalid System density! Line 4 of the configuration text, "
                                              "\"density=-1\": [System] density takes an integer of at least 1")});
    // Earlier lines stay; the device configurations were not merged.
    EXPECT_EQ(p.m_mCpuDeviceCfg.at("CPUAffinity"), "11");
    EXPECT_EQ(p.m_mMultiDeviceCfg, (sorv::StringMap{{"MULTI", "CPU"}}));
    EXPECT_EQ(p.m_iTime, 500);
}

TEST(ConfigReader, MultiDeviceMergeByMask) {
    ConfigParser p{std::string("[System]\nmulti_device_inference=CPU(1),HDDL(2)\n")};
    p.m_mCpuDeviceCfg = {{"K", "cpu"}, {"C", "c"}};
    p.m_mGpuDeviceCfg = {{"G", "g"}};
    p.m_mVpuDeviceCfg = {{"K", "vpu"}, {"V", "v"}, {"MULTI", "vpu"}};
    ASSERT_TRUE(p.load(nullptr));
    // CPU before VPU; entries already present keep their value; GPU is not selected.
    EXPECT_EQ(p.m_mMultiDeviceCfg,
              (sorv::StringMap{{"C", "c"}, {"K", "cpu"}, {"MULTI", "CPU(1),HDDL(2)"}, {"V", "v"}}));
}

TEST(ConfigReader, FileSource) {
    const std::string dir = sorv_test::makeTempDir();
    const std::string path = dir + "/pipeline.cfg";
    std::ofstream(path) << kFullText;
    ConfigParser fromFile(path.c_str());
    ConfigParser fromText{std::string(kFullText)};
    ASSERT_TRUE(fromFile.load(nullptr));
    ASSERT_TRUE(fromText.load(nullptr));
    EXPECT_EQ(snapshot(fromFile), snapshot(fromText));

    // A file that cannot be opened is a failure naming the path.
    const std::string missing = dir + "/missing.cfg";
    ConfigParser none(missing.c_str());
    sorv_test::LogCapture log(sorv::LOG_MASK_ERROR);
    bool hooked = false;
    EXPECT_FALSE(none.load([&] { hooked = true; }));
    EXPECT_FALSE(hooked);
    EXPECT_EQ(log.lines(), V<std::string>{err("Failed to open config file " + missing)});

    // A path that opens but cannot be read (a directory) is a read failure,
    // not a long line.
    log.clear();
    ConfigParser folder(dir.c_str());
    EXPECT_FALSE(folder.load(nullptr));
    EXPECT_EQ(log.lines(), V<std::string>{err("Failed to read config file " + dir + " at line 1")});
    std::filesystem::remove_all(dir);
}

TEST(ConfigReader, ResetKeepsOnlyItsEntriesAndReloadIsIdentical) {
    ConfigParser p{std::string(kFullText)};
    ASSERT_TRUE(p.load(nullptr));
    const std::string first = snapshot(p);
    double target = 0.0;
    auto token = cfgtest::makeOptimizer(target);
    ASSERT_TRUE(token);
    p.m_wpOptimizer = token;
    p.m_strOptimizerName = "PSO";
    p.m_iGaPopSize = 9;

    p.reset();
    EXPECT_TRUE(p.m_vInferModel.empty());
    EXPECT_TRUE(p.m_vvDecOutput.empty());
    ConfigParser images{std::string("[ImageInput]\ntag=5\n")};
    ASSERT_TRUE(images.load(nullptr));
    images.reset();
    EXPECT_TRUE(images.m_vImageInputTag.empty());
    EXPECT_TRUE(p.m_mMultiDeviceCfg.empty());
    EXPECT_EQ(p.m_iTime, 500);
    EXPECT_EQ(p.m_iDensity, 1);
    EXPECT_EQ(p.m_iInferDeviceMask, 0);
    // Kept across passes.
    EXPECT_EQ(p.m_iIterNum, 3);
    EXPECT_EQ(p.m_strOptimizerCfg, "opt.cfg");
    EXPECT_EQ(p.m_iCpuThroughputStreams, 2);
    EXPECT_TRUE(p.m_bOutputPts);
    EXPECT_EQ(p.m_wpOptimizer.lock(), token);
    EXPECT_EQ(p.m_strOptimizerName, "PSO");
    EXPECT_EQ(p.m_iGaPopSize, 9);

    ASSERT_TRUE(p.load(nullptr));
    p.m_strOptimizerName.clear();
    p.m_iGaPopSize = 5;
    EXPECT_EQ(snapshot(p), first);
}

}  // namespace

namespace {

// Writers of configuration texts ask the reader which lines load Python
// hooks and which name outputs: keys are prefixes, headers are prefixes,
// and a key line may open a section, so the answer depends on the lines
// before it.
TEST(ConfigReader, KeyRolesFollowTheReadersMatching) {
    using R = sorv::ConfigKeyRole;
    const std::vector<std::pair<std::string, R>> text = {
        {std::string("\xEF\xBB\xBF") + "graph=1(2)", R::NONE},  // before any header, after the mark
        {"[Generic]", R::NONE},
        {"post_processing=/a.py:f", R::HOOK},
        {"get_object_x=/usr/lib/python3/os.py:system:id", R::HOOK},  // a prefix is enough
        {"pre_processing_1=x", R::HOOK},
        {"url=out.mp4", R::NONE},  // no url key in [Generic]
        {"#post_processing=x", R::NONE},
        {"[Encode]=", R::NONE},  // a header, whatever follows it
        {"url=out.mp4", R::OUTPUT_FILE},
        {"urls=out.mp4", R::OUTPUT_FILE},
        {"tag=1", R::SETTING},
        {"post_processing\r", R::HOOK},
        {"[Decode] x", R::NONE},
        {"url=in.mp4", R::INPUT},
        {"get_object=o.py", R::HOOK},
        {" get_object=o.py", R::NONE},
        {"[Foo]", R::NONE},  // refused by the reader, and no section change
        {"url=in.mp4", R::INPUT},
        {"[Demux]", R::NONE},
        {"url=concat:a|b", R::INPUT},
        {"[Inference]", R::NONE},
        {"model=m.onnx", R::MODEL_FILE},
        {"weight=m.bin", R::READ_FILE},
        {"[System]", R::NONE},
        {"optimizer_cfg=o.cfg", R::READ_FILE},
    };
    std::vector<std::string> lines;
    for (const auto& line : text) lines.push_back(line.first);
    const std::vector<R> roles = sorv::configKeyRoles(lines);
    ASSERT_EQ(roles.size(), text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        EXPECT_EQ(static_cast<int>(roles[i]), static_cast<int>(text[i].second)) << text[i].first;
    }
    // A byte-order mark before the first header, as the reader skips it.
    EXPECT_EQ(sorv::configKeyRoles({"\xEF\xBB\xBF[Generic]", "post_processing=/a.py"}),
              (std::vector<R>{R::NONE, R::HOOK}));
}

// Counts that make threads or hold frames are bounded only from below in a
// configuration file: what a host may spend is the agent's to decide when a
// pipeline is created, not the reader's. Large values load; values below a
// key's range are its usual error.
TEST(ConfigReader, CountsHaveNoUpperLimits) {
    const struct {
        const char* section;
        const char* key;
        int below;  // the largest refused value
        const char* error;
    } keys[] = {
        {"[Decode]", "thread", -1, "Invalid Decode thread!"},
        {"[Decode]", "nreq", -1, "Invalid Decode nreq!"},
        {"[Encode]", "thread", -1, "Invalid Encode thread!"},
        {"[Encode]", "nreq", -1, "Invalid Encode nreq!"},
        {"[Vpp]", "thread", -1, "Invalid Vpp thread!"},
        {"[Vpp]", "nreq", -1, "Invalid Vpp nreq!"},
        {"[Generic]", "thread", -1, "Invalid Generic thread!"},
        {"[Inference]", "thread", -1, "Invalid Inference thread!"},
        {"[Inference]", "nreq", -1, "Invalid Inference nreq!"},
        {"[Inference]", "batch", 0, "Invalid Inference batch!"},
        {"[Inference]", "group", 0, "Invalid Inference group!"},
        {"[Inference]", "cpu_threads_per_stream", -1, "Invalid Inference cpu_threads_per_stream!"},
        {"[System]", "thread", -1, "Invalid System thread!"},
        {"[System]", "nreq", -1, "Invalid System nreq!"},
        {"[System]", "cpu_threads_per_stream", -1, "Invalid System cpu_threads_per_stream!"},
    };
    std::vector<cfgtest::Case> cases;
    for (const auto& k : keys) {
        const std::string line = std::string(k.section) + "\n" + k.key + "=";
        for (const char* large : {"100", "128", "100000", "99999999999"}) cases.push_back({line + large + "\n", true, ""});
        cases.push_back({line + std::to_string(k.below) + "\n", false, cfgtest::err(k.error)});
    }
    // cpu_throughput_streams takes any int, negative ones included.
    for (const char* section : {"[System]", "[Inference]"}) {
        for (const char* value : {"-2", "100000"}) {
            cases.push_back({std::string(section) + "\ncpu_throughput_streams=" + value + "\n", true, ""});
        }
    }
    // Density: as many streams as wanted, but at least one (the executor's
    // rule).
    cases.push_back({"[System]\ndensity=128\n", true, ""});
    cases.push_back({"[System]\ndensity=0\n", false, cfgtest::err("Invalid System density!")});
    cases.push_back({"[System]\ndensity=abc\n", false, cfgtest::err("Invalid System density!")});
    cfgtest::runCases(cases);
}

}  // namespace
