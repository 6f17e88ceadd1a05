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

// One step of a decoder's life. Packets are sent in decoding order
// (numbered from 1), each written with the time stamp its file gives it,
// which shows where its picture is shown to the reader of a script: the
// judge is not told it. A picture out names the packet it was decoded from.
struct Step {
    enum Kind {
        Send, SendSuspect, Refused, FailedSomewhere, Reported, ReportedMissing, Out, OutKey, OutDamaged, Drain,
        Restart, GapAfterNewest, HoldFrom, Release, RestartAt, StartAgain, RestartingAt
    } kind;
    int64_t value;  // Send: the file's time stamp; Refused, Reported*, Out*: the packet
    int reorderDelay = -1;  // Send: the decoder's reorder delay (-1: not known)
    int64_t given = DamageJudge::kUnnamed;  // Out*: the packet as the decoder took which it gave it
};

Step send(int64_t pts) { return {Step::Send, pts}; }
Step suspect(int64_t pts) { return {Step::SendSuspect, pts}; }
// Sent to a decoder that says it holds back `delay` pictures to show them in
// order.
Step sendHolding(int64_t pts, int delay) { return {Step::Send, pts, delay}; }
Step refused(int64_t packet) { return {Step::Refused, packet}; }
Step failedSomewhere() { return {Step::FailedSomewhere, 0}; }
Step out(int64_t packet) { return {Step::Out, packet}; }
Step key(int64_t packet) { return {Step::OutKey, packet}; }
Step damaged(int64_t packet) { return {Step::OutDamaged, packet}; }
Step drain() { return {Step::Drain, 0}; }
Step reported(int64_t packet) { return {Step::Reported, packet}; }
Step missingBefore(int64_t packet) { return {Step::ReportedMissing, packet}; }
// The decoder is drained, flushed and starts afresh (one that recovers).
Step restart() { return {Step::Restart, 0}; }
// The bitstream shows something lost after the newest packet sent.
Step gap() { return {Step::GapAfterNewest, 0}; }
// The pictures of `packet` (a key frame) and later wait while the decoder
// may yet be restarted before it; released: it will not be.
Step holdFrom(int64_t packet) { return {Step::HoldFrom, packet}; }
Step release() { return {Step::Release, 0}; }
// Damage said late of a packet before the held key frame `packet`: the
// decoder is drained, flushed and restarted there, and the packets from it
// will be sent again (what it gave of them is forgotten).
Step restartAt(int64_t packet) { return {Step::RestartAt, packet}; }
// The input starts again from its beginning (the next pass of a loop).
Step startAgain() { return {Step::StartAgain, 0}; }
// A picture of `packet` given as the decoder took packet `given`
// (DamageJudge::kDrained: as it was drained).
Step outGiven(int64_t packet, int64_t given) { return {Step::Out, packet, -1, given}; }
// The decoder is about to be drained for a restart before `packet`.
Step restartingAt(int64_t packet) { return {Step::RestartingAt, packet}; }

