// A refused value is named: every key's refusal keeps the key's own message
// and adds the line, what it holds and what the key takes; one wrong value
// for every key that can refuse one, and the stage graph's refusals.
#include <algorithm>
#include <fstream>

#include "config_test_util.h"
#include "temp_dir.h"

using cfgtest::err;

namespace {

const std::string kCount = "an integer of at least 0";
const std::string kTag = "an integer from 0 to 255";
const std::string kFlag = "true or false";
const std::string kText = "a text of at least one character";
const std::string kMask = "a mask of '0' and '1' characters, one per CPU (as 11110000)";
const std::string kHook = "a Python hook, <file>[:<function>]";
const std::string kObjectHook = "a Python hook, <file>[:<function>[:<parameter>]]";
const std::string kNoValue = "it gives no value; ";
const std::string kRangeForm = " (the range is <minimum>:<maximum>; without ':' the maximum is 0)";
const std::string kAfterGroup = ", once a [System] thread_group line came before it";

// The range of a train_ key, as its refusal describes it.
std::string range(const std::string& tuned, const std::string& takes) {
    return "a range <minimum>:<maximum> of values of " + tuned + " (" + takes +
           "), the minimum not above the maximum";
}

struct Refusal {
    const char* section;
    std::string before;  // lines between the header and the refused one
    std::string line;
    const char* message;  // the key's own message, kept as it stands
    std::string reason;
};

const std::vector<Refusal>& refusals() {
    static const std::vector<Refusal> table = {
        // [System]
        {"[System]", "", "time=0", "Invalid System time!", "[System] time takes an integer of at least 1"},
        {"[System]", "", "stat_ratio=-1", "Invalid System stat_ratio!", "[System] stat_ratio takes " + kCount},
        {"[System]", "", "thread_group=", "Invalid System thread_group!",
         kNoValue + "[System] thread_group takes " + kText},
        {"[System]", "", "thread=-1", "Invalid System thread!", "[System] thread takes " + kCount},
        {"[System]", "", "train_thread=4:2", "Invalid System train_thread!",
         "the minimum 4 is above the maximum 2" + kRangeForm},
        {"[System]", "", "nreq=-2", "Invalid System nreq!", "[System] nreq takes " + kCount},
        {"[System]", "", "train_nreq=-1:3", "Invalid System train_nreq!",
         "the minimum -1 is not a value of [System] nreq, which takes " + kCount + kRangeForm},
        {"[System]", "", "log=-1", "Invalid System log!", "[System] log takes " + kCount},
        {"[System]", "", "freq_max=1.5", "Invalid System freq_max!", "[System] freq_max takes a number from 0 to 1"},
        {"[System]", "", "freq_min=-0.1", "Invalid System freq_min!", "[System] freq_min takes a number from 0 to 1"},
        {"[System]", "", "usage_max=nan", "Invalid System usage_max!",
         "[System] usage_max takes a number from 0 to 1"},
        {"[System]", "", "usage_min=2x", "Invalid System usage_min!",
         "it reads as 2; [System] usage_min takes a number from 0 to 1"},
        {"[System]", "", "cpu_monitor_ratio=-5", "Invalid System cpu_monitor_ratio!",
         "[System] cpu_monitor_ratio takes " + kCount},
        {"[System]", "", "gpu_monitor_ratio=-1", "Invalid System gpu_monitor_ratio!",
         "[System] gpu_monitor_ratio takes " + kCount},
        {"[System]", "", "vpu_monitor_ratio=", "Invalid System vpu_monitor_ratio!",
         kNoValue + "[System] vpu_monitor_ratio takes " + kCount},
        {"[System]", "", "cpu_bind_thread=yes", "Invalid System cpu_bind_thread!",
         "[System] cpu_bind_thread takes YES or NO"},
        {"[System]", "", "cpu_throughput_streams=", "Invalid System cpu_throughput_streams!",
         kNoValue + "[System] cpu_throughput_streams takes an integer"},
        {"[System]", "", "train_cpu_throughput_streams", "Invalid System train_cpu_throughput_streams!",
         kNoValue + "[System] train_cpu_throughput_streams takes " +
             range("[System] cpu_throughput_streams", "an integer")},
        {"[System]", "", "cpu_threads_per_stream=-2", "Invalid System cpu_threads_per_stream!",
         "[System] cpu_threads_per_stream takes " + kCount},
        {"[System]", "", "train_cpu_threads_per_stream=2", "Invalid System train_cpu_threads_per_stream!",
         "the minimum 2 is above the maximum 0" + kRangeForm},
        {"[System]", "", "cpu_share_net=yes", "Invalid System cpu_share_net!", "[System] cpu_share_net takes " + kFlag},
        {"[System]", "", "gpu_share_net=TRUE", "Invalid System gpu_share_net!",
         "[System] gpu_share_net takes " + kFlag},
        {"[System]", "", "vpu_share_net=1", "Invalid System vpu_share_net!", "[System] vpu_share_net takes " + kFlag},
        {"[System]", "", "multid_share_net=", "Invalid System multid_share_net!",
         kNoValue + "[System] multid_share_net takes " + kFlag},
        {"[System]", "", "cpu_inference=on", "Invalid System cpu_inference!", "[System] cpu_inference takes " + kFlag},
        {"[System]", "", "gpu_inference=True", "Invalid System gpu_inference!",
         "[System] gpu_inference takes " + kFlag},
        {"[System]", "", "vpu_inference=no", "Invalid System vpu_inference!", "[System] vpu_inference takes " + kFlag},
        {"[System]", "", "multi_device_inference=", "Invalid System multi_device_inference!",
         kNoValue + "[System] multi_device_inference takes " + kText},
        {"[System]", "", "cpu_decode=1", "Invalid System cpu_decode!", "[System] cpu_decode takes " + kFlag},
        {"[System]", "", "gpu_decode=yes", "Invalid System gpu_decode!", "[System] gpu_decode takes " + kFlag},
        {"[System]", "", "cpu_vpp", "Invalid System cpu_vpp!", kNoValue + "[System] cpu_vpp takes " + kFlag},
        {"[System]", "", "gpu_vpp=False", "Invalid System gpu_vpp!", "[System] gpu_vpp takes " + kFlag},
        {"[System]", "", "cpu_affinity=0xF0", "Invalid System cpu_affinity!", "[System] cpu_affinity takes " + kMask},
        {"[System]", "", "density=0", "Invalid System density!", "[System] density takes an integer of at least 1"},
        {"[System]", "", "graph=", "Invalid System graph!", kNoValue + "[System] graph takes " + kText},
        {"[System]", "", "pipeline=yes", "Invalid System pipeline!", "[System] pipeline takes " + kFlag},
        {"[System]", "", "vpubHW=YES", "Invalid System vpubHW!", "[System] vpubHW takes " + kFlag},
        {"[System]", "", "unbind_vpu=1", "Invalid System unbind_vpu!", "[System] unbind_vpu takes " + kFlag},
        {"[System]", "", "vpu_runtime_priority=-1", "Invalid System vpu_runtime_priority!",
         "[System] vpu_runtime_priority takes " + kCount + ", kept as written"},
        {"[System]", "", "vpu_mode=Bypass", "Invalid System vpu_mode!", "[System] vpu_mode takes bypass or squeeze"},
        {"[System]", "", "buffersharing=3", "Invalid System buffersharing!",
         "[System] buffersharing takes an integer from -1 to 2"},
        {"[System]", "", "outputtag=256", "Invalid System outputtag!", "[System] outputtag takes " + kTag},
        {"[System]", "", "output_pts=1", "Invalid System output_pts!", "[System] output_pts takes " + kFlag},
        {"[System]", "", "output_source_url=yes", "Invalid System output_source_url!",
         "[System] output_source_url takes " + kFlag},
        {"[System]", "", "iter_num=0", "Invalid iter_num!", "[System] iter_num takes an integer of at least 1"},
        {"[System]", "", "optimizer_cfg=", "Invalid train configuration file path!",
         kNoValue + "[System] optimizer_cfg takes " + kText},

        // [Inference]
        {"[Inference]", "", "weight=", "Invalid Inference weight!", kNoValue + "[Inference] weight takes " + kText},
        {"[Inference]", "", "model", "Invalid Inference model!", kNoValue + "[Inference] model takes " + kText},
        {"[Inference]", "", "cpu_scalescore=-0.5", "Invalid Inference cpu_scalescore!",
         "[Inference] cpu_scalescore takes a finite number of at least 0"},
        {"[Inference]", "cpu_scalescore=1\n", "train_cpu_scalescore=0.5:nan", "Invalid Inference train_cpu_scalescore!",
         "the maximum nan is not a value of [Inference] cpu_scalescore, which takes a finite number of at least 0" +
             kRangeForm},
        {"[Inference]", "", "cpu_weight=-1", "Invalid Inference cpu_weight!", "[Inference] cpu_weight takes " + kCount},
        {"[Inference]", "", "gpu_scalescore=inf", "Invalid Inference gpu_scalescore!",
         "[Inference] gpu_scalescore takes a finite number of at least 0"},
        {"[Inference]", "gpu_scalescore=1\n", "train_gpu_scalescore=2:1.5", "Invalid Inference train_gpu_scalescore!",
         "the minimum 2 is above the maximum 1.5" + kRangeForm},
        {"[Inference]", "", "gpu_weight=-3", "Invalid Inference gpu_weight!", "[Inference] gpu_weight takes " + kCount},
        {"[Inference]", "", "vpu_scalescore=-1e-9", "Invalid Inference vpu_scalescore!",
         "[Inference] vpu_scalescore takes a finite number of at least 0"},
        {"[Inference]", "vpu_scalescore=1\n", "train_vpu_scalescore=", "Invalid Inference train_vpu_scalescore!",
         kNoValue + "[Inference] train_vpu_scalescore takes " +
             range("[Inference] vpu_scalescore", "a finite number of at least 0")},
        {"[Inference]", "", "vpu_weight=", "Invalid Inference vpu_weight!",
         kNoValue + "[Inference] vpu_weight takes " + kCount},
        {"[Inference]", "", "multi_scalescore=", "Invalid Inference multi_scalescore!",
         kNoValue + "[Inference] multi_scalescore takes " + kText},
        {"[Inference]", "", "pre_processing=", "Invalid Inference pre_processing!",
         kNoValue + "[Inference] pre_processing takes " + kHook},
        {"[Inference]", "", "post_processing", "Invalid Inference post_processing!",
         kNoValue + "[Inference] post_processing takes " + kHook},
        {"[Inference]", "", "get_object=", "Invalid Inference get_object!",
         kNoValue + "[Inference] get_object takes " + kObjectHook},
        {"[Inference]", "", "tag=300", "Invalid Inference tag!", "[Inference] tag takes " + kTag},
        {"[Inference]", "", "batch=abc", "Invalid Inference batch!",
         "it reads as 0; [Inference] batch takes an integer of at least 1"},
        {"[Inference]", "batch=1\n", "train_batch=0:4", "Invalid Inference train_batch!",
         "the minimum 0 is not a value of [Inference] batch, which takes an integer of at least 1" + kRangeForm},
        {"[Inference]", "", "group=0", "Invalid Inference group!", "[Inference] group takes an integer of at least 1"},
        {"[Inference]", "group=1\n", "train_group=3:2", "Invalid Inference train_group!",
         "the minimum 3 is above the maximum 2" + kRangeForm},
        {"[Inference]", "", "thread_group=", "Invalid Inference thread_group!",
         kNoValue + "[Inference] thread_group takes " + kText},
        {"[Inference]", "", "thread=-1", "Invalid Inference thread!", "[Inference] thread takes " + kCount},
        {"[Inference]", "thread=1\n", "train_thread=1:x", "Invalid Inference train_thread!",
         "the minimum 1 is above the maximum 0" + kRangeForm},
        {"[Inference]", "", "nreq=-1", "Invalid Inference nreq!", "[Inference] nreq takes " + kCount},
        {"[Inference]", "", "train_nreq=1:2", "Invalid Inference train_nreq!",
         "no [Inference] nreq line comes before it: a train_ line tunes the value of the last such line"},
        {"[Inference]", "", "cpu_affinity=2", "Invalid Inference cpu_affinity!",
         "[Inference] cpu_affinity takes " + kMask},
        {"[Inference]", "", "cpu_bind_thread=-1", "Invalid Inference cpu_bind_thread!",
         "[Inference] cpu_bind_thread takes " + kCount + ", kept as written"},
        {"[Inference]", "", "cpu_throughput_streams=", "Invalid Inference cpu_throughput_streams!",
         kNoValue + "[Inference] cpu_throughput_streams takes an integer"},
        {"[Inference]", "cpu_throughput_streams=1\n", "train_cpu_throughput_streams=",
         "Invalid Inference train_cpu_throughput_streams!",
         kNoValue + "[Inference] train_cpu_throughput_streams takes " +
             range("[Inference] cpu_throughput_streams", "an integer")},
        {"[Inference]", "", "cpu_threads_per_stream=-1", "Invalid Inference cpu_threads_per_stream!",
         "[Inference] cpu_threads_per_stream takes " + kCount},
        {"[Inference]", "cpu_threads_per_stream=1\n", "train_cpu_threads_per_stream=-1:2",
         "Invalid Inference train_cpu_threads_per_stream!",
         "the minimum -1 is not a value of [Inference] cpu_threads_per_stream, which takes " + kCount + kRangeForm},

        // [Decode]
        {"[Decode]", "", "url=", "Invalid Decode url!", kNoValue + "[Decode] url takes " + kText},
        {"[Decode]", "", "out=(176,144,5)", "Invalid Decode out!",
         "[Decode] out takes (<width>,<height>,<format>) with a width and a height of at least 0 and a format 0 to 4 "
         "(0 RGB4, 1 BGR4, 2 NV12, 3 YUV420P, 4 RGBP), blanks allowed around the numbers; no value reads as "
         "(0,0,0)"},
        {"[Decode]", "", "post_processing=", "Invalid Decode post_processing!",
         kNoValue + "[Decode] post_processing takes " + kHook},
        {"[Decode]", "", "get_object=", "Invalid Decode get_object!",
         kNoValue + "[Decode] get_object takes " + kObjectHook},
        {"[Decode]", "", "cache=-1", "Invalid Decode cache!", "[Decode] cache takes " + kCount},
        {"[Decode]", "cache=1\n", "train_cache=5:1", "Invalid Decode train_cache!",
         "the minimum 5 is above the maximum 1" + kRangeForm},
        {"[Decode]", "", "tag=256", "Invalid Decode tag!", "[Decode] tag takes " + kTag},
        {"[Decode]", "", "thread_group=g1", "Invalid Decode thread_group!",
         "[Decode] thread_group takes " + kText + kAfterGroup},
        {"[Decode]", "", "threads=-1", "Invalid Decode thread!", "[Decode] thread takes " + kCount},
        {"[Decode]", "", "train_thread=1:2", "Invalid Decode train_thread!",
         "no [Decode] thread line comes before it: a train_ line tunes the value of the last such line"},
        {"[Decode]", "", "nreq=-1", "Invalid Decode nreq!", "[Decode] nreq takes " + kCount},
        {"[Decode]", "nreq=0\n", "train_nreq=-2:1", "Invalid Decode train_nreq!",
         "the minimum -2 is not a value of [Decode] nreq, which takes " + kCount + kRangeForm},
        {"[Decode]", "", "cpu_affinity=", "Invalid Decode cpu_affinity!",
         kNoValue + "[Decode] cpu_affinity takes " + kMask},
        {"[Decode]", "", "loop=-1", "Invalid Decode loop!", "[Decode] loop takes " + kCount},
        {"[Decode]", "", "skip=-1", "Invalid Decode skip!", "[Decode] skip takes " + kCount},
        {"[Decode]", "", "vpp_mode=2", "Invalid Vpp mode!", "[Decode] vpp_mode takes the integer 0 or 1"},
        {"[Decode]", "", "color_matrix=3", "Invalid color matrix!",
         "[Decode] color_matrix takes an integer from 0 to 2"},
        {"[Decode]", "", "origin=4", "Invalid output origin value!", "[Decode] origin takes an integer from -1 to 3"},

        // [Demux]
        {"[Demux]", "", "url=", "Invalid Demux url!", kNoValue + "[Demux] url takes " + kText},
        {"[Demux]", "", "post_processing=", "Invalid Demux post_processing!",
         kNoValue + "[Demux] post_processing takes " + kHook},
        {"[Demux]", "", "get_object", "Invalid Demux get_object!",
         kNoValue + "[Demux] get_object takes " + kObjectHook},
        {"[Demux]", "", "tag=-1", "Invalid Demux tag!", "[Demux] tag takes " + kTag},
        {"[Demux]", "", "cpu_affinity=abc", "Invalid Demux cpu_affinity!", "[Demux] cpu_affinity takes " + kMask},
        {"[Demux]", "", "thread_group=", "Invalid Demux thread_group!",
         kNoValue + "[Demux] thread_group takes " + kText},
        {"[Demux]", "", "loop=-1", "Invalid Demux loop!", "[Demux] loop takes " + kCount},

        // [Vpp]
        {"[Vpp]", "", "mode=3", "Invalid Vpp mode!", "[Vpp] mode takes an integer from 0 to 2"},
        {"[Vpp]", "", "color_matrix=-1", "Invalid color matrix!", "[Vpp] color_matrix takes an integer from 0 to 2"},
        {"[Vpp]", "", "max_crop=-1", "Invalid Vpp max_crop!", "[Vpp] max_crop takes " + kCount},
        {"[Vpp]", "", "out=(0,0,640,360)", "Invalid Vpp out!",
         "[Vpp] out takes (<x>,<y>,<width>,<height>,<format>) with x, y, width and height of at least 0 and a format "
         "0 to 4 (0 RGB4, 1 BGR4, 2 NV12, 3 YUV420P, 4 RGBP), blanks allowed around the numbers; no value reads as "
         "(0,0,0,0,0)"},
        {"[Vpp]", "", "pre_processing=", "Invalid Vpp pre_processing!",
         kNoValue + "[Vpp] pre_processing takes " + kHook},
        {"[Vpp]", "", "post_processing=", "Invalid Vpp post_processing!",
         kNoValue + "[Vpp] post_processing takes " + kHook},
        {"[Vpp]", "", "get_object=", "Invalid Vpp get_object!", kNoValue + "[Vpp] get_object takes " + kObjectHook},
        {"[Vpp]", "", "cache=-1", "Invalid Vpp cache!", "[Vpp] cache takes " + kCount},
        {"[Vpp]", "", "train_cache=1:2", "Invalid Vpp train_cache!",
         "no [Vpp] cache line comes before it: a train_ line tunes the value of the last such line"},
        {"[Vpp]", "", "tag=999", "Invalid Vpp tag!", "[Vpp] tag takes " + kTag},
        {"[Vpp]", "", "thread_group=g", "Invalid Vpp thread_group!", "[Vpp] thread_group takes " + kText + kAfterGroup},
        {"[Vpp]", "", "thread=-1", "Invalid Vpp thread!", "[Vpp] thread takes " + kCount},
        {"[Vpp]", "thread=1\n", "train_thread=3:2", "Invalid Vpp train_thread!",
         "the minimum 3 is above the maximum 2" + kRangeForm},
        {"[Vpp]", "", "nreq=-1", "Invalid Vpp nreq!", "[Vpp] nreq takes " + kCount},
        {"[Vpp]", "nreq=1\n", "train_nreq=", "Invalid Vpp train_nreq!",
         kNoValue + "[Vpp] train_nreq takes " + range("[Vpp] nreq", kCount)},
        {"[Vpp]", "", "cpu_affinity=0x0F", "Invalid Vpp cpu_affinity!", "[Vpp] cpu_affinity takes " + kMask},

        // [Generic]
        {"[Generic]", "", "pre_processing=", "Invalid Generic pre_processing!",
         kNoValue + "[Generic] pre_processing takes " + kHook},
        {"[Generic]", "", "post_processing=", "Invalid Generic post_processing!",
         kNoValue + "[Generic] post_processing takes " + kHook},
        {"[Generic]", "", "get_object=", "Invalid Generic get_object!",
         kNoValue + "[Generic] get_object takes " + kObjectHook},
        {"[Generic]", "", "tag=-1", "Invalid Generic tag!", "[Generic] tag takes " + kTag},
        {"[Generic]", "", "thread=-1", "Invalid Generic thread!", "[Generic] thread takes " + kCount},
        {"[Generic]", "thread=1\n", "train_thread=5", "Invalid Generic train_thread!",
         "the minimum 5 is above the maximum 0" + kRangeForm},

        // [ImageInput]
        {"[ImageInput]", "", "tag=-2", "Invalid Imageinput tag!", "[ImageInput] tag takes " + kTag},

        // [Encode]
        {"[Encode]", "", "url=", "Invalid Encode url!", kNoValue + "[Encode] url takes " + kText},
        {"[Encode]", "", "post_processing=", "Invalid Encode post_processing!",
         kNoValue + "[Encode] post_processing takes " + kHook},
        {"[Encode]", "", "pre_processing=", "Invalid Encode pre_processing!",
         kNoValue + "[Encode] pre_processing takes " + kHook},
        {"[Encode]", "", "get_object=", "Invalid Encode get_object!",
         kNoValue + "[Encode] get_object takes " + kObjectHook},
        {"[Encode]", "", "tag=1000", "Invalid Encode tag!", "[Encode] tag takes " + kTag},
        {"[Encode]", "", "thread_group=x", "Invalid Encode thread_group!",
         "[Encode] thread_group takes " + kText + kAfterGroup},
        {"[Encode]", "", "thread=-1", "Invalid Encode thread!", "[Encode] thread takes " + kCount},
        {"[Encode]", "thread=1\n", "train_thread=2:1", "Invalid Encode train_thread!",
         "the minimum 2 is above the maximum 1" + kRangeForm},
        {"[Encode]", "", "nreq=-1", "Invalid Encode nreq!", "[Encode] nreq takes " + kCount},
        {"[Encode]", "", "train_nreq=1:2", "Invalid Encode train_nreq!",
         "no [Encode] nreq line comes before it: a train_ line tunes the value of the last such line"},
        {"[Encode]", "", "bitrate=-1", "Invalid Encode bitrate!", "[Encode] bitrate takes " + kCount},
        {"[Encode]", "", "width=-2", "Invalid Encode width!", "[Encode] width takes " + kCount},
        {"[Encode]", "", "height=", "Invalid Encode height!", kNoValue + "[Encode] height takes " + kCount},
        {"[Encode]", "", "timebaseNum=-1", "Invalid Encode timebaseNum!", "[Encode] timebaseNum takes " + kCount},
        {"[Encode]", "", "timebaseDen=-1", "Invalid Encode timebaseDen!", "[Encode] timebaseDen takes " + kCount},
        {"[Encode]", "", "framerateNum=-1", "Invalid Encode framerateNum!", "[Encode] framerateNum takes " + kCount},
        {"[Encode]", "", "framerateDen=-1", "Invalid Encode framerateDen!", "[Encode] framerateDen takes " + kCount},
        {"[Encode]", "", "gop=251", "Invalid Encode gop!", "[Encode] gop takes an integer from 1 to 250"},
        {"[Encode]", "", "maxbFrames=-1", "Invalid Encode maxbFrames!", "[Encode] maxbFrames takes " + kCount},
        {"[Encode]", "", "refsNum=17", "Invalid Encode refsNum!", "[Encode] refsNum takes an integer from 1 to 16"},
        {"[Encode]", "", "rcMode=3", "Invalid Encode rcMode!", "[Encode] rcMode takes an integer from 0 to 2"},
        {"[Encode]", "", "codecType=H264", "Invalid Encode codecType!", "[Encode] codecType takes h264 or h265"},
        {"[Encode]", "", "mux=", "Invalid Encode mux!", kNoValue + "[Encode] mux takes " + kText},
        {"[Encode]", "", "memType=System", "Invalid Encode memType!", "[Encode] memType takes video or system"},
        {"[Encode]", "", "encType=5", "Invalid Encode encType!", "[Encode] encType takes an integer from 0 to 4"},
        {"[Encode]", "", "lowPower=2", "Invalid Encode lowPower!", "[Encode] lowPower takes the integer 0 or 1"},
    };
    return table;
}

size_t lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(ConfigRefusal, EveryKeyNamesTheLineItsValueAndWhatItTakes) {
    std::vector<cfgtest::Case> cases;
    for (const Refusal& r : refusals()) {
        const size_t line = 2 + lines(r.before);
        const std::string where = " Line " + std::to_string(line) + " of the configuration text, \"" + r.line + "\": ";
        cases.push_back({std::string(r.section) + "\n" + r.before + r.line + "\n", false,
                         err(r.message + where + r.reason)});
    }
    cfgtest::runCases(cases);
}

TEST(ConfigRefusal, ALineIsShownEscapedAndCutAndItsFileNamed) {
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
    sorv::ConfigParser parser(path.c_str());
    sorv_test::LogCapture capture(sorv::LOG_MASK_ERROR);
    EXPECT_FALSE(parser.load(nullptr));
    const std::string said =
        "Invalid Encode gop! Line 3 of " + path + ", \"gop=0\": [Encode] gop takes an integer from 1 to 250";
    EXPECT_EQ(capture.lines(), std::vector<std::string>{err(said)});
}

// The stage graph is refused once the text is whole, as the run would
// refuse it, naming the line that gave it.
TEST(ConfigRefusal, AStageGraphTheRunCannotWireIsRefused) {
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
