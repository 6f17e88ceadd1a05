/*
 * Tests for the sorv log statements: which levels reach glog under the process mask, glog
 * verbosity and a LocalLogMask in force; what an ErrorRecord notes; and how prepare_log formats.
 * Each test captures the written lines with LogCapture, built with the mask the test sets. The
 * tests that raise FLAGS_v put it back to 0 before asserting, so later tests start from the same
 * verbosity.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "log_capture.h"
#include "sorv_log.h"

namespace {

using sorv_test::LogCapture;

TEST(LogConvention, OnlyLevelsInTheMaskAreWritten) {
    // Zero verbosity keeps the perf and statistic lines out on verbosity alone.
    FLAGS_v = 0;
    LogCapture cap(sorv::LOG_MASK_ERROR);
    SORV_LOG_ERROR("bad %d\n", 7);
    SORV_LOG_WARNING("warn\n");
    SORV_LOG_INFO("info\n");
    SORV_LOG_PERF("perf\n");
    SORV_LOG_STATISTIC("stat\n");
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[sorv][error]bad 7");  // glog drops the trailing newline
}

TEST(LogConvention, PrefixesPerLevel) {
    // Statistic is the most verbose level. Verbosity 16 lets it through, and the next test shows
    // that 8 does not.
    FLAGS_v = 16;
    LogCapture cap(sorv::LOG_MASK_ALL);
    SORV_LOG_ERROR("e");
    SORV_LOG_WARNING("w");
    SORV_LOG_INFO("i");
    SORV_LOG_PERF("p");
    SORV_LOG_STATISTIC("s");
    FLAGS_v = 0;
    std::vector<std::string> want{"[sorv][error]e", "[sorv][warning]w", "[sorv][info]i", "[sorv][perf]p",
                                  "[sorv][statistic]s"};
    EXPECT_EQ(cap.lines(), want);
}

TEST(LogConvention, VerboseLevelsNeedGlogVerbosity) {
    // At 8 the perf line passes and the statistic line is dropped. This puts statistic above perf
    // in glog verbosity.
    FLAGS_v = 8;
    LogCapture cap(sorv::LOG_MASK_ALL);
    SORV_LOG_PERF("p");
    SORV_LOG_STATISTIC("s");
    FLAGS_v = 0;
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0], "[sorv][perf]p");
}

// An owner's mask (a pipeline's) governs the lines of the threads where it
// is in force, and only those: other threads keep the process's mask.
TEST(LocalLogMask, GovernsTheThreadsWhereItIsInForceOnly) {
    // Traced: the loud scope writes the first info line. The spawned thread has no scope, so under
    // the process's error mask it writes only its error. Quiet drops both errors, and the null
    // scope leaves quiet in force. After set(WARNING), loud drops info and keeps the warning.
    FLAGS_v = 0;
    LogCapture cap(sorv::LOG_MASK_ERROR);  // the process's mask
    sorv::LocalLogMask quiet(sorv::LOG_MASK_NONE);
    sorv::LocalLogMask loud(sorv::LOG_MASK_ALL);
    {
        sorv::LocalLogMask::Scope scope(&loud);
        SORV_LOG_INFO("loud info\n");
        std::thread([] {
            SORV_LOG_INFO("another thread's info\n");
            SORV_LOG_ERROR("another thread's error\n");
        }).join();
        {
            sorv::LocalLogMask::Scope inner(&quiet);
            SORV_LOG_ERROR("quiet error\n");
            sorv::LocalLogMask::Scope none(nullptr);
            SORV_LOG_ERROR("still quiet\n");
        }
        // A new mask holds at once where the owner's mask is in force.
        loud.set(sorv::LOG_MASK_WARNING);
        SORV_LOG_INFO("info after the change\n");
        SORV_LOG_WARNING("warning after the change\n");
    }
    SORV_LOG_INFO("info after the scope\n");
    const std::vector<std::string> want{"[sorv][info]loud info", "[sorv][error]another thread's error",
                                        "[sorv][warning]warning after the change"};
    EXPECT_EQ(cap.lines(), want);
    // The process's mask is untouched while local masks are not process-wide.
    EXPECT_EQ(sorv::gLog->m_mask.load(), sorv::LOG_MASK_ERROR);

    // A program that runs one owner alone makes each owner's mask its own.
    sorv::LogUtils::setLocalMasksProcessWide(true);
    loud.set(sorv::LOG_MASK_INFO);
    sorv::LogUtils::setLocalMasksProcessWide(false);
    EXPECT_EQ(sorv::gLog->m_mask.load(), sorv::LOG_MASK_INFO);
    quiet.set(sorv::LOG_MASK_NONE);
    EXPECT_EQ(sorv::gLog->m_mask.load(), sorv::LOG_MASK_INFO);
}

TEST(ErrorRecord, KeepsTheFirstErrorOfItsThreadsOnlyAndNothingOnceClosed) {
    // Errors are noted even with every level masked, because collecting() makes error statements
    // format.
    LogCapture cap(sorv::LOG_MASK_NONE);  // noted even when errors are not written
    int calls = 0;
    std::string told;
    sorv::ErrorRecord record([&](const std::string& first) {
        ++calls;
        told = first;
    });
    // Before the scope the thread has no record, so nothing is noted.
    SORV_LOG_ERROR("before any scope\n");
    {
        sorv::ErrorRecord::Scope scope(&record);
        // The record is thread-local. This thread opened no scope, so its error is not noted.
        std::thread([] { SORV_LOG_ERROR("another thread\n"); }).join();
        SORV_LOG_WARNING("a warning\n");
        SORV_LOG_ERROR("Cannot open %s: %s\n", "x.mp4", "No such file or directory");
        SORV_LOG_ERROR("second\n");
    }
    SORV_LOG_ERROR("after the scope\n");
    // The trailing newline is dropped, and the later "second" error is ignored.
    EXPECT_EQ(record.first(), "Cannot open x.mp4: No such file or directory");
    EXPECT_EQ((std::make_pair(calls, told)), (std::make_pair(1, record.first())));
    EXPECT_TRUE(cap.lines().empty());

    // A closed record ignores every note, so first() stays empty.
    sorv::ErrorRecord closed;
    closed.close();
    sorv::ErrorRecord::Scope scope(&closed);
    SORV_LOG_ERROR("after a stop\n");
    EXPECT_EQ(closed.first(), "");
}

TEST(PrepareLog, BoundedToTheBuffer) {
    // Sixteen sentinel bytes past kLogBufSize show that nothing is written beyond the buffer.
    char buf[sorv::LogUtils::kLogBufSize + 16];
    std::fill(std::begin(buf), std::end(buf), 'Z');
    // 1023 characters plus the NUL fill 1024 bytes exactly, so nothing is cut.
    std::string exact(1023, 'a');
    sorv::LogUtils::prepare_log(buf, "%s", exact.c_str());
    EXPECT_EQ(std::string(buf), exact);

    std::string longer(5000, 'b');
    sorv::LogUtils::prepare_log(buf, "%s", longer.c_str());
    EXPECT_EQ(std::string(buf), std::string(1023, 'b'));
    for (size_t i = sorv::LogUtils::kLogBufSize; i < sizeof(buf); ++i) EXPECT_EQ(buf[i], 'Z');
}

TEST(PrepareLog, OutsideTextIsAnArgumentNotAFormat) {
    LogCapture cap(sorv::LOG_MASK_ERROR);
    // The text goes in as a %s argument, so its directives are printed literally and never
    // interpreted.
    const char* hostile = "%s%s%n%x";
    SORV_LOG_ERROR("Invalid value %s!\n", hostile);
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0], "[sorv][error]Invalid value %s%s%n%x!");
}

}  // namespace
