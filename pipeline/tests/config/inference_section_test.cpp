/*
 * Tests how [Inference] lines are read: which stored list a key goes to by its prefix and the
 * order in which keys are tried, how integer values are checked and bounded, how score and weight
 * keys set the per-device flags, how hook values split at colons, and how lists grow over several
 * sections. Stores made before a refused line stay visible to a case's check, so some cases look
 * at both the error and what was already kept.
 */
#include <climits>
#include <cmath>

#include "config_test_util.h"

using cfgtest::Case;
using cfgtest::err;
using cfgtest::V;
using sorv::Parser;

namespace {

// Puts the lines under one [Inference] header and ends them with a newline.
std::string inf(const std::string& lines) { return "[Inference]\n" + lines + "\n"; }

// Keys are found by prefix. "threads" is read as thread and "batch_size" as batch. A leading blank
// matches no key and is reported back in the warning.
TEST(InferenceSection, KeysByPrefixAndOrder) {
    cfgtest::runCases({
        // thread_group is tried before thread.
        {inf("thread_group=0-3"), true, "",
         [](const Parser& p) {
             EXPECT_EQ(p.m_vInferThreadGroup, V<std::string>{"0-3"});
             // The thread list stays empty, so the thread_group line is not also read as thread.
             EXPECT_TRUE(p.m_vInferThread.empty());
         }},
        {inf("threads=4\nbatch_size=8"), true, "",
         [](const Parser& p) {
             // "threads=4" lands in the thread list, which shows that a key only has to begin with
             // a known name.
             EXPECT_EQ(p.m_vInferThread, V<int>{4});
             EXPECT_EQ(p.m_vInferBatch, V<int>{8});
         }},
        // Only the first '=' separates key and value.
        {inf("model=/data/a=b.xml\nweight=/data/a.bin"), true, "",
         [](const Parser& p) {
             // Everything after the first '=' is the value, so a path that contains '=' is kept
             // whole.
             EXPECT_EQ(p.m_vInferModel, V<std::string>{"/data/a=b.xml"});
             EXPECT_EQ(p.m_vInferWeight, V<std::string>{"/data/a.bin"});
         }},
        // A blank before the key matches nothing; an empty line is silent.
        {inf(" batch=4\n\nfoo=1"), true, err("wrong param foo=1 in Inference"),
         [](const Parser& p) { EXPECT_TRUE(p.m_vInferBatch.empty()); }},
        {inf(" batch=4"), true, err("wrong param  batch=4 in Inference")},
    });
}

// The rules these cases show: batch and group must be at least 1, and tag and
// cpu_threads_per_stream must not be negative. Leading blanks and trailing text around a number
// are skipped, so "batch= 2x" gives 2. A value of 99999999999 is clamped to INT_MAX and a large
// negative one to the lowest int, which nreq then refuses. cpu_throughput_streams keeps negative
// numbers. cpu_bind_thread and cpu_affinity are stored as text. For cpu_affinity, "0x0F" and an
// empty value are refused.
TEST(InferenceSection, IntegerKeys) {
    cfgtest::runCases({
        // A batch holds at least one item; a value without a number is no 0.
        {inf("batch=abc"), false, err("Invalid Inference batch!"),
         [](const Parser& p) { EXPECT_TRUE(p.m_vInferBatch.empty()); }},
        {inf("batch=0"), false, err("Invalid Inference batch!")},
        {inf("batch= 2x"), true, "", [](const Parser& p) { EXPECT_EQ(p.m_vInferBatch, V<int>{2}); }},
        {inf("batch=-1"), false, err("Invalid Inference batch!")},
        {inf("batch="), false, err("Invalid Inference batch!")},
        {inf("batch"), false, err("Invalid Inference batch!")},
        // Beyond the 32-bit range the value saturates instead of wrapping.
        {inf("batch=99999999999\nnreq=-99999999999"), false, err("Invalid Inference nreq!"),
         [](const Parser& p) { EXPECT_EQ(p.m_vInferBatch, V<int>{INT_MAX}); }},
        {inf("tag=-3"), false, err("Invalid Inference tag!")},
        {inf("group=-1"), false, err("Invalid Inference group!")},
        // A group holds at least one frame, as a batch one item.
        {inf("group=0"), false, err("Invalid Inference group!")},
        {inf("group=abc"), false, err("Invalid Inference group!")},
        {inf("group=1"), true, "", [](const Parser& p) { EXPECT_EQ(p.m_vInferGroup, V<int>{1}); }},
        {inf("cpu_threads_per_stream=-1"), false, err("Invalid Inference cpu_threads_per_stream!")},
        // cpu_throughput_streams stores negative values.
        {inf("cpu_throughput_streams=-2"), true, "",
         [](const Parser& p) { EXPECT_EQ(p.m_vInferCpuThroughputStreams, V<int>{-2}); }},
        {inf("cpu_throughput_streams="), false, err("Invalid Inference cpu_throughput_streams!")},
        // cpu_bind_thread is checked as a number but stored as written.
        {inf("cpu_bind_thread=YES"), true, "",
         [](const Parser& p) { EXPECT_EQ(p.m_vInferCpuBindThread, V<std::string>{"YES"}); }},
        {inf("cpu_bind_thread=-1"), false, err("Invalid Inference cpu_bind_thread!")},
        {inf("cpu_affinity=00001111"), true, "",
         [](const Parser& p) { EXPECT_EQ(p.m_vInferCpuAffinity, V<std::string>{"00001111"}); }},
        {inf("cpu_affinity=0x0F"), false, err("Invalid Inference cpu_affinity!")},
        {inf("cpu_affinity="), false, err("Invalid Inference cpu_affinity!")},
    });
}

// A score or weight line for a device sets only that device's flag: cpu_scalescore=0 and
// gpu_weight=2 set the CPU and GPU flags and leave VPU and multi unset. Negative, NaN and infinite
// scores are refused. Any value for multi_scalescore fills all six lists with 1.0 or 1.
TEST(InferenceSection, ScoresAndFlags) {
    cfgtest::runCases({
        {inf("cpu_scalescore=0\ngpu_weight=2"), true, "",
         [](const Parser& p) {
             // A score of 0 is accepted, so the lower bound on scores is inclusive.
             EXPECT_EQ(p.m_vInferCpuScaleScore, V<double>{0.0});
             EXPECT_EQ(p.m_vInferGpuWeight, V<int>{2});
             EXPECT_TRUE(p.m_bCpuScored);
             EXPECT_TRUE(p.m_bGpuScored);
             EXPECT_FALSE(p.m_bVpuScored);
             EXPECT_FALSE(p.m_bMultiScored);
         }},
        {inf("cpu_scalescore=-0.5"), false, err("Invalid Inference cpu_scalescore!")},
        // Not-a-number and infinity are no usable scores.
        {inf("gpu_scalescore=nan"), false, err("Invalid Inference gpu_scalescore!"),
         [](const Parser& p) { EXPECT_TRUE(p.m_vInferGpuScaleScore.empty()); }},
        {inf("vpu_scalescore=inf"), false, err("Invalid Inference vpu_scalescore!")},
        {inf("vpu_weight=-1"), false, err("Invalid Inference vpu_weight!")},
        {inf("multi_scalescore=anything"), true, "",
         [](const Parser& p) {
             // "anything" is not read as a number; the presence of the key alone fills the
             // defaults.
             EXPECT_EQ(p.m_vInferCpuScaleScore, V<double>{1.0});
             EXPECT_EQ(p.m_vInferGpuScaleScore, V<double>{1.0});
             EXPECT_EQ(p.m_vInferVpuScaleScore, V<double>{1.0});
             EXPECT_EQ(p.m_vInferCpuWeight, V<int>{1});
             EXPECT_EQ(p.m_vInferGpuWeight, V<int>{1});
             EXPECT_EQ(p.m_vInferVpuWeight, V<int>{1});
             // Only the multi flag is set, even though all the per-device lists were filled.
             EXPECT_TRUE(p.m_bMultiScored);
             EXPECT_FALSE(p.m_bCpuScored);
         }},
        // The six elements go in before the value is refused.
        {inf("multi_scalescore="), false, err("Invalid Inference multi_scalescore!"),
         [](const Parser& p) {
             // After the empty value is refused, the defaults already appended stay in place,
             // while the multi flag is left unset.
             EXPECT_EQ(p.m_vInferVpuWeight, V<int>{1});
             EXPECT_FALSE(p.m_bMultiScored);
         }},
    });
}

// The first colon separates the file. For pre and post processing the rest is the function, so
// "a:b:c" gives the function "b:c". For get_object, a second colon separates the function from a
// parameter that keeps any further colons. A missing function part becomes "main", but an empty
// one after a colon stays empty.
TEST(InferenceSection, HookValues) {
    cfgtest::runCases({
        {inf("pre_processing=a.py\npost_processing=a.py:\nget_object=det.py"), true, "",
         [](const Parser& p) {
             // With no colon, the whole value is the file name.
             EXPECT_EQ(p.m_InferPreProc.m_vFile, V<std::string>{"a.py"});
             EXPECT_EQ(p.m_InferPreProc.m_vFunc, V<std::string>{"main"});
             // "a.py:" has a colon followed by nothing, so the function is empty rather than
             // "main".
             EXPECT_EQ(p.m_InferPostProc.m_vFunc, V<std::string>{""});
             EXPECT_EQ(p.m_InferGetObject.m_vFile, V<std::string>{"det.py"});
             EXPECT_EQ(p.m_InferGetObject.m_vFunc, V<std::string>{"main"});
             EXPECT_EQ(p.m_InferGetObject.m_vParam, V<std::string>{""});
         }},
        {inf("pre_processing=a:b:c\nget_object=det.py:run:cfg:x\nget_object=o.py:f"), true, "",
         [](const Parser& p) {
             EXPECT_EQ(p.m_InferPreProc.m_vFile, V<std::string>{"a"});
             EXPECT_EQ(p.m_InferPreProc.m_vFunc, V<std::string>{"b:c"});
             // The three get_object lists grow together, one entry per line. A line without a
             // parameter adds "" so the indexes stay matched.
             EXPECT_EQ(p.m_InferGetObject.m_vFile, (V<std::string>{"det.py", "o.py"}));
             EXPECT_EQ(p.m_InferGetObject.m_vFunc, (V<std::string>{"run", "f"}));
             EXPECT_EQ(p.m_InferGetObject.m_vParam, (V<std::string>{"cfg:x", ""}));
         }},
        {inf("get_object="), false, err("Invalid Inference get_object!")},
        {inf("post_processing"), false, err("Invalid Inference post_processing!")},
    });
}

// Each value of a repeated key appends to one list shared by all [Inference] sections.
TEST(InferenceSection, ListsGrowOverSections) {
    cfgtest::runCases({
        {"[Inference]\nbatch=1\n[Inference]\nbatch=4\n", true, "",
         [](const Parser& p) { EXPECT_EQ(p.m_vInferBatch, (V<int>{1, 4})); }},
        // A section without the key adds nothing: the second value moves to index 0.
        {"[Inference]\nmodel=a.xml\n[Inference]\nmodel=b.xml\nbatch=4\n", true, "",
         [](const Parser& p) {
             // Two model entries, one from each section.
             EXPECT_EQ(p.m_vInferModel.size(), 2u);
             // The single batch sits at index 0 even though it came from the second section, so
             // list indexes do not name sections.
             EXPECT_EQ(p.m_vInferBatch, V<int>{4});
         }},
    });
}

}  // namespace