// The packets whose pictures were handed on, in the order they were, as
// "1 4 3"; each picture is taken as soon as its verdict is known, as the
// decoder does. `pending` says what still waits.
std::string run(const std::vector<Step>& steps, size_t* pending = nullptr, bool decoderRecovers = false,
                DamageJudge* after = nullptr) {
    DamageJudge judge(decoderRecovers);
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
            case Step::Send: judge.sent(false, s.reorderDelay); break;
            case Step::SendSuspect: judge.sent(true); break;
            case Step::Refused: judge.lost(s.value); break;
            case Step::FailedSomewhere: judge.lostSomewhere(); break;
            case Step::Out:
            case Step::OutKey:
            case Step::OutDamaged:
                shownPackets.push_back(s.value);
                judge.pictureOut(s.value, s.kind == Step::OutKey, s.kind == Step::OutDamaged ? "damaged" : "", s.given);
                break;
            case Step::Drain: judge.drained(); break;
            case Step::Reported: judge.reported(s.value, "error while decoding", false); break;
            case Step::ReportedMissing: judge.reported(s.value, "Missing reference picture", true); break;
            case Step::GapAfterNewest: judge.lostAfterNewest(); break;
            case Step::HoldFrom: judge.holdFrom(s.value); break;
            case Step::Release: judge.released(); break;
            case Step::RestartAt: {
                EXPECT_TRUE(judge.wantsRestartBefore(s.value));
                judge.drained();
                const std::vector<size_t> places = judge.forgetFrom(s.value);
                for (auto it = places.rbegin(); it != places.rend(); ++it)
                    shownPackets.erase(shownPackets.begin() + static_cast<std::ptrdiff_t>(taken + *it));
                judge.restarted();
                break;
            }
            case Step::RestartingAt: judge.restartingAt(s.value); break;
            case Step::StartAgain:
                judge.drained();
                judge.startedAnew();
                break;
            case Step::Restart:
                EXPECT_TRUE(judge.wantsRestart());
                judge.drained();
                judge.restarted();
                EXPECT_FALSE(judge.wantsRestart());
                break;
        }
        takeAll();
    }
    if (pending != nullptr) *pending = judge.waiting();
    if (after != nullptr) *after = judge;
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
// one it took without a picture is known as such after kMaxReorder pictures
// of later packets, or at the end; a suspect packet (its container marks it perhaps not whole)
// that gives no picture is lost, and one that gives a whole picture is not,
// but what its container lost may lie after it: the pictures decoded after
// it are dropped up to the next key frame.
TEST(DamageJudge, PacketsThatGiveNoPictureAreToldApart) {
    const struct {
        const char* what;
        std::vector<Step> steps;
        const char* kept;
    } cases[] = {
        {"refused P", {send(0), send(120), refused(2), send(40), send(80), key(1), out(3), out(4), drain()}, "1"},
        {"refused, then a key frame",
         {send(0), send(40), refused(2), send(80), key(1), key(3), drain()}, "1 3"},
        {"a packet without a picture, then the end",
         {send(0), send(40), send(80), key(1), out(3), drain()}, "1 3"},
        {"suspect, whole", {send(0), suspect(40), send(80), key(1), out(2), out(3), drain()}, "1 2"},
        {"suspect, then a key frame",
         {send(0), suspect(40), send(80), send(120), key(1), out(2), out(3), key(4), drain()}, "1 2 4"},
        {"suspect without a picture", {send(0), suspect(40), send(80), key(1), out(3), drain()}, "1"},
        {"suspect, damaged", {send(0), suspect(40), send(80), key(1), damaged(2), out(3), drain()}, "1"},
        // Its container marked the packet right before the key frame: that
        // key frame's own bytes may be what was lost.
        {"a key frame right after a suspect packet is no recovery",
         {send(0), key(1), suspect(40), out(2), send(80), key(3), send(120), out(4), send(160), key(5), drain()},
         "1 2 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(c.steps), c.kept);
        EXPECT_EQ(run(c.steps, nullptr, true), c.kept) << "a decoder that recovers";
    }
    // A packet that gives nothing holds the pictures after it only until
    // kMaxReorder pictures of later packets are out.
    std::vector<Step> steps{send(0), send(40)};
    steps.push_back(key(1));
    for (int i = 0; i <= DamageJudge::kMaxReorder; ++i) {
        steps.push_back(send(80 + 40 * i));
        steps.push_back(out(3 + i));
    }
    size_t pending = 0;
    const std::string kept = run(steps, &pending);
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), ' ') + 1, DamageJudge::kMaxReorder + 2) << kept;
}

