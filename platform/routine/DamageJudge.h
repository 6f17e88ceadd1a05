// Which pictures of a decoder may be handed on: none decoded from a damaged,
// lost or missing one, whatever the order they are shown in.
//
// A decoder takes packets in decoding order and gives pictures in display
// order. With B-frames a picture decoded after a damaged one, and from it,
// may be shown before it, so it leaves the decoder before the damaged
// picture and its error flags do. So damage is judged in decoding order: a
// picture that has come out waits here until every packet sent before its
// own has told what it is (its picture came out, with or without damage, or
// none will), and is then judged by what came before it in decoding order:
//
// - a picture the decoder reports damaged is dropped, and so is one whose
//   packet the decoder reported something wrong with while it decoded it
//   (reported);
// - after a packet that was lost (the decoder refused it, or gave no picture
//   for a packet reported or marked perhaps not whole), a dropped picture,
//   or a packet its container marks as perhaps not whole (a part of it, or
//   of the stream after it, was lost: a transport stream marks the packet it
//   reads when it finds a gap, which is one or two packets before the gap),
//   every picture decoded later is dropped up to the next key frame the
//   decoder reports whole, or for a decoder that recovers (below) up to its
//   next recovery point;
// - after that key frame, a picture decoded after it but shown before it
//   (a leading picture of an open group of pictures, which may refer to the
//   pictures before the key frame) is dropped too when those were damaged;
// - a report that a picture the one being decoded refers to is missing
//   means that one before it was lost, but not where: the pictures decoded
//   since the last key frame (and since the last packet its container
//   marked at a gap) that have not been handed on yet are dropped with it.
//   A decoder that loses a reference picture may say so only at the next
//   picture that names it, after the B-frames decoded from it; the pictures
//   it holds back to show in order, decoded before the loss, go too. Those
//   are the pictures a decoder on one thread still holds when it decodes
//   the reporting packet (given its reorder delay, and the order the
//   pictures came out in, which is the order they are shown in: so time
//   stamps are not needed), so that the same pictures go whatever the
//   decoder's frame threads hold back besides. That is known once every
//   packet before the reporting one has told what it is; the pictures of
//   those packets wait for it;
// - a key frame whose packet its container marks, or which follows one
//   its container marks (a transport stream marks the packet it reads at a
//   gap, which may be the packet before the one that lost bytes), is no
//   recovery: its own bytes may be what was lost, which a decoder need not
//   notice (HEVC's does not), so it does not end a drop.
//
// A decoder that recovers (H.264's) tracks recovery points itself: started
// at a stream's beginning, or afresh (drained and flushed) after damage, it
// shows no picture until it has reached a key frame or a recovery point
// (an intra refresh's recovery-point message) and shows whole pictures
// from there. Its first picture shown whole ends the drop, as a key frame
// does; so after damage such a decoder is started afresh (wantsRestart).
// It knows only of the pictures it is missing: one it shows damaged, a
// packet it refuses or a gap its container marks after it restarted spoils
// that recovery (the drop then lasts to a key frame, or the next restart),
// and so does a packet it reports damaged while it recovers, whether or not
// it shows its picture (one it does not show may still be a reference of
// those it shows from its recovery point on). What it says of the pictures
// it does not show, that a reference of theirs is missing, is no damage.
//
// A packet that gives no picture is known as such once kMaxReorder pictures
// of packets sent after it have come out (the most a decoder shows before a
// picture decoded earlier), or at the end of the stream. The time stamps a
// file gives its packets do not tell it sooner: a file may get them wrong
// (all zero, equal to the decoding stamps, repeated), and a packet taken
// for one without a picture before its picture came would be judged
// without it (a key frame's picture then ends no drop). Packets are
// numbered from 1 in the order they are sent; the number travels through
// the decoder with its picture (the decoder's reordered_opaque).
//
// Pure bookkeeping, without FFmpeg; one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sorv {

class DamageJudge {
public:
    // Pictures of later packets a decoder may show before the picture of an
    // earlier one (H.264's and HEVC's largest picture buffer).
    static constexpr int kMaxReorder = 16;

