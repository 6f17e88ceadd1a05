// A refused value is named: every key's refusal keeps the key's own message
// and adds the line, what it holds and what the key takes; one wrong value
// for every key that can refuse one, and the stage graph's refusals.
#include <algorithm>
#include <fstream>

#include "config_test_util.h"
#include "temp_dir.h"

using cfgtest::err;

namespace {

// Each phrase below is compared as part of a whole error line, so its wording must match the
// reader's character for character. kCount is the reason given for the count keys below, which are
// refused at values such as -1 or -2.
const std::string kCount = "an integer of at least 0";
// Tag keys are refused at -1 and at 256 and above (256, 300, 999 and 1000 in the rows) with this
// reason.
const std::string kTag = "an integer from 0 to 255";
const std::string kFlag = "true or false";
// The reason for keys refused when empty, such as url=, weight= and graph=, or when given with no
// '=' at all, as "model".
const std::string kText = "a text of at least one character";
// "0xF0", "abc", "0x0F" and even "2" are all refused with this reason, since each holds characters
// other than '0' and '1'.
const std::string kMask = "a mask of '0' and '1' characters, one per CPU (as 11110000)";
const std::string kHook = "a Python hook, <file>[:<function>]";
// get_object takes a third part, the parameter, where the other hooks stop at the function.
const std::string kObjectHook = "a Python hook, <file>[:<function>[:<parameter>]]";
// takes() puts this before the reason when the refused line has no '=' or nothing after it, as in
// "thread_group=" or "cpu_vpp".
const std::string kNoValue = "it gives no value; ";
// Closes the refusal of a train_ range whose bounds are wrong. "train_cpu_threads_per_stream=2"
// has no ':', so its maximum reads as 0 and the minimum 2 is above it. Likewise "train_thread=1:x"
// reads its maximum as 0.
const std::string kRangeForm = " (the range is <minimum>:<maximum>; without ':' the maximum is 0)";
// Ends the reason for a stage's thread_group. The Decode, Vpp and Encode rows give a non-empty
// name yet are refused, since their texts hold no [System] thread_group line.
const std::string kAfterGroup = ", once a [System] thread_group line came before it";

// The range of a train_ key, as its refusal describes it.
std::string range(const std::string& tuned, const std::string& takes) {
    // Builds the reason for a train_ line that gives no value. For tuned "[Vpp] nreq" and takes
    // kCount it reads "a range <minimum>:<maximum> of values of [Vpp] nreq (an integer of at least
    // 0), the minimum not above the maximum".
    return "a range <minimum>:<maximum> of values of " + tuned + " (" + takes +
           "), the minimum not above the maximum";
}

// A row: most are built by takes() or refused(), the rest written out where
// a key's message or reason is not the usual one.
struct Refusal {
    // The header line with its brackets; refused() strips them to name the section in the message.
    std::string section;
    // Each of these lines ends in '\n'. Their count moves the refused line down, so a train_ row
    // can first give the line of the key it tunes.
    std::string before;  // lines between the header and the refused one
    std::string line;
    std::string message;  // the key's own message, kept as it stands
    // What follows the quoted line in the error, after its ": ".
    std::string reason;
};

// A row whose key has the usual message, "Invalid <section> <key>!", the key
// being what `line` holds before its '='.
Refusal refused(const std::string& section, const std::string& line, const std::string& reason,
                const std::string& before = "") {
    // "[Encode]" becomes "Encode" by dropping the first and last characters. The key is the line
    // up to its first '=', or the whole line when it has none, so "model" gives "Invalid Inference
    // model!".
    const std::string name = section.substr(1, section.size() - 2);
    return {section, before, line, "Invalid " + name + " " + line.substr(0, line.find('=')) + "!", reason};
}

// The usual row: refused() with the reason "[<section>] <key> takes <what>",
// after kNoValue where the line gives no value (no '=', or nothing after it).
Refusal takes(const std::string& section, const std::string& line, const std::string& what,
              const std::string& before = "") {
    // For "thread_group=", eq is 12 and the line is 13 characters, so the line gives no value.
    // "cpu_vpp" has no '=', so eq is npos and substr(0, npos) keeps the whole line as the key.
    const size_t eq = line.find('=');
    const std::string noValue = eq == std::string::npos || eq + 1 == line.size() ? kNoValue : "";
    return refused(section, line, noValue + section + " " + line.substr(0, eq) + " takes " + what, before);
}

// A value with trailing or non-numeric text is read as far as it goes and then refused.
// "usage_min=2x" reads as 2 and "batch=abc" as 0, and such reasons begin "it reads as".
const std::vector<Refusal>& refusals() {
    // Rows are written out by hand where the message is not "Invalid <section> <key>!", as with
    // "Invalid iter_num!", or where the key differs from the written one: "threads=-1" is refused
    // as [Decode] thread. Rows with a before line give the key that a train_ line tunes. Without
    // it, a train_ row outside [System] is refused for having no such line, while the [System]
    // train_ rows are judged on their range alone.
    static const std::vector<Refusal> table = {
        // [System]
        takes("[System]", "time=0", "an integer of at least 1"),
        takes("[System]", "stat_ratio=-1", kCount),
        takes("[System]", "thread_group=", kText),
        takes("[System]", "thread=-1", kCount),
        refused("[System]", "train_thread=4:2", "the minimum 4 is above the maximum 2" + kRangeForm),
        takes("[System]", "nreq=-2", kCount),
        refused("[System]", "train_nreq=-1:3",
                "the minimum -1 is not a value of [System] nreq, which takes " + kCount + kRangeForm),
        takes("[System]", "log=-1", kCount),
        takes("[System]", "freq_max=1.5", "a number from 0 to 1"),
        takes("[System]", "freq_min=-0.1", "a number from 0 to 1"),
        takes("[System]", "usage_max=nan", "a number from 0 to 1"),
        refused("[System]", "usage_min=2x", "it reads as 2; [System] usage_min takes a number from 0 to 1"),
        takes("[System]", "cpu_monitor_ratio=-5", kCount),
        takes("[System]", "gpu_monitor_ratio=-1", kCount),
        takes("[System]", "vpu_monitor_ratio=", kCount),
        takes("[System]", "cpu_bind_thread=yes", "YES or NO"),
        takes("[System]", "cpu_throughput_streams=", "an integer"),
        takes("[System]", "train_cpu_throughput_streams", range("[System] cpu_throughput_streams", "an integer")),
        takes("[System]", "cpu_threads_per_stream=-2", kCount),
        refused("[System]", "train_cpu_threads_per_stream=2", "the minimum 2 is above the maximum 0" + kRangeForm),
        takes("[System]", "cpu_share_net=yes", kFlag),
        takes("[System]", "gpu_share_net=TRUE", kFlag),
        takes("[System]", "vpu_share_net=1", kFlag),
        takes("[System]", "multid_share_net=", kFlag),
        takes("[System]", "cpu_inference=on", kFlag),
        takes("[System]", "gpu_inference=True", kFlag),
        takes("[System]", "vpu_inference=no", kFlag),
        takes("[System]", "multi_device_inference=", kText),
        takes("[System]", "cpu_decode=1", kFlag),
        takes("[System]", "gpu_decode=yes", kFlag),
        takes("[System]", "cpu_vpp", kFlag),
        takes("[System]", "gpu_vpp=False", kFlag),
        takes("[System]", "cpu_affinity=0xF0", kMask),
        takes("[System]", "density=0", "an integer of at least 1"),
        takes("[System]", "graph=", kText),
        takes("[System]", "pipeline=yes", kFlag),
        takes("[System]", "vpubHW=YES", kFlag),
        takes("[System]", "unbind_vpu=1", kFlag),
        takes("[System]", "vpu_runtime_priority=-1", kCount + ", kept as written"),
        takes("[System]", "vpu_mode=Bypass", "bypass or squeeze"),
        takes("[System]", "buffersharing=3", "an integer from -1 to 2"),
        takes("[System]", "outputtag=256", kTag),
        takes("[System]", "output_pts=1", kFlag),
        takes("[System]", "output_source_url=yes", kFlag),
        {"[System]", "", "iter_num=0", "Invalid iter_num!", "[System] iter_num takes an integer of at least 1"},
        {"[System]", "", "optimizer_cfg=", "Invalid train configuration file path!",
         kNoValue + "[System] optimizer_cfg takes " + kText},

        // [Inference]
        takes("[Inference]", "weight=", kText),
        takes("[Inference]", "model", kText),
        takes("[Inference]", "cpu_scalescore=-0.5", "a finite number of at least 0"),
        refused(
            "[Inference]", "train_cpu_scalescore=0.5:nan",
            "the maximum nan is not a value of [Inference] cpu_scalescore, which takes a finite number of at least 0" +
                kRangeForm,
            "cpu_scalescore=1\n"),
        takes("[Inference]", "cpu_weight=-1", kCount),
        takes("[Inference]", "gpu_scalescore=inf", "a finite number of at least 0"),
        refused("[Inference]", "train_gpu_scalescore=2:1.5", "the minimum 2 is above the maximum 1.5" + kRangeForm,
                "gpu_scalescore=1\n"),
        takes("[Inference]", "gpu_weight=-3", kCount),
        takes("[Inference]", "vpu_scalescore=-1e-9", "a finite number of at least 0"),
        takes("[Inference]", "train_vpu_scalescore=",
              range("[Inference] vpu_scalescore", "a finite number of at least 0"), "vpu_scalescore=1\n"),
        takes("[Inference]", "vpu_weight=", kCount),
        takes("[Inference]", "multi_scalescore=", kText),
        takes("[Inference]", "pre_processing=", kHook),
        takes("[Inference]", "post_processing", kHook),
        takes("[Inference]", "get_object=", kObjectHook),
        takes("[Inference]", "tag=300", kTag),
        refused("[Inference]", "batch=abc", "it reads as 0; [Inference] batch takes an integer of at least 1"),
        refused("[Inference]", "train_batch=0:4",
                "the minimum 0 is not a value of [Inference] batch, which takes an integer of at least 1" + kRangeForm,
                "batch=1\n"),
        takes("[Inference]", "group=0", "an integer of at least 1"),
        refused("[Inference]", "train_group=3:2", "the minimum 3 is above the maximum 2" + kRangeForm, "group=1\n"),
        takes("[Inference]", "thread_group=", kText),
        takes("[Inference]", "thread=-1", kCount),
        refused("[Inference]", "train_thread=1:x", "the minimum 1 is above the maximum 0" + kRangeForm, "thread=1\n"),
        takes("[Inference]", "nreq=-1", kCount),
        refused("[Inference]", "train_nreq=1:2",
                "no [Inference] nreq line comes before it: a train_ line tunes the value of the last such line"),
        takes("[Inference]", "cpu_affinity=2", kMask),
        takes("[Inference]", "cpu_bind_thread=-1", kCount + ", kept as written"),
        takes("[Inference]", "cpu_throughput_streams=", "an integer"),
        takes("[Inference]", "train_cpu_throughput_streams=", range("[Inference] cpu_throughput_streams", "an integer"),
              "cpu_throughput_streams=1\n"),
        takes("[Inference]", "cpu_threads_per_stream=-1", kCount),
        refused(
            "[Inference]", "train_cpu_threads_per_stream=-1:2",
            "the minimum -1 is not a value of [Inference] cpu_threads_per_stream, which takes " + kCount + kRangeForm,
            "cpu_threads_per_stream=1\n"),

        // [Decode]
        takes("[Decode]", "url=", kText),
        takes("[Decode]", "out=(176,144,5)",
              "(<width>,<height>,<format>) with a width and a height of at least 0 and a format 0 to 4 "
              "(0 RGB4, 1 BGR4, 2 NV12, 3 YUV420P, 4 RGBP), blanks allowed around the numbers; no value reads as "
              "(0,0,0)"),
        takes("[Decode]", "post_processing=", kHook),
        takes("[Decode]", "get_object=", kObjectHook),
        takes("[Decode]", "cache=-1", kCount),
        refused("[Decode]", "train_cache=5:1", "the minimum 5 is above the maximum 1" + kRangeForm, "cache=1\n"),
        takes("[Decode]", "tag=256", kTag),
        takes("[Decode]", "thread_group=g1", kText + kAfterGroup),
        {"[Decode]", "", "threads=-1", "Invalid Decode thread!", "[Decode] thread takes " + kCount},
        refused("[Decode]", "train_thread=1:2",
                "no [Decode] thread line comes before it: a train_ line tunes the value of the last such line"),
        takes("[Decode]", "nreq=-1", kCount),
        refused("[Decode]", "train_nreq=-2:1",
                "the minimum -2 is not a value of [Decode] nreq, which takes " + kCount + kRangeForm, "nreq=0\n"),
        takes("[Decode]", "cpu_affinity=", kMask),
        takes("[Decode]", "loop=-1", kCount),
        takes("[Decode]", "skip=-1", kCount),
        {"[Decode]", "", "vpp_mode=2", "Invalid Vpp mode!", "[Decode] vpp_mode takes the integer 0 or 1"},
        {"[Decode]", "", "color_matrix=3", "Invalid color matrix!",
         "[Decode] color_matrix takes an integer from 0 to 2"},
        {"[Decode]", "", "origin=4", "Invalid output origin value!", "[Decode] origin takes an integer from -1 to 3"},

        // [Demux]
        takes("[Demux]", "url=", kText),
        takes("[Demux]", "post_processing=", kHook),
        takes("[Demux]", "get_object", kObjectHook),
        takes("[Demux]", "tag=-1", kTag),
        takes("[Demux]", "cpu_affinity=abc", kMask),
        takes("[Demux]", "thread_group=", kText),
        takes("[Demux]", "loop=-1", kCount),

        // [Vpp]
        takes("[Vpp]", "mode=3", "an integer from 0 to 2"),
        {"[Vpp]", "", "color_matrix=-1", "Invalid color matrix!", "[Vpp] color_matrix takes an integer from 0 to 2"},
        takes("[Vpp]", "max_crop=-1", kCount),
        takes(
            "[Vpp]", "out=(0,0,640,360)",
            "(<x>,<y>,<width>,<height>,<format>) with x, y, width and height of at least 0 and a format "
            "0 to 4 (0 RGB4, 1 BGR4, 2 NV12, 3 YUV420P, 4 RGBP), blanks allowed around the numbers; no value reads as "
            "(0,0,0,0,0)"),
        takes("[Vpp]", "pre_processing=", kHook),
        takes("[Vpp]", "post_processing=", kHook),
        takes("[Vpp]", "get_object=", kObjectHook),
        takes("[Vpp]", "cache=-1", kCount),
        refused("[Vpp]", "train_cache=1:2",
                "no [Vpp] cache line comes before it: a train_ line tunes the value of the last such line"),
        takes("[Vpp]", "tag=999", kTag),
        takes("[Vpp]", "thread_group=g", kText + kAfterGroup),
        takes("[Vpp]", "thread=-1", kCount),
        refused("[Vpp]", "train_thread=3:2", "the minimum 3 is above the maximum 2" + kRangeForm, "thread=1\n"),
        takes("[Vpp]", "nreq=-1", kCount),
        takes("[Vpp]", "train_nreq=", range("[Vpp] nreq", kCount), "nreq=1\n"),
        takes("[Vpp]", "cpu_affinity=0x0F", kMask),

        // [Generic]
        takes("[Generic]", "pre_processing=", kHook),
        takes("[Generic]", "post_processing=", kHook),
        takes("[Generic]", "get_object=", kObjectHook),
        takes("[Generic]", "tag=-1", kTag),
        takes("[Generic]", "thread=-1", kCount),
        refused("[Generic]", "train_thread=5", "the minimum 5 is above the maximum 0" + kRangeForm, "thread=1\n"),

        // [ImageInput]
        {"[ImageInput]", "", "tag=-2", "Invalid Imageinput tag!", "[ImageInput] tag takes " + kTag},

        // [Encode]
        takes("[Encode]", "url=", kText),
        takes("[Encode]", "post_processing=", kHook),
        takes("[Encode]", "pre_processing=", kHook),
        takes("[Encode]", "get_object=", kObjectHook),
        takes("[Encode]", "tag=1000", kTag),
        takes("[Encode]", "thread_group=x", kText + kAfterGroup),
        takes("[Encode]", "thread=-1", kCount),
        refused("[Encode]", "train_thread=2:1", "the minimum 2 is above the maximum 1" + kRangeForm, "thread=1\n"),
        takes("[Encode]", "nreq=-1", kCount),
        refused("[Encode]", "train_nreq=1:2",
                "no [Encode] nreq line comes before it: a train_ line tunes the value of the last such line"),
        takes("[Encode]", "bitrate=-1", kCount),
        takes("[Encode]", "width=-2", kCount),
        takes("[Encode]", "height=", kCount),
        takes("[Encode]", "timebaseNum=-1", kCount),
        takes("[Encode]", "timebaseDen=-1", kCount),
        takes("[Encode]", "framerateNum=-1", kCount),
        takes("[Encode]", "framerateDen=-1", kCount),
        takes("[Encode]", "gop=251", "an integer from 1 to 250"),
        takes("[Encode]", "maxbFrames=-1", kCount),
        takes("[Encode]", "refsNum=17", "an integer from 1 to 16"),
        takes("[Encode]", "rcMode=3", "an integer from 0 to 2"),
        takes("[Encode]", "codecType=H264", "h264 or h265"),
        takes("[Encode]", "mux=", kText),
        takes("[Encode]", "memType=System", "video or system"),
        takes("[Encode]", "encType=5", "an integer from 0 to 4"),
        takes("[Encode]", "lowPower=2", "the integer 0 or 1"),
    };
    // The reference stays valid for the whole run, since the table is a function-local static
    // built on the first call.
    return table;
}

// Counts line ends, not lines: "cpu_scalescore=1\n" gives 1, and a text without a final '\n' would
// count one short.
size_t lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(ConfigRefusal, EveryKeyNamesTheLineItsValueAndWhatItTakes) {
    std::vector<cfgtest::Case> cases;
    for (const Refusal& r : refusals()) {
        const size_t line = 2 + lines(r.before);
        const std::string where = " Line " + std::to_string(line) + " of the configuration text, \"" + r.line + "\": ";
        // A case holds the text, the expected load result (false here) and the expected error
        // line.
        cases.push_back({std::string(r.section) + "\n" + r.before + r.line + "\n", false,
                         err(r.message + where + r.reason)});
    }
    cfgtest::runCases(cases);
}

// Control characters in a quoted line are written as escapes, so the ESC byte shows as "\x1b" and
// a tab as "\t". A long quoted line is cut: "tag=" plus 300 digits is 304 bytes, and only the
// first 160 ("tag=" and 156 digits) are shown, then the closing quote, "..." and the full length.
// The digits read as 2147483647, the largest int, which is above a tag's 255.
TEST(ConfigRefusal, ALineIsShownEscapedAndCutAndItsFileNamed) {
    // Three hundred '7' characters, far more digits than an int can hold.
    const std::string digits(300, '7');
    cfgtest::runCases({
        // What a remote client wrote stays one line of the log.
        {"[Encode]\ncodecType=h264\x1b[31m\tx\n", false,
         err("Invalid Encode codecType! Line 2 of the configuration text, \"codecType=h264\\x1b[31m\\tx\": [Encode] "
             "codecType takes h264 or h265")},
        {"[Generic]\ntag=" + digits + "\n", false,
         err("Invalid Generic tag! Line 2 of the configuration text, \"tag=" + digits.substr(0, 156) +
             "\"... (304 bytes): it reads as 2147483647; [Generic] tag takes " + kTag)},
    });
    // A file is named by its path.
    const std::string path = sorv_test::makeTempDir("refusal") + "/a.cfg";
    std::ofstream(path) << "# a pipeline\n[Encode]\ngop=0\n";
    // Built from a C string, the reader takes it as a file path; built from a std::string, as in
    // the text cases, it takes configuration text.
    sorv::ConfigParser parser(path.c_str());
    sorv_test::LogCapture capture(sorv::LOG_MASK_ERROR);
    EXPECT_FALSE(parser.load(nullptr));
    const std::string said =
        "Invalid Encode gop! Line 3 of " + path + ", \"gop=0\": [Encode] gop takes an integer from 1 to 250";
    // Exactly one error line is expected, with the same reason as when the line comes from text.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{err(said)});
}

// The stage graph is refused once the text is whole, as the run would
// refuse it, naming the line that gave it.
TEST(ConfigRefusal, AStageGraphTheRunCannotWireIsRefused) {
    // Three stages with tags 3 ([Decode]), 4 ([Vpp]) and 5 ([Inference]) over nine lines;
    // "5(4(3))" names all three and loads.
    const std::string stages = "[Decode]\nurl=a.mp4\ntag=3\n[Vpp]\nmode=1\ntag=4\n[Inference]\nmodel=m.onnx\ntag=5\n";
    const std::string line3 = "Invalid System graph! Line 3 of the configuration text, ";
    cfgtest::runCases({
        {"[System]\npipeline=true\ngraph=5(4(3))\n" + stages, true, ""},
        {"[System]\npipeline=true\ngraph=5(4(3(9)))\n" + stages, false,
         err(line3 + "\"graph=5(4(3(9)))\": it names stage 9, which no section has (the sections' tags: 3, 4, 5)")},
        // A graph after its stages is judged with them all the same.
        {stages + "[System]\npipeline=true\ngraph=5(4(3(9)))\n", false,
         err("Invalid System graph! Line 12 of the configuration text, \"graph=5(4(3(9)))\": it names stage 9, which "
             "no section has (the sections' tags: 3, 4, 5)")},
        {"[System]\npipeline=true\ngraph=5(4)\n" + stages, false,
         err(line3 + "\"graph=5(4)\": the [Decode] section with tag 3 is not in it")},
        {"[System]\npipeline=true\ngraph=5(4(3));6\n" + stages + "[Generic]\ntag=6\n", false,
         err(line3 + "\"graph=5(4(3));6\": the [Generic] section with tag 6 is named only after its first ';', and "
                     "only the first part is wired")},
        {"[System]\npipeline=true\ngraph=5(4)|3\n" + stages, false,
         err(line3 + "\"graph=5(4)|3\": the [Vpp] stage with tag 4 takes its frames from other stages, but the stage "
                     "graph gives it none")},
        {"[System]\npipeline=true\ngraph=5(4(3))\n" + stages + "[Encode]\nurl=o.mp4\n", false,
         err(line3 + "\"graph=5(4(3))\": an [Encode] section has no tag: with [System] pipeline=true every stage needs "
                     "a tag that the stage graph names")},
        {"[System]\npipeline=true\ngraph=5(4(3)\n" + stages, false,
         err(line3 + "\"graph=5(4(3)\": the stage graph is refused: a '(' is not closed at character 7")},
        {"[System]\npipeline=true\n" + stages, false,
         err("Invalid System graph! [System] pipeline=true joins the stages by the stage graph, and no graph line "
             "gives one")},
        // Outside graph mode the graph is not read.
        {"[System]\ngraph=5(4(3(9)))\n" + stages, true, ""},
    });
}

}  // namespace