// A gap the bitstream shows (H.264's frame numbers) after the newest packet
// sent counts as one its container marks there: the pictures decoded after
// it go up to the next key frame, those before it stay, whether the newest
// packet still waits or has been judged already.
TEST(DamageJudge, AGapAfterTheNewestPacketDropsWhatIsDecodedAfterIt) {
    // I1 P2 B3 | P4 B5 | I6: B5 comes out before P4.
    EXPECT_EQ(run({send(0), send(80), send(40), gap(), send(160), send(120), key(1), out(3), out(2), out(5), out(4),
                   send(200), key(6), drain()}),
              "1 3 2 6");
    // Without B-frames every packet before the gap has been judged.
    EXPECT_EQ(run({send(0), key(1), send(40), out(2), gap(), send(80), out(3), send(120), out(4), drain()}), "1 2");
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
// The key frame ends the drop whatever time stamps the file gives: right
// ones, all zero, its decoding stamps (the leading pictures then come out
// first with later stamps than the key frame's), or repeated ones.
TEST(DamageJudge, LeadingPicturesOfAKeyFrameAfterDamageAreDropped) {
    // I1 P2 | I3 B4 B5 P6: B4 and B5 are shown before I3.
    const struct {
        const char* what;
        int64_t stamps[6];
    } files[] = {
        {"right stamps", {0, 40, 120, 80, 100, 200}},
        {"all zero", {0, 0, 0, 0, 0, 0}},
        {"decoding stamps", {0, 40, 80, 120, 160, 200}},
        {"repeated", {0, 40, 40, 80, 80, 120}},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.what);
        std::vector<Step> steps;
        for (int64_t pts : f.stamps) steps.push_back(send(pts));
        std::vector<Step> damagedSteps = steps;
        damagedSteps.insert(damagedSteps.end(), {key(1), damaged(2), out(4), out(5), key(3), out(6), drain()});
        EXPECT_EQ(run(damagedSteps), "1 3 6");
        EXPECT_EQ(run(damagedSteps, nullptr, true), "1 3 6") << "a decoder that recovers";
        steps.insert(steps.end(), {key(1), out(2), out(4), out(5), key(3), out(6), drain()});
        EXPECT_EQ(run(steps), "1 2 4 5 3 6");
    }
}

