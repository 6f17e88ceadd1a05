// The bound on log lines a kind may repeat: the first few of an interval in
// full, the rest counted and the count logged once the interval is over.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "RepeatedLog.h"
#include "log_capture.h"
#include "sorv_log.h"

namespace {

using sorv::RepeatedLog;
using sorv_test::LogCapture;

int countOf(const std::vector<std::string>& lines, const std::string& needle) {
    int n = 0;
    for (const std::string& l : lines) n += l.find(needle) != std::string::npos;
    return n;
}

TEST(RepeatedLog, TheFirstFewInFullThenACountOnceTheIntervalEnds) {
    LogCapture cap;
    RepeatedLog log("test refusals", std::chrono::milliseconds(200));
    int full = 0;
    for (int i = 0; i < 1000; ++i) full += log.admit();
    EXPECT_EQ(full, RepeatedLog::kFullLines);
    EXPECT_EQ(log.leftOut(), 1000u - RepeatedLog::kFullLines);
    EXPECT_EQ(countOf(cap.lines(), "more test refusals"), 0);
    // The next occurrence after the interval logs the count and is logged
    // in full itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_TRUE(log.admit());
    EXPECT_EQ(countOf(cap.lines(), "995 more test refusals in the last 0 s were not logged"), 1) << cap.text();
    // A burst that stops is counted by the housekeeping flush.
    for (int i = 0; i < 10; ++i) log.admit();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    RepeatedLog::flushAll();
    EXPECT_EQ(countOf(cap.lines(), "6 more test refusals"), 1) << cap.text();
    RepeatedLog::flushAll();
    EXPECT_EQ(countOf(cap.lines(), "more test refusals"), 2);
}

TEST(RepeatedLog, ManyThreadsShareTheBound) {
    RepeatedLog log("shared refusals", std::chrono::seconds(60));
    std::vector<std::thread> threads;
    std::atomic<int> full{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) full += log.admit();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(full.load(), RepeatedLog::kFullLines);
    EXPECT_EQ(log.leftOut(), 8000u - RepeatedLog::kFullLines);
}

TEST(RepeatedLog, EachClientHasAShareOfTheLinesAndAllTogetherABound) {
    RepeatedLog log("client refusals", std::chrono::seconds(60));
    // One client repeating a line at will takes its own share only.
    int flooder = 0;
    for (int i = 0; i < 1000; ++i) flooder += log.admit("peer 127.0.0.2");
    EXPECT_EQ(flooder, RepeatedLog::kFullLines);
    int other = 0;
    for (int i = 0; i < 3; ++i) other += log.admit("peer 127.0.0.3");
    EXPECT_EQ(other, 3);
    // Many clients together: no more than the bound of all.
    int all = flooder + other;
    for (int c = 0; c < 100; ++c) {
        for (int i = 0; i < 10; ++i) all += log.admit("peer 10.0.0." + std::to_string(c));
    }
    EXPECT_EQ(all, RepeatedLog::kFullLinesAll);
    EXPECT_EQ(log.leftOut(), 1000u + 3u + 1000u - RepeatedLog::kFullLinesAll);
}

TEST(RepeatedLog, ASourceNamesTheClientOfWhatItsThreadLogs) {
    RepeatedLog log("scoped refusals", std::chrono::seconds(60));
    int asked = 0;
    int full = 0;
    {
        const RepeatedLog::Source a([&] {
            ++asked;
            return std::string("peer a");
        });
        for (int i = 0; i < 100; ++i) full += log.admit();
        {
            const RepeatedLog::Source b([] { return std::string("peer b"); });
            for (int i = 0; i < 100; ++i) full += log.admit();
        }
        // a's share is spent; back in a's scope nothing more is logged.
        full += log.admit();
    }
    EXPECT_EQ(full, 2 * RepeatedLog::kFullLines);
    EXPECT_EQ(asked, 1);
    // Outside any source the lines are nobody's in particular, with a share of their own.
    for (int i = 0; i < 100; ++i) full += log.admit();
    EXPECT_EQ(full, 3 * RepeatedLog::kFullLines);
}

TEST(QuotedText, EscapedAndCutWithItsWholeLength) {
    const struct {
        std::string text;
        size_t most;
        std::string shown;
    } cases[] = {
        {"agent_t-42", 200, "\"agent_t-42\""},
        {"", 200, "\"\""},
        // A line break or a terminal's escape never reaches the log as such.
        {"4\r\nE1216 00:00:00.000000 1 forged.cpp:1] FORGED", 200,
         "\"4\\r\\nE1216 00:00:00.000000 1 forged.cpp:1] FORGED\""},
        {"\x1b[31mred\x1b[m\t\x7f", 200, "\"\\x1b[31mred\\x1b[m\\t\\x7f\""},
        // Nor can the text end its quotes.
        {"a\" b\\", 200, "\"a\\\" b\\\\\""},
        {"caf\xc3\xa9", 200, "\"caf\\xc3\\xa9\""},
        // Cut after as many characters, never inside an escape, with the
        // whole length said.
        {std::string(60000, 'x'), 200, "\"" + std::string(200, 'x') + "\"... (60000 bytes)"},
        {std::string(100, '\n'), 5, "\"\\n\\n\"... (100 bytes)"},
        {"abcde", 5, "\"abcde\""},
    };
    for (const auto& c : cases) EXPECT_EQ(sorv::quoted(c.text, c.most), c.shown) << c.text.size();
    EXPECT_EQ(sorv::quoted(std::string(1000, 'y')).size(),
              sorv::kQuotedBytes + 2 + std::string("... (1000 bytes)").size());
}

TEST(RepeatedLog, ALineIsOneLineOfTheLogAtMostKLineBytesLong) {
    LogCapture cap;
    RepeatedLog log("one-line lines", std::chrono::seconds(60));
    LOG_BOUNDED(WARNING, log) << "a\nE1216 00:00:00.000000 1 forged.cpp:1] FORGED\rend";
    LOG_BOUNDED(WARNING, log) << std::string(10000, 'z');
    const std::vector<std::string> lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u) << cap.text();
    EXPECT_EQ(lines[0], "a\\nE1216 00:00:00.000000 1 forged.cpp:1] FORGED\\rend");
    EXPECT_EQ(lines[1].size(), RepeatedLog::kLineBytes);
    EXPECT_NE(lines[1].find("zz... (10000 bytes)"), std::string::npos) << lines[1].substr(4000);
}

