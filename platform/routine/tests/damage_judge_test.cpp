// Which pictures a decoder may hand on, judged in decoding order: scripts of
// what a decoder takes and gives (packets sent, pictures out in display
// order, losses), each with the pictures expected handed on.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "DamageJudge.h"

using namespace sorv;

namespace {

// One step of a decoder's life. Packets are sent with the time stamps of
// `pts` in decoding order (numbered from 1); a picture out names the
// packet it was decoded from.
struct Step {
    enum Kind { Send, SendSuspect, Refused, FailedSomewhere, Out, OutKey, OutDamaged, Drain } kind;
    int64_t value;  // Send: its time stamp; Refused: the packet; Out*: the packet
};

Step send(int64_t pts) { return {Step::Send, pts}; }
Step suspect(int64_t pts) { return {Step::SendSuspect, pts}; }
Step refused(int64_t packet) { return {Step::Refused, packet}; }
Step failedSomewhere() { return {Step::FailedSomewhere, 0}; }
Step out(int64_t packet) { return {Step::Out, packet}; }
Step key(int64_t packet) { return {Step::OutKey, packet}; }
Step damaged(int64_t packet) { return {Step::OutDamaged, packet}; }
Step drain() { return {Step::Drain, 0}; }

// The packets whose pictures were handed on, in the order they were, as
// "1 4 3"; each picture is taken as soon as its verdict is known, as the
// decoder does. `pending` says what still waits.
std::string run(const std::vector<Step>& steps, size_t* pending = nullptr) {
    DamageJudge judge;
    std::vector<int64_t> shownPackets;  // the packet of every picture out, in order
    size_t taken = 0;
    std::ostringstream kept;
    auto takeAll = [&] {
        std::string why;
        for (DamageJudge::Verdict v; (v = judge.front(why)) != DamageJudge::Verdict::Pending; judge.take()) {
            if (v == DamageJudge::Verdict::Keep) kept << (kept.tellp() > 0 ? " " : "") << shownPackets[taken];
            ++taken;
        }
    };
    for (const Step& s : steps) {
        switch (s.kind) {
            case Step::Send: judge.sent(s.value, false); break;
            case Step::SendSuspect: judge.sent(s.value, true); break;
            case Step::Refused: judge.lost(s.value); break;
            case Step::FailedSomewhere: judge.lostSomewhere(); break;
            case Step::Out:
            case Step::OutKey:
            case Step::OutDamaged:
                shownPackets.push_back(s.value);
                judge.pictureOut(s.value, s.kind == Step::OutKey, s.kind == Step::OutDamaged ? "damaged" : "");
                break;
            case Step::Drain: judge.drained(); break;
        }
        takeAll();
    }
    if (pending != nullptr) *pending = judge.waiting();
    return kept.str();
}

}  // namespace

