/*
 * Tests how the configuration parser reads [Encode] sections: the range or set of choices each key
 * allows, the device mask that encType values build, lists that grow over several sections, thread
 * groups that need a [System] thread_group line, and Python hook values. Each case pairs a
 * configuration text with an expected success flag and message, and may add a check that reads the
 * stored lists from the parser afterwards.
 */
#include "config_test_util.h"

using cfgtest::Case;
using cfgtest::err;
using cfgtest::V;
using sorv::Parser;

namespace {

// Puts the lines under one [Encode] header and ends them with a newline, so the last key line is
// complete like the others.
std::string enc(const std::string& lines) { return "[Encode]\n" + lines + "\n"; }

// Bounds shown by the cases: gop 1 to 250, refsNum 1 to 16, rcMode at most 2, lowPower 0 or 1.
// codecType and memType are matched case by case, so "H264" and "Video" are refused. A misspelt
// key such as heigth still parses, with a warning.
TEST(EncodeSection, RangesAndChoices) {
    cfgtest::runCases({
        {enc("gop=250\nrefsNum=16\nrcMode=2\nlowPower=0\nlowPower=1\ncodecType=h265\nmemType=system\nbitrate=abc"), true,
         "",
         [](const Parser& p) {
             EXPECT_EQ(p.m_vEncGop, V<int>{250});
             EXPECT_EQ(p.m_vEncRefsNum, V<int>{16});
             EXPECT_EQ(p.m_vEncRcMode, V<int>{2});
             // Each line of a repeated key appends, so the two lowPower lines give the list
             // {false, true}.
             EXPECT_EQ(p.m_vEncLowPower, (V<bool>{false, true}));
             EXPECT_EQ(p.m_vEncCodecType, V<std::string>{"h265"});
             EXPECT_EQ(p.m_vEncMemType, V<std::string>{"system"});
             // A bitrate with no number is stored as 0 and does not fail the parse.
             EXPECT_EQ(p.m_vEncBitrate, V<int>{0});
         }},
        {enc("gop=251"), false, err("Invalid Encode gop!")},
        {enc("gop=0"), false, err("Invalid Encode gop!")},
        {enc("refsNum=17"), false, err("Invalid Encode refsNum!")},
        {enc("refsNum=0"), false, err("Invalid Encode refsNum!")},
        {enc("rcMode=3"), false, err("Invalid Encode rcMode!")},
        {enc("lowPower=2"), false, err("Invalid Encode lowPower!")},
        {enc("codecType=H264"), false, err("Invalid Encode codecType!")},
        {enc("memType=Video"), false, err("Invalid Encode memType!")},
        {enc("mux="), false, err("Invalid Encode mux!")},
        {enc("width=-1"), false, err("Invalid Encode width!")},
        {enc("framerateNum=30\nframerateDen=1001\ntimebaseNum=1\ntimebaseDen=90000"), true, "",
         [](const Parser& p) {
             // framerateDen 1001 is accepted, so a rate such as 30/1001 can be written without
             // reducing it.
             EXPECT_EQ(p.m_vEncFramerateNum, V<int>{30});
             EXPECT_EQ(p.m_vEncFramerateDen, V<int>{1001});
             EXPECT_EQ(p.m_vEncTimebaseNum, V<int>{1});
             EXPECT_EQ(p.m_vEncTimebaseDen, V<int>{90000});
         }},
        {enc("framerateNum=-1"), false, err("Invalid Encode framerateNum!")},
        {enc("timebaseDen=-5"), false, err("Invalid Encode timebaseDen!")},
        {enc("framerateDen=-1"), false, err("Invalid Encode framerateDen!")},
        {enc("timebaseNum"), false, err("Invalid Encode timebaseNum!")},
        {enc("maxbFrames=-2"), false, err("Invalid Encode maxbFrames!")},
        {enc("url="), false, err("Invalid Encode url!")},
        {enc("heigth=1"), true, err("wrong param heigth=1 in encode")},
    });
}

// Each accepted encType adds to m_iEncDeviceMask: 4 gives 1, 3 gives 2, and 0 followed by 1 gives
// 3. A refused value leaves the mask at 0.
TEST(EncodeSection, EncTypeSetsDeviceMask) {
    cfgtest::runCases({
        {enc("encType=4"), true, "",
         [](const Parser& p) {
             EXPECT_EQ(p.m_vEncEncType, V<int>{4});
             // Both the encType list and the mask are filled from the same line.
             EXPECT_EQ(p.m_iEncDeviceMask, 1);
         }},
        {enc("encType=3"), true, "", [](const Parser& p) { EXPECT_EQ(p.m_iEncDeviceMask, 2); }},
        {enc("encType=0\nencType=1"), true, "", [](const Parser& p) { EXPECT_EQ(p.m_iEncDeviceMask, 3); }},
        {enc("encType=5"), false, err("Invalid Encode encType!"),
         [](const Parser& p) { EXPECT_EQ(p.m_iEncDeviceMask, 0); }},
    });
}

// Lists are per key, not per section: the url list has two entries while width and tag have one,
// taken from the second section. "tags=2" is stored as a tag.
TEST(EncodeSection, ListsAndThreadGroups) {
    cfgtest::runCases({
        // Only the second section has a width: it is element 0.
        {"[Encode]\nurl=a.h264\n[Encode]\nurl=b.h264\nwidth=640\ntags=2\n", true, "",
         [](const Parser& p) {
             // One url from each [Encode] section.
             EXPECT_EQ(p.m_vEncUrl.size(), 2u);
             EXPECT_EQ(p.m_vEncWidth, V<int>{640});
             EXPECT_EQ(p.m_vEncTag, V<int>{2});
         }},
        {enc("thread_group=g1"), false, err("Invalid Encode thread_group!")},
        {"[System]\nthread_group=g\n" + enc("thread_group=g1\nthread=2"), true, "",
         [](const Parser& p) {
             // With [System] naming a group first, thread_group and thread both store their values
             // in the same section.
             EXPECT_EQ(p.m_vEncThreadGroup, V<std::string>{"g1"});
             EXPECT_EQ(p.m_vEncThread, V<int>{2});
         }},
        {enc("pre_processing=e.py:pre\npost_processing=e.py\nget_object=e.py:o:p"), true, "",
         [](const Parser& p) {
             // "e.py:pre" splits at the colon, so the function is "pre".
             EXPECT_EQ(p.m_EncPreProc.m_vFunc, V<std::string>{"pre"});
             // A hook value with no function part gets the function "main".
             EXPECT_EQ(p.m_EncPostProc.m_vFunc, V<std::string>{"main"});
             // get_object takes a third colon-separated part as its parameter.
             EXPECT_EQ(p.m_EncGetObject.m_vParam, V<std::string>{"p"});
         }},
    });
}

}  // namespace