// What the decoder says while it decodes a packet: a damaged picture goes,
// with what is decoded after it up to the next key frame, whatever the
// order they come out in; the pictures decoded before it stay. A report of
// a packet it does not name counts at the oldest picture not out.
TEST(DamageJudge, APacketTheDecoderReportsDamagedGoesWithWhatFollowsIt) {
    const struct {
        const char* what;
        std::vector<Step> steps;
        const char* kept;
    } cases[] = {
        // I1 P2 B3 B4 (shown I1 B3 B4 P2) P5 B6 B7, I8.
        {"said of P5 before its picture is out",
         {send(0), send(120), send(40), send(80), key(1), send(240), reported(5), out(3), out(4), out(2), send(160),
          send(200), send(360), out(6), out(7), out(5), key(8), drain()},
         "1 3 4 2 8"},
        {"said of B3 after it is out",
         {send(0), send(120), send(40), send(80), key(1), out(3), reported(3), out(4), out(2), drain()}, "1 2"},
        {"said of a packet already handed on: what still waits goes",
         {send(0), send(40), key(1), out(2), send(80), reported(2), out(3), send(120), key(4), drain()}, "1 2 4"},
        {"not naming its packet",
         {send(0), send(120), send(40), send(80), key(1), reported(DamageJudge::kUnnamed), out(3), out(4), out(2),
          drain()},
         "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(c.steps), c.kept);
    }
}

// A lost reference picture the decoder finds missing only at a later
// picture that names it: the B-frames decoded from the lost one before that,
// which have not been handed on, go too; a picture handed on stays handed
// on, and nothing before the last key frame is touched.
TEST(DamageJudge, AMissingReferenceDropsWhatWaitsSinceTheLastKeyFrame) {
    // I1 P2 | (P lost) Bref3 b4 b5 P6 | I7: b4 comes out before Bref3, and the
    // decoder says a reference is missing only when it decodes P6.
    EXPECT_EQ(run({send(0), send(80), key(1), out(2), send(160), send(120), send(200), out(4), send(240),
                   missingBefore(6), out(3), out(5), out(6), send(320), key(7), drain()}),
              "1 2 7");
    // Without a later key frame everything after the loss goes.
    EXPECT_EQ(run({send(0), send(40), key(1), out(2), send(120), missingBefore(3), out(3), drain()}), "1 2");
}

// On frame threads a decoder holds more pictures back than on one, so
// more of those decoded before a loss still wait when it says a reference
// is missing: what goes is what a decoder on one thread would still hold
// by then (by its reorder delay), so that the same pictures are handed on
// whatever its threads.
TEST(DamageJudge, AMissingReferenceTakesWhatADecoderOnOneThreadWouldStillHold) {
    // I1 P2 B3 P4 B5 P6 with one B-frame (delay 1): on one thread P2 and B3
    // are shown before P6 is decoded; P6 finds a reference missing while
    // frame threads still hold everything after I1.
    std::vector<Step> steps{sendHolding(0, 1), sendHolding(80, 1), sendHolding(40, 1), sendHolding(160, 1),
                            sendHolding(120, 1), sendHolding(240, 1), key(1), missingBefore(6),
                            out(3), out(2), out(5), out(4), out(6), drain()};
    EXPECT_EQ(run(steps), "1 3 2");
    // With the delay not known, everything since the key frame goes.
    for (Step& s : steps) s.reorderDelay = -1;
    EXPECT_EQ(run(steps), "1");
}

// A decoder that recovers shows no picture before its recovery point: at
// the stream's beginning, and once restarted after damage, its first whole
// picture ends the drop as a key frame does, unless it showed a damaged one
// first; what it did not show after the damage is counted.
TEST(DamageJudge, ADecoderThatRecoversEndsTheDropAtItsFirstWholePicture) {
    // Joined mid-way: the packets before the recovery point give nothing and
    // are reported (their references are missing).
    EXPECT_EQ(run({send(0), missingBefore(1), send(40), missingBefore(2), send(80), send(120), out(3), out(4),
                   drain()},
                  nullptr, true),
              "3 4");
    // Damage, then a restart before the next recovery point: the packets
    // sent after it give nothing until the decoder has recovered (5).
    DamageJudge after(true);
    EXPECT_EQ(run({send(0), key(1), send(40), reported(2), damaged(2), restart(), send(80), send(120), send(160),
                   out(5), send(200), out(6), drain()},
                  nullptr, true, &after),
              "1 5 6");
    EXPECT_EQ(after.withheld(), 2);
    // A damaged picture it shows after the restart (its recovery point is
    // damaged) spoils the recovery: the drop lasts to a key frame.
    EXPECT_EQ(run({send(0), key(1), send(40), damaged(2), restart(), send(80), damaged(3), send(120), out(4),
                   send(160), key(5), drain()},
                  nullptr, true),
              "1 5");
    // A decoder that does not recover waits for a key frame.
    EXPECT_EQ(run({send(0), key(1), send(40), damaged(2), send(80), out(3), send(120), key(4), drain()}), "1 4");
}

// A packet the decoder reports damaged while it recovers spoils that
// recovery whether or not it shows the packet's picture (it shows none
// before its recovery point, but the pictures it shows from there may be
// decoded from it): its first whole picture then ends no drop, and the next
// key frame (an intra refresh's start) wants a restart. A picture of a
// packet decoded before the damaged one still ends the drop.
TEST(DamageJudge, DamageSaidWhileADecoderRecoversSpoilsThatRecovery) {
    // Restarted at 3 after damage; 4 gives no picture and is damaged; 5 is
    // its first whole picture; 6 a key frame.
    const std::vector<Step> spoiled{send(0),  key(1),   send(40),  damaged(2), restart(), send(80), send(120),
                                    reported(4), send(160), out(5), send(200), key(6), drain()};
    EXPECT_EQ(run(spoiled, nullptr, true), "1 6");
    // The next key frame after the damage wants a restart, which recovers.
    EXPECT_EQ(run({send(0), key(1), send(40), damaged(2), restart(), send(80), send(120), reported(4), restart(),
                   send(160), out(5), send(200), out(6), drain()},
                  nullptr, true),
              "1 5 6");
    // Damage said of a packet after the one that ends the recovery: the
    // recovery stands, and the damage drops what follows it.
    EXPECT_EQ(run({send(0), key(1), send(40), damaged(2), restart(), send(80), send(40), send(120), reported(5),
                   out(4), out(3), out(5), send(160), out(6), send(200), key(7), drain()},
                  nullptr, true),
              "1 4 3 7");
    // That a reference is missing (a picture from before the restart) is no
    // damage.
    EXPECT_EQ(run({send(0), key(1), send(40), damaged(2), restart(), send(80), missingBefore(3), send(120), out(4),
                   send(160), out(5), drain()},
                  nullptr, true),
              "1 4 5");
}

// A packet lost while the decoder recovers (refused, a gap its frame
// numbers show, or one its container marks) spoils that recovery as damage
// does, once it is known and not only once its packet is judged (a
// recovering decoder shows no picture, so none of its packets is judged
// before its recovery point, which it may never reach): the next key frame
// wants a restart, which recovers; after any number of them in a row.
TEST(DamageJudge, ALossWhileADecoderRecoversSpoilsOnlyThatRecovery) {
    enum Loss { Refused, Gap, Marked };
    for (Loss loss : {Refused, Gap, Marked}) {
        SCOPED_TRACE(loss == Refused ? "refused" : loss == Gap ? "a gap after it" : "marked by its container");
        // Damaged at 2, restarted at 3; a loss during each recovery, so
        // restarted at the next key frame twice; the last restart recovers.
        std::vector<Step> steps{send(0), key(1), send(40), reported(2), restart()};
        int64_t sent = 2;
        for (int recovery = 0; recovery < 3; ++recovery) {
            steps.push_back(send(0));
            if (recovery == 2) break;
            if (loss == Marked) {
                steps.push_back(suspect(0));
            } else {
                steps.push_back(send(0));
                steps.push_back(loss == Refused ? refused(sent + 2) : gap());
            }
            steps.insert(steps.end(), {send(0), restart()});
            sent += 3;
        }
        steps.insert(steps.end(), {out(sent + 1), drain()});
        EXPECT_EQ(run(steps, nullptr, true), "1 " + std::to_string(sent + 1));
    }
}

// On frame threads damage said late of a packet before a key frame restarts
// the decoder at that key frame, and the packets from it are sent again:
// what it gave of them the first time waits unjudged until it is known
// whether that happens, and goes when it does, so that no picture is handed
// on twice or out of order; when it does not, they are judged as any.
TEST(DamageJudge, PicturesOfPacketsThatMayBeSentAgainWaitAndGoWhenTheyAre) {
    // I1 P2 | I3 P4: P2 said damaged only after I3 and P4 were decoded.
    EXPECT_EQ(run({send(0), key(1), send(40), send(80), holdFrom(3), send(120), reported(2), out(2), key(3), out(4),
                   restartAt(3), send(80), send(120), key(5), out(6), drain()},
                  nullptr, true),
              "1 5 6");
    EXPECT_EQ(run({send(0), key(1), send(40), send(80), holdFrom(3), send(120), out(2), key(3), out(4), release(),
                   send(160), out(5), drain()},
                  nullptr, true),
              "1 2 3 4 5");
}

// A new pass over the input (a loop) starts the stream again: a decoder that
// recovers after damage near the end of the last pass recovers at its first
// whole picture, as at the stream's beginning, not only at a key frame.
TEST(DamageJudge, ANewPassStartsTheJudgementAgain) {
    EXPECT_EQ(run({send(0), key(1), send(40), damaged(2), startAgain(), send(0), send(40), out(4), send(80), out(5),
                   drain()},
                  nullptr, true),
              "1 4 5");
}

// On frame threads what a decoder says of a packet may come after a later
// key frame was sent: a decoder that recovers wants the restart it would
// have had before that key frame when damage of a packet before it is said
// late, and not for damage after it, nor while it was recovering there
// (restarted before it and not spoiled before it).
TEST(DamageJudge, DamageSaidLateOfAPacketBeforeAKeyFrameWantsTheRestartOneThreadMakes) {
    const auto judgeWith = [](bool recovers) {
        DamageJudge judge(recovers);
        judge.sent(false);
        judge.pictureOut(1, true, "");
        judge.sent(false);
        judge.sent(false);
        return judge;
    };
    {
        DamageJudge judge = judgeWith(true);
        EXPECT_TRUE(judge.restartable(false));
        EXPECT_FALSE(judge.restartable(true)) << "a key frame its container marks is no recovery";
        EXPECT_FALSE(judge.wantsRestart());
        const int64_t key = judge.sent(false);
        judge.sent(false);
        EXPECT_FALSE(judge.wantsRestartBefore(key));
        judge.reported(key + 1, "error while decoding MB 1 1", false);
        EXPECT_FALSE(judge.wantsRestartBefore(key)) << "damage after the key frame";
        judge.reported(key - 1, "concealing 20 DC, 20 AC, 20 MV errors in P frame", false);
        EXPECT_TRUE(judge.wantsRestartBefore(key));
    }
    {
        // Judged already when it is said (its picture went on before).
        DamageJudge judge = judgeWith(true);
        judge.pictureOut(2, false, "");
        judge.pictureOut(3, false, "");
        const int64_t key = judge.sent(false);
        judge.reported(3, "error while decoding MB 1 1", false);
        EXPECT_TRUE(judge.wantsRestartBefore(key));
    }
    {
        // Restarted at packet 2: recovering as it took the key frame, unless
        // a packet before the key frame spoiled that.
        DamageJudge judge(true);
        judge.sent(false);
        judge.pictureOut(1, true, "");
        judge.sent(false);
        judge.reported(2, "error while decoding MB 1 1", false);
        EXPECT_TRUE(judge.wantsRestart());
        judge.drained();
        judge.restarted();
        judge.sent(false);
        const int64_t key = judge.sent(false);
        EXPECT_FALSE(judge.wantsRestartBefore(key));
        judge.reported(key + 1, "error while decoding MB 1 1", false);
        EXPECT_FALSE(judge.wantsRestartBefore(key));
        judge.reported(key - 1, "error while decoding MB 1 1", false);
        judge.pictureOut(key - 1, false, "");
        EXPECT_TRUE(judge.wantsRestartBefore(key)) << "its recovery was spoiled before the key frame";
    }
    {
        DamageJudge judge = judgeWith(false);
        const int64_t key = judge.sent(false);
        judge.reported(key - 1, "error while decoding MB 1 1", false);
        EXPECT_FALSE(judge.wantsRestartBefore(key)) << "a decoder that does not recover is never restarted";
    }
}

// A decoder recovering from damage whose recovery is spoiled is drained for
// a restart: what it gives only then (or, restarted late, as it took the
// key frame and later) may be shown only for a recovery point it reached
// after the damage, which a decoder restarted in time never decodes, so it
// is dropped; what it gave before, as it took the packets before the key
// frame, is judged as any picture.
TEST(DamageJudge, WhatARecoveringDecoderGivesOnlyForARestartIsDropped) {
    // Restarted at 3 after damage; 4 is damaged (no picture); restarted
    // again before 5, the next key frame.
    const auto steps = [](int64_t given) {
        return std::vector<Step>{send(0),     key(1),           send(40),  damaged(2), restart(),
                                 send(80),    send(120),        reported(4), restartingAt(5), outGiven(3, given),
                                 restart(),   send(160),        outGiven(5, 5), drain()};
    };
    EXPECT_EQ(run(steps(DamageJudge::kDrained), nullptr, true), "1 5") << "given as the decoder was drained";
    EXPECT_EQ(run(steps(5), nullptr, true), "1 5") << "given as the decoder took the key frame (restarted late)";
    EXPECT_EQ(run(steps(4), nullptr, true), "1 3 5") << "given as the decoder took packet 4";
}