// A group I P B B (decoding order; shown I B B P) whose P is damaged: the
// B-frames decoded after it and from it leave the decoder first, and are
// not handed on; a whole P lets them go once it is out.
TEST(DamageJudge, BFramesShownBeforeADamagedReferenceAreNotHandedOn) {
    const struct {
        const char* what;
        std::vector<Step> steps;
        const char* kept;
    } cases[] = {
        {"whole", {send(0), send(120), send(40), send(80), key(1), out(3), out(4), out(2), send(240), drain()},
         "1 3 4 2"},
        {"damaged P", {send(0), send(120), send(40), send(80), key(1), out(3), out(4), damaged(2), drain()}, "1"},
        {"damaged B", {send(0), send(120), send(40), send(80), key(1), damaged(3), out(4), out(2), drain()},
         "1 2"},
        // After a damaged P, everything up to the next key frame; the key
        // frame and what follows it are whole again.
        {"up to the next key frame",
         {send(0), send(120), send(40), send(80), send(240), send(160), send(200), send(360), send(280),
          key(1), out(3), out(4), damaged(2), out(6), out(7), out(5), key(8), out(9), drain()},
         "1 8 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(c.steps), c.kept);
    }
}

// A picture waits for the packets decoded before it: the B-frames of a
// group wait until its P is out, and no longer.
TEST(DamageJudge, APictureWaitsOnlyForThePacketsDecodedBeforeIt) {
    size_t pending = 0;
    EXPECT_EQ(run({send(0), send(120), send(40), send(80), key(1), out(3), out(4)}, &pending), "1");
    EXPECT_EQ(pending, 2u);
    EXPECT_EQ(run({send(0), send(120), send(40), send(80), key(1), out(3), out(4), out(2)}, &pending), "1 3 4 2");
    EXPECT_EQ(pending, 0u);
}

// Packets that give no picture: one the decoder refused is lost at once;
// one it took without a picture is known as such when a picture of a later
// time stamp comes out, after kMaxReorder pictures without time stamps, or
// at the end; a suspect packet (its container marks it perhaps not whole)
// that gives no picture is lost, and one that gives a whole picture is not.
TEST(DamageJudge, PacketsThatGiveNoPictureAreToldApart) {
    const struct {
        const char* what;
        std::vector<Step> steps;
        const char* kept;
    } cases[] = {
        {"refused P", {send(0), send(120), refused(2), send(40), send(80), key(1), out(3), out(4), drain()}, "1"},
        {"refused, then a key frame",
         {send(0), send(40), refused(2), send(80), key(1), key(3), drain()}, "1 3"},
        {"a packet without a picture, then later time stamps",
         {send(0), send(40), send(80), key(1), out(3), drain()}, "1 3"},
        {"suspect, whole", {send(0), suspect(40), send(80), key(1), out(2), out(3), drain()}, "1 2 3"},
        {"suspect without a picture", {send(0), suspect(40), send(80), key(1), out(3), drain()}, "1"},
        {"suspect, damaged", {send(0), suspect(40), send(80), key(1), damaged(2), out(3), drain()}, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(c.steps), c.kept);
    }
    // Without time stamps, a packet that gives nothing holds the pictures
    // after it only until kMaxReorder pictures of later packets are out.
    std::vector<Step> steps{send(DamageJudge::kNoPts), send(DamageJudge::kNoPts)};
    steps.push_back(key(1));
    for (int i = 0; i <= DamageJudge::kMaxReorder; ++i) {
        steps.push_back(send(DamageJudge::kNoPts));
        steps.push_back(out(3 + i));
    }
    size_t pending = 0;
    const std::string kept = run(steps, &pending);
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), ' ') + 1, DamageJudge::kMaxReorder + 2) << kept;
}

// A failure the decoder gives without naming its packet counts at the
// oldest packet whose picture is not out, which is it or one before it: the
// pictures decoded from there on are dropped up to the next key frame.
TEST(DamageJudge, AFailureWithoutItsPacketCountsAtTheOldestPictureNotOut) {
    EXPECT_EQ(run({send(0), send(120), send(40), send(80), key(1), failedSomewhere(), out(3), out(4), out(2),
                   send(160), key(5), drain()}),
              "1 5");
    EXPECT_EQ(run({send(0), key(1), failedSomewhere(), send(40), out(2), send(80), key(3), drain()}), "1 3");
}

// An open group of pictures: the pictures decoded after a key frame but
// shown before it may refer to the pictures before it, so they are dropped
// when those were damaged; the ones shown after the key frame are whole.
TEST(DamageJudge, LeadingPicturesOfAKeyFrameAfterDamageAreDropped) {
    // I1 P2 | I3 B4 B5 P6: B4 and B5 are shown before I3.
    EXPECT_EQ(run({send(0), send(40), send(120), send(80), send(100), send(200), key(1), damaged(2), out(4), out(5),
                   key(3), out(6), drain()}),
              "1 3 6");
    EXPECT_EQ(run({send(0), send(40), send(120), send(80), send(100), send(200), key(1), out(2), out(4), out(5),
                   key(3), out(6), drain()}),
              "1 2 4 5 3 6");
}