TEST(RepeatedLog, EachClientsLinesOfAllKindsAreBoundInBytes) {
    LogCapture cap;
    sorv::SourceBytes bytes(1000, std::chrono::milliseconds(300));
    RepeatedLog a("byte-bound lines a", std::chrono::seconds(60), &bytes);
    RepeatedLog b("byte-bound lines b", std::chrono::seconds(60), &bytes);
    const std::string text(300, 't');
    // About 370 bytes a line as written (its text and glog's framing): two
    // of a client's lines fit its 1000 bytes, of whatever kind.
    for (int i = 0; i < 3; ++i) {
        LOG_BOUNDED_FOR(WARNING, a, "peer x") << text;
        LOG_BOUNDED_FOR(WARNING, b, "peer x") << text;
    }
    const int written = static_cast<int>(cap.lines().size());
    EXPECT_EQ(written, 2) << cap.text();
    EXPECT_EQ(a.leftOut() + b.leftOut(), 4u);
    // Another client has its own bytes; lines of no client have none to spend.
    LOG_BOUNDED_FOR(WARNING, a, "peer y") << text;
    LOG_BOUNDED(WARNING, b) << text;
    LOG_BOUNDED(WARNING, b) << text;
    LOG_BOUNDED(WARNING, b) << text;
    EXPECT_EQ(static_cast<int>(cap.lines().size()), written + 4);
    // The next interval gives the client its bytes again.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    LOG_BOUNDED_FOR(WARNING, b, "peer x") << text;
    EXPECT_EQ(static_cast<int>(cap.lines().size()), written + 5);
}

TEST(RepeatedLog, ErrorsOfFramesThatFailAloneAreBoundedAndStillNoted) {
    LogCapture cap(sorv::LOG_MASK_ERROR);
    for (int frame = 0; frame < 50; ++frame) {
        sorv::FrameFailure failure;
        {
            sorv::FrameFailure::Scope scope(&failure);
            SORV_LOG_ERROR("frame %d has no picture to scale\n", frame);
        }
        EXPECT_EQ(failure.reason(), "frame " + std::to_string(frame) + " has no picture to scale");
    }
    EXPECT_EQ(countOf(cap.lines(), "has no picture to scale"), RepeatedLog::kFullLines);
    // Errors outside a frame's work are all written.
    for (int i = 0; i < 20; ++i) SORV_LOG_ERROR("the run's error %d\n", i);
    EXPECT_EQ(countOf(cap.lines(), "the run's error"), 20);
}

}  // namespace
