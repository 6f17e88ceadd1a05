// [Decode], [Demux], [Vpp], [Generic] and [ImageInput].
#include "config_test_util.h"

using cfgtest::Case;
using cfgtest::err;
using cfgtest::V;
using sorv::Parser;

namespace {

// Puts the lines under one [Decode] header and ends them with a newline.
std::string dec(const std::string& lines) { return "[Decode]\n" + lines + "\n"; }
// Puts the lines under one [Vpp] header and ends them with a newline.
std::string vpp(const std::string& lines) { return "[Vpp]\n" + lines + "\n"; }

// The outputs of decode stage `stage` as "w,h,f" texts.
V<std::string> decOutputs(const Parser& p, size_t stage) {
    // Each DecOutput becomes one "w,h,f" text, so a whole stage can be compared with one
    // EXPECT_EQ.
    V<std::string> out;
    // at(stage) throws when the parser holds fewer decode stages, so a missing stage fails the
    // test instead of reading past the end.
    for (const auto& o : p.m_vvDecOutput.at(stage))
        out.push_back(std::to_string(o.m_iWidth) + "," + std::to_string(o.m_iHeight) + "," +
                      std::to_string(o.m_iFormat));
    // The outputs come back in the order their lines were read.
    return out;
}

// The outputs of VPP stage `stage` as "x,y,w,h,f" texts.
V<std::string> vppOutputs(const Parser& p, size_t stage) {
    // VPP outputs are kept as five parallel per-stage lists. This joins element j of each list
    // into one "x,y,w,h,f" text.
    V<std::string> out;
    // The row count comes from the x list alone. The other four lists are read with at(), so if
    // one is shorter an exception fails the test.
    const size_t n = p.m_vvVppCropX.at(stage).size();
    // For example, one output (0,0,640,360,1) gives the single text "0,0,640,360,1".
    for (size_t j = 0; j < n; ++j)
        out.push_back(std::to_string(p.m_vvVppCropX[stage].at(j)) + "," + std::to_string(p.m_vvVppCropY[stage].at(j)) +
                      "," + std::to_string(p.m_vvVppCropW[stage].at(j)) + "," +
                      std::to_string(p.m_vvVppCropH[stage].at(j)) + "," + std::to_string(p.m_vvVppFormat[stage].at(j)));
    // An empty vector means the stage exists but has no outputs.
    return out;
}

// An out value is three integers in parentheses, with blanks allowed around them. The format must
// be 0 to 4, and width and height must not be negative. "out=" with an empty value and a bare
// "out" each add the output 0,0,0. A key starting with "out", such as output, is read as out.
TEST(DecodeSection, OutputValues) {
    cfgtest::runCases({
        {dec("out=(1920,1080,2)\nout=(1920, 1080, 2)\nout=\nout\nout=( 1920 ,1080 , 2 ) \noutput=(0,0,4)"), true, "",
         [](const Parser& p) {
             // All six lines belong to one header, so there is one stage.
             ASSERT_EQ(p.m_vvDecOutput.size(), 1u);
             // The five values that are in form each keep their order. The empty value and the
             // bare key each add 0,0,0, and output=(0,0,4) comes last.
             EXPECT_EQ(decOutputs(p, 0), (V<std::string>{"1920,1080,2", "1920,1080,2", "0,0,0", "0,0,0",
                                                           "1920,1080,2", "0,0,4"}));
         }},
        {dec("out=(1920,1080,5)"), false, err("Invalid Decode out!")},
        {dec("out=(1920,1080,-1)"), false, err("Invalid Decode out!")},
        {dec("out=(-1,1080,2)"), false, err("Invalid Decode out!")},
        // A value not of the form is refused as one out of range is, not
        // read in part (it would describe another output).
        {dec("out=foo"), false, err("Invalid Decode out!")},
        {dec("out=(176,abc)"), false, err("Invalid Decode out!")},
        {dec("out=(176,144)"), false, err("Invalid Decode out!")},
        {dec("out=176,144,3"), false, err("Invalid Decode out!")},
        {dec("out=(176,144,3"), false, err("Invalid Decode out!")},
        {dec("out=(176,144,3,1)"), false, err("Invalid Decode out!")},
        {dec("out=(176,144,3)x"), false, err("Invalid Decode out!")},
        {dec("out=(176.5,144,3)"), false, err("Invalid Decode out!")},
        // Each header opens one list, also without keys; outs go to their own section.
        {"[Decode]\nout=(1,1,1)\nout=(2,2,2)\n[Decode]\n[Decode]\nout=(3,3,3)\n", true, "",
         [](const Parser& p) {
             // Three headers give three stages, and the empty middle section still takes index 1.
             ASSERT_EQ(p.m_vvDecOutput.size(), 3u);
             // The first two outs stay with the first section.
             EXPECT_EQ(decOutputs(p, 0).size(), 2u);
             // A section with no out lines gets an empty list, not a missing one.
             EXPECT_TRUE(p.m_vvDecOutput[1].empty());
             // The third out goes to stage 2 and does not shift into the empty stage 1.
             EXPECT_EQ(decOutputs(p, 2), V<std::string>{"3,3,3"});
         }},
    });
}

// Ranges shown by the cases: vpp_mode 0 or 1, color_matrix at most 2, origin -1 to 3, cache and
// skip not negative. cache=abc is stored as 0. url keeps any '=' after the first. A thread_group
// needs a [System] thread_group line before it. pre_processing is not a Decode key and is only
// warned about.
TEST(DecodeSection, KeysAndRanges) {
    cfgtest::runCases({
        {dec("vpp_mode=1\ncolor_matrix=2\norigin=-1\norigin=3\nthreads=4\ncache=abc\nurl=/videos/cam=1.h264"), true, "",
         [](const Parser& p) {
             // vpp_mode 1 is the largest value accepted, since 2 is refused below.
             EXPECT_EQ(p.m_vDecVppMode, V<int>{1});
             EXPECT_EQ(p.m_vDecColorMatrix, V<int>{2});
             // Both ends of the origin range are kept, in the order of their lines.
             EXPECT_EQ(p.m_vDecOrigin, (V<int>{-1, 3}));
             EXPECT_EQ(p.m_vDecThread, V<int>{4});
             // A cache value with no number is stored as 0 and does not fail the parse.
             EXPECT_EQ(p.m_vDecCache, V<int>{0});
             // Only the first '=' splits the line, so "cam=1" stays part of the url.
             EXPECT_EQ(p.m_vDecUrl, V<std::string>{"/videos/cam=1.h264"});
         }},
        {dec("vpp_mode=2"), false, err("Invalid Vpp mode!")},
        {dec("color_matrix=3"), false, err("Invalid color matrix!")},
        {dec("origin=-2"), false, err("Invalid output origin value!")},
        {dec("origin=4"), false, err("Invalid output origin value!")},
        {dec("cache=-1"), false, err("Invalid Decode cache!")},
        {dec("url"), false, err("Invalid Decode url!")},
        {dec("skip=-1"), false, err("Invalid Decode skip!")},
        {dec("cpu_affinity=11110000"), true, "",
         [](const Parser& p) { EXPECT_EQ(p.m_vDecCpuAffinity, V<std::string>{"11110000"}); }},
        {dec("cpu_affinity=0x0F"), false, err("Invalid Decode cpu_affinity!")},
        {dec("get_object=det.py:run:cfg:x"), true, "",
         [](const Parser& p) {
             // get_object is split as file, function, and a parameter that keeps any further
             // colons.
             EXPECT_EQ(p.m_DecGetObject.m_vFile, V<std::string>{"det.py"});
             EXPECT_EQ(p.m_DecGetObject.m_vFunc, V<std::string>{"run"});
             EXPECT_EQ(p.m_DecGetObject.m_vParam, V<std::string>{"cfg:x"});
         }},
        {dec("post_processing=boxes.py:draw"), true, "",
         [](const Parser& p) {
             EXPECT_EQ(p.m_DecPostProc.m_vFile, V<std::string>{"boxes.py"});
             EXPECT_EQ(p.m_DecPostProc.m_vFunc, V<std::string>{"draw"});
         }},
        {dec("post_processing="), false, err("Invalid Decode post_processing!")},
        // A stage thread group needs a [System] thread_group line first.
        {dec("thread_group=g1"), false, err("Invalid Decode thread_group!")},
        {"[System]\nthread_group=g0\n" + dec("thread_group=g1"), true, "",
         [](const Parser& p) {
             // The group name is stored without checking that it matches the [System] one, "g0".
             EXPECT_EQ(p.m_vDecThreadGroup, V<std::string>{"g1"});
             // thread_group does not also add to the thread list.
             EXPECT_TRUE(p.m_vDecThread.empty());
         }},
        {dec("pre_processing=a.py"), true, err("wrong param pre_processing=a.py in decode")},
    });
}

// [Demux] keeps its own url, tag, loop, thread group and hook lists, separate from the ones
// [Decode] fills. loop must not be negative. get_object and cpu_affinity must not be empty. thread
// is not a Demux key.
TEST(DemuxSection, Keys) {
    cfgtest::runCases({
        // Demux entries are its own; no [System] thread_group is needed.
        {"[Demux]\nurl=a.mp4\ntag=2\nloop=1\nthread_group=g1\npost_processing=p.py:f\n[Decode]\nurl=b.h264\ntag=5\n", true,
         "",
         [](const Parser& p) {
             // Only the Demux url; the Decode url goes to its own list below.
             EXPECT_EQ(p.m_vDemuxUrl, V<std::string>{"a.mp4"});
             EXPECT_EQ(p.m_vDemuxTag, V<int>{2});
             EXPECT_EQ(p.m_vDemuxLoop, V<int>{1});
             // Accepted with no [System] thread_group line before it, unlike in the stage
             // sections.
             EXPECT_EQ(p.m_vDemuxThreadGroup, V<std::string>{"g1"});
             EXPECT_EQ(p.m_DemuxPostProc.m_vFunc, V<std::string>{"f"});
             EXPECT_EQ(p.m_vDecUrl, V<std::string>{"b.h264"});
             // The Decode tag 5 and the Demux tag 2 stay in separate lists.
             EXPECT_EQ(p.m_vDecTag, V<int>{5});
         }},
        {"[Demux]\nget_object=obj.py:make:a=1\n", true, "",
         [](const Parser& p) {
             // The parameter keeps its own '=', since only the first '=' of the line separates key
             // and value.
             EXPECT_EQ(p.m_DemuxGetObject.m_vFile, V<std::string>{"obj.py"});
             EXPECT_EQ(p.m_DemuxGetObject.m_vFunc, V<std::string>{"make"});
             EXPECT_EQ(p.m_DemuxGetObject.m_vParam, V<std::string>{"a=1"});
         }},
        {"[Demux]\nget_object=\n", false, err("Invalid Demux get_object!")},
        {"[Demux]\nloop=-1\n", false, err("Invalid Demux loop!")},
        {"[Demux]\ncpu_affinity=\n", false, err("Invalid Demux cpu_affinity!")},
        {"[Demux]\nthread=2\n", true, err("wrong param thread=2 in demux")},
    });
}

TEST(VppSection, OutputsAndKeys) {
    cfgtest::runCases({
        {vpp("out=(0,0,640,360,1)\nout=( 0, 0, 640, 360, 1 )\nout=\noutput=(1,2,3,4,4)"), true, "",
         [](const Parser& p) {
             // The empty "out=" adds 0,0,0,0,0, and "output" is read as out.
             EXPECT_EQ(vppOutputs(p, 0), (V<std::string>{"0,0,640,360,1", "0,0,640,360,1", "0,0,0,0,0", "1,2,3,4,4"}));
         }},
        {vpp("out=(0,0,640,360)"), false, err("Invalid Vpp out!")},
        {vpp("out=0,0,640,360,1"), false, err("Invalid Vpp out!")},
        {vpp("out=(0,0,640,360,1,2)"), false, err("Invalid Vpp out!")},
        {vpp("out=(0,0,six40,360,1)"), false, err("Invalid Vpp out!")},
        {"[Vpp]\nout=(0,0,1,1,1)\nout=(0,0,2,2,2)\n[Vpp]\nout=(0,0,3,3,3)\n", true, "",
         [](const Parser& p) {
             // Two headers give two stages in each of the five per-stage lists.
             ASSERT_EQ(p.m_vvVppFormat.size(), 2u);
             // The first section's two outs stay together at stage 0.
             EXPECT_EQ(vppOutputs(p, 0).size(), 2u);
             // The second section's single out is stage 1's only entry.
             EXPECT_EQ(vppOutputs(p, 1), V<std::string>{"0,0,3,3,3"});
         }},
        // A refused output is named by its section and its number in it
        // (both from 0, as the routine and the stage name it) and its line.
        {vpp("out=(-1,0,640,360,1)"), false,
         err("Invalid Vpp out! Line 2 of the configuration text, \"out=(-1,0,640,360,1)\": output 0 of [Vpp] "
             "section 0 is placed at x -1, below 0 (x, y, width and height are at least 0)")},
        {"[Vpp]\nout=(0,0,8,8,0)\n[Vpp]\nmode=1\nout=(0,0,8,8,0)\nout=(0,0,640,-360,1)\n", false,
         err("Invalid Vpp out! Line 6 of the configuration text, \"out=(0,0,640,-360,1)\": output 1 of [Vpp] "
             "section 1 has the height -360, below 0 (x, y, width and height are at least 0)")},
        {vpp("out=(0,0,640,360,5)"), false,
         err("Invalid Vpp out! Line 2 of the configuration text, \"out=(0,0,640,360,5)\": output 0 of [Vpp] "
             "section 0 has the format 5, not one an output may have (0 RGB4, 1 BGR4, 2 NV12, 3 YUV420P or 4 RGBP)")},
        {vpp("out=(0,0,640,360,-1)"), false,
         err("Invalid Vpp out! Line 2 of the configuration text, \"out=(0,0,640,360,-1)\": output 0 of [Vpp] "
             "section 0 has the format -1, not one an output may have (0 RGB4, 1 BGR4, 2 NV12, 3 YUV420P or 4 RGBP)")},
        {vpp("mode=2\nmodes=1\ntag=abc\nthreads=4\npre_processing=scale.py"), true, "",
         [](const Parser& p) {
             // mode=2 and modes=1 both append to the mode list, in line order.
             EXPECT_EQ(p.m_vVppMode, (V<int>{2, 1}));
             // A tag with no number is stored as 0.
             EXPECT_EQ(p.m_vVppTag, V<int>{0});
             // "threads" is read as thread.
             EXPECT_EQ(p.m_vVppThread, V<int>{4});
             // With no function after the file, the function is "main".
             EXPECT_EQ(p.m_VppPreProc.m_vFunc, V<std::string>{"main"});
         }},
        {vpp("post_processing=crops.py:keep"), true, "",
         [](const Parser& p) {
             // The post hook splits at the colon into file and function.
             EXPECT_EQ(p.m_VppPostProc.m_vFile, V<std::string>{"crops.py"});
             EXPECT_EQ(p.m_VppPostProc.m_vFunc, V<std::string>{"keep"});
         }},
        {vpp("post_processing="), false, err("Invalid Vpp post_processing!")},
        {vpp("mode=3"), false, err("Invalid Vpp mode!")},
        {vpp("mode=-1"), false, err("Invalid Vpp mode!")},
        {vpp("color_matrix=3"), false, err("Invalid color matrix!")},
        {vpp("max_crop=-1"), false, err("Invalid Vpp max_crop!")},
        {vpp("nreq"), false, err("Invalid Vpp nreq!")},
        {vpp("thread_group=g1"), false, err("Invalid Vpp thread_group!")},
        {vpp("cpu_affinity=0x0F"), false, err("Invalid Vpp cpu_affinity!")},
        {vpp("loop=1"), true, err("wrong param loop=1 in vpp")},
    });
}

// output_network_info is true only when its value begins with the lowercase text "true": trailing
// characters are ignored, but "TRUE" and "1" are false. Keys [Generic] does not know are dropped
// without a warning. [ImageInput] accepts only tag, which must not be negative. When [ImageInput]
// appears before [System] density=2, the parse fails. With density 1 in [System] first, it
// succeeds.
TEST(GenericAndImageInputSections, Keys) {
    cfgtest::runCases({
        {"[Generic]\noutput_network_info=true\noutput_network_info=trueX\noutput_network_info=true  \n"
         "output_network_info=TRUE\noutput_network_info=false\noutput_network_info=1\noutput_network_info=\n"
         "output_network_info\n",
         true, "",
         [](const Parser& p) {
             // The eight lines map in order: true, trueX and "true  " give true, while TRUE,
             // false, 1, an empty value and a bare key give false.
             EXPECT_EQ(p.m_vGenericOutputNetworkInfo, (V<bool>{true, true, true, false, false, false, false, false}));
         }},
        // Misspelt keys in [Generic] are ignored silently.
        {"[Generic]\ntags=3\nfoo=1\nget_object=gen.py\npre_processing=gen.py:prep\n", true, "",
         [](const Parser& p) {
             // "tags" is read as tag.
             EXPECT_EQ(p.m_vGenericTag, V<int>{3});
             // get_object with only a file gets the function "main".
             EXPECT_EQ(p.m_GenericGetObject.m_vFunc, V<std::string>{"main"});
             EXPECT_EQ(p.m_GenericPreProc.m_vFunc, V<std::string>{"prep"});
             // A Generic tag does not go into the Inference tag list.
             EXPECT_TRUE(p.m_vInferTag.empty());
         }},
        {"[Generic]\ntag=-1\n", false, err("Invalid Generic tag!")},
        {"[Generic]\nthread=\n", false, err("Invalid Generic thread!")},
        // [Generic] is recognised by its first seven characters.
        {"[Generix]\ntag=abc\n", true, "", [](const Parser& p) { EXPECT_EQ(p.m_vGenericTag, V<int>{0}); }},
        {"[ImageInput]\ntag=0\n[ImageInput]\ntag=4\n", true, "",
         [](const Parser& p) {
             // Each [ImageInput] section appends its tag, in order.
             EXPECT_EQ(p.m_vImageInputTag, (V<int>{0, 4}));
             // ImageInput tags stay out of the Generic list.
             EXPECT_TRUE(p.m_vGenericTag.empty());
         }},
        {"[ImageInput]\ntag=-2\n", false, err("Invalid Imageinput tag!")},
        {"[ImageInput]\nurl=x\n", true, err("wrong param url=x in imageinput")},
        {"[ImageInput]\n  \n", true, err("wrong param    in imageinput")},
        // Image inputs feed one stream: with them, a pipeline runs one.
        {"[ImageInput]\ntag=1\n[System]\ndensity=2\n", false,
         err("Invalid System density! [System] density is 2, but the pipeline has [ImageInput] sections: images are "
             "fed to one stream, so a pipeline with image inputs runs with density 1")},
        {"[System]\ndensity=1\n[ImageInput]\ntag=1\n", true, "",
         [](const Parser& p) { EXPECT_EQ(p.m_vImageInputTag, V<int>{1}); }},
    });
}

}  // namespace