    enum class Verdict { Pending, Keep, Drop };

    // `decoderRecovers`: the decoder tracks recovery points (see above);
    // the first picture it shows whole then ends a drop, also one at the
    // stream's beginning.
    explicit DamageJudge(bool decoderRecovers = false);

    // A packet is about to be sent; `suspect` when it may not be whole (its
    // container says so): a picture it gives is judged by what the decoder
    // reports, none at all counts as lost, and the pictures decoded after it
    // are dropped (see above); neither it nor the packet after it is a
    // recovery.
    // `reorderDelay`: the pictures the decoder holds back to show in order
    // as it takes this packet (on one thread; -1: not known). Returns its
    // number.
    int64_t sent(bool suspect, int reorderDelay = -1);
    // Something was lost between the newest packet sent and the next (its
    // bitstream shows a gap the container did not mark): the newest packet
    // is marked as one its container marks at a gap (see `suspect` above),
    // even when it has been judged already.
    void lostAfterNewest();
    // The packet `seq` gave nothing and never will (the decoder refused it).
    void lost(int64_t seq);
    // The decoder failed on a packet without saying which (an error of its
    // worker threads): counted as lost at the oldest packet whose picture
    // has not come out, which is that packet or one before it.
    void lostSomewhere();
    // While it decoded packet `seq` (kUnnamed: a packet it does not name,
    // counted at the oldest one whose picture has not come out) the decoder
    // said `what` of it: its picture is damaged, or with `missing` a picture
    // it refers to is missing (see above). A report of a packet already
    // judged drops the pictures decoded from it that wait here.
    void reported(int64_t seq, const std::string& what, bool missing);
    // A picture came out of the decoder, decoded from packet `seq`; `key`
    // when the decoder reports it a key frame, `damage` what it reports
    // wrong with it (empty: nothing). A number of a packet judged already (a
    // second picture of it) is judged at once, after what was; a number that
    // names no packet (a decoder that does not carry it) is taken as the
    // newest packet's. `given`: the packet as the decoder took which it gave
    // the picture out (a decoder shows a picture as later ones are decoded;
    // kDrained: as it was drained; kUnnamed: not known).
    void pictureOut(int64_t seq, bool key, const std::string& damage, int64_t given = kUnnamed);
    // The decoder has given its last picture (at the end, or before it is
    // flushed).
    void drained();

    // Whether the decoder, one that recovers, should be drained, flushed and
    // restarted() before a key frame whose packet its container marks
    // `suspect` or not: a picture decoded since its last key frame or
    // recovery point is damaged or lost, or one that waits here is, it is
    // not recovering yet, and the key frame can be a recovery (see sent()).
    bool wantsRestart(bool suspect = false) const;
    // Whether a restart before the next packet, marked `suspect` or not,
    // could end in a recovery (see sent()): false for a decoder that does
    // not recover.
    bool restartable(bool suspect) const;
    // Whether the decoder, one that recovers, would have been restarted
    // before packet `seq` (sent when restartable()) had what is known now of
    // the packets before it been known then. On frame threads what the
    // decoder says of a packet may come after later packets were sent: a
    // key frame among them, where a decoder on one thread would have been
    // restarted (the caller then restarts it and sends that key frame and
    // the packets after it again).
    bool wantsRestartBefore(int64_t seq) const;
    // The decoder was drained (drained() was called) and flushed: the first
    // picture of a packet sent from now on that it shows whole ends the
    // drop. The packets that give no picture until then are counted
    // (withheld).
    void restarted();
    // The decoder, one that recovers, is about to be drained for a restart
    // before packet `seq` (or, on frame threads, restarted at `seq` already
    // sent: then after forgetFrom(seq)). While it recovers, the pictures it
    // gives only as it is drained (or, restarted late, those it gave as it
    // took `seq` and the packets after it, which it would have given only
    // as it was drained before `seq`) are dropped, unless it has shown a
    // whole one before: it may show them only for what it took later (a
    // recovery point of the packets after `seq`), which a decoder restarted
    // before `seq` never does, so that the same pictures are handed on on
    // one thread as on several.
    void restartingAt(int64_t seq);
    // The pictures of packet `seq` and those after it, and those the decoder
    // gave as it took them, wait here unjudged, whatever is known of them,
    // until released() or forgetFrom(seq): the decoder may yet be restarted
    // before `seq` and those packets sent to it again (wantsRestartBefore),
    // when what it gave of them the first time is not handed on, and what it
    // gave as it took them is what it would have given only as it was
    // drained before `seq` (restartingAt).
    void holdFrom(int64_t seq);
    // The pictures held since holdFrom() are judged as any others.
    void released();
    // The decoder was drained and flushed, and the packets from `seq` (held
    // since holdFrom(seq)) are to be sent to it again: they and their
    // pictures are forgotten, as if never sent. Returns the places (in the
    // order pictures came out, among those waiting) of the pictures
    // forgotten, in ascending order.
    std::vector<size_t> forgetFrom(int64_t seq);
    // The decoder was drained (drained() was called) and flushed before the
    // input starts again from its beginning (the next pass of a loop): what
    // is known of the packets before has no bearing on those that follow,
    // which are judged as a new stream's. The pictures waiting keep their
    // verdicts.
    void startedAnew();
    // Packets that gave no picture while a decoder that recovers was
    // restarted after damage: pictures it did not show because they may be
    // decoded from the damaged one.
    int64_t withheld() const { return m_withheld; }

    // The oldest picture out that was not taken yet, in the order pictures
    // came out: Pending while the packets before its own have not all told
    // what they are; Drop with `why` (what the decoder reported, or why it
    // may be decoded from a damaged picture). Pending when there is none.
    Verdict front(std::string& why) const;
    // Pictures out and not yet taken.
    size_t waiting() const { return m_pictures.size(); }
    // The number the next packet sent gets.
    int64_t nextPacket() const { return m_nextSeq; }
    // Takes the oldest picture out (call once its verdict is known).
    void take();

    static constexpr int64_t kUnnamed = 0;
    static constexpr int64_t kDrained = -1;

    // Told the packet and the `given` packet of every picture out
    // (pictureOut), as the judge is; for a test to watch what a decoder
    // tells the judge. None by default.
    using PictureSpy = std::function<void(int64_t seq, int64_t given)>;
    void spyOnPictures(PictureSpy spy) { m_spy = std::move(spy); }

private:
    struct Packet {
        int64_t seq = 0;
        bool suspect = false;
        bool afterMark = false;  // it, or the packet before it, is one its container marked
        bool lost = false;      // the decoder refused it
        bool settled = false;   // its picture came out, or none will
        bool pictured = false;  // its picture came out
        int64_t shownAt = -1;   // its picture's place in the order pictures came out
        int laterShown = 0;     // pictures of later packets out since it was sent
        int reorderDelay = -1;  // the decoder's as it took this packet
        // The oldest packet whose picture a decoder on one thread still
        // holds when it takes this one (0: not known); held once the
        // packets before it are all modelled.
        int64_t heldFrom = 0;
        bool held = false;
        std::string report;     // what the decoder said of it
        bool damageSaid = false;  // the decoder said its picture is damaged (not only that a reference is missing)
        std::string missing;    // a report that a reference is missing, not yet applied
    };
    struct Picture {
        int64_t seq = 0;
        int64_t given = kUnnamed;  // the packet as the decoder took which it gave it (kDrained: at the end)
        int64_t shownAt = 0;  // its place in the order pictures came out
        bool key = false;
        std::string damage;
        Verdict verdict = Verdict::Pending;
        std::string why;
    };

    Packet* find(int64_t seq);
    Packet* oldestUnsettled();
    // `afterMark`: its packet, or the one before, was marked by its
    // container (a key frame is then no recovery).
    void judge(Picture& picture, bool afterMark);
    // Something damaged or lost of packet `seq`, which a recovering decoder
    // does not know of: its first whole picture no longer ends the drop (a
    // key frame does, or its next restart).
    void spoilRecovery(int64_t seq);
    // Packet `seq`, sent while a recovering decoder recovers, is damaged,
    // lost or marked by its container, known before its pictures are
    // judged: the recovery is spoiled from there on (m_spoiledAt; the
    // pictures of packets before it may still end it), so that the next key
    // frame restarts the decoder instead of a recovery it cannot reach.
    void spoiledAt(int64_t seq);
    // What packet `seq` lost or damaged taints what follows (m_tainted).
    void taint(int64_t seq);
    // Judges the pictures of every packet at the front whose packets before
    // it have all told what they are.
    void advance();
    // Drops, for `why`, the pictures of packets from `from` up to (not
    // including) `to` that wait here, and the pictures still to come of
    // such packets.
    void dropWaiting(int64_t from, int64_t to, const std::string& why);
    // Takes the packets whose pictures are known, in decoding order, into
    // the model of a decoder on one thread (m_oneThreadHeld), and applies
    // the missing-reference reports of the packets it has reached.
    void model();
    // Drops what a report that a reference of packet `p` is missing takes
    // with it (see above).
    void applyMissing(const Packet& p, const std::string& what);

    PictureSpy m_spy;
    std::deque<Packet> m_packets;  // from the oldest packet not yet judged, in decoding order
    std::deque<Picture> m_pictures;  // pictures out, not yet taken, in the order they came out
    int64_t m_nextSeq = 1;
    int64_t m_shown = 0;
    // What the packets judged so far leave: something lost or damaged since
    // the last key frame; and, since that key frame, whether the pictures
    // before it were (its leading pictures are then dropped too).
    bool m_tainted = false;
    int64_t m_taintedFrom = 0;  // the oldest packet that tainted it
    bool m_taintedBeforeKey = false;
    int64_t m_keyShownAt = -1;
    int64_t m_keySeq = 0;  // the packet of the last key frame or recovery point
    int64_t m_judgedSuspect = 0;  // the last packet judged that its container marked
    // A decoder that recovers: whether it has shown no whole picture since
    // it (re)started with packet m_recoverFrom.
    bool m_decoderRecovers;
    bool m_recovering;
    int64_t m_recoverFrom = 1;
    bool m_afterDamage = false;  // it was restarted after damage
    int64_t m_recoveryEnded = 0;  // the packet that ended its last recovery (recovered, or spoiled it)
    // The oldest packet sent since it restarted that it reported damaged,
    // refused or that was lost or marked while it recovers, not judged yet
    // (0: none): a picture of a later packet ends no drop, and the next key
    // frame wants a restart.
    int64_t m_spoiledAt = 0;
    int64_t m_withheld = 0;
    // What a decoder on one thread holds back to show in order: the places
    // in the order pictures came out and the numbers of its pictures not
    // yet shown, as it takes the packets up to m_modelled with the largest
    // reorder delay given so far (not known after a packet whose delay is
    // not, until the decoder is drained).
    std::vector<std::pair<int64_t, int64_t>> m_oneThreadHeld;
    int64_t m_modelled = 0;
    int m_reorderDelay = 0;
    bool m_oneThreadKnown = true;
    bool m_newestMarked = false;  // its container marked the newest packet sent
    int64_t m_holdFrom = 0;  // holdFrom()'s packet (0: none held)
    // restartingAt()'s packet (0: none), and whether the pictures given only
    // for that restart are dropped: the decoder was recovering and had shown
    // no whole picture since it restarted before it took that packet.
    int64_t m_restartingAt = 0;
    bool m_dropGivenForRestart = false;
    // Whether `picture` is a whole one the recovering decoder shows since it
    // restarted, before its recovery is spoiled.
    bool endsRecovery(const Picture& picture) const;
    // Whether `picture` was given only as the decoder was drained for the
    // restart before m_restartingAt (see restartingAt()): it is dropped.
    bool givenForRestartOnly(const Picture& picture) const;
    // Whether a packet's pictures wait for holdFrom()'s decision.
    bool heldBack(const Packet& p) const;
};

}  // namespace sorv
