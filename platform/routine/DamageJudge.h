// Which pictures of a decoder may be handed on: none decoded from a damaged
// or lost one, whatever the order they are shown in.
//
// A decoder takes packets in decoding order and gives pictures in display
// order. With B-frames a picture decoded after a damaged one, and from it,
// may be shown before it, so it leaves the decoder before the damaged
// picture and its error flags do. So damage is judged in decoding order: a
// picture that has come out waits here until every packet sent before its
// own has told what it is (its picture came out, with or without damage, or
// none will), and is then judged by what came before it in decoding order:
//
// - a picture the decoder reports damaged is dropped;
// - after a packet that was lost (the decoder refused it, or gave no picture
//   for a packet that may not be whole) or a damaged picture, every picture
//   decoded later is dropped up to the next key frame the decoder reports
//   whole;
// - after that key frame, a picture decoded after it but shown before it
//   (a leading picture of an open group of pictures, which may refer to the
//   pictures before the key frame) is dropped too when those were damaged.
//
// A packet that gives no picture is known as such once a picture of a later
// time stamp has come out, or once kMaxReorder pictures of packets sent after
// it have (the most a decoder shows before a picture decoded earlier), or at
// the end of the stream. Packets are numbered from 1 in the order they are
// sent; the number travels through the decoder with its picture (the
// decoder's reordered_opaque).
//
// Pure bookkeeping, without FFmpeg; one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace sorv {

class DamageJudge {
public:
    // Pictures of later packets a decoder may show before the picture of an
    // earlier one (H.264's and HEVC's largest picture buffer).
    static constexpr int kMaxReorder = 16;

    enum class Verdict { Pending, Keep, Drop };

    // A packet with time stamp `pts` (kNoPts: none) is about to be sent;
    // `suspect` when it may not be whole (its container says so): a
    // picture it gives is still judged by the decoder's report, but none at
    // all counts as lost. Returns its number.
    int64_t sent(int64_t pts, bool suspect);
    // The packet `seq` gave nothing and never will (the decoder refused it).
    void lost(int64_t seq);
    // The decoder failed on a packet without saying which (an error of its
    // worker threads): counted as lost at the oldest packet whose picture
    // has not come out, which is that packet or one before it.
    void lostSomewhere();
    // A picture came out of the decoder, decoded from packet `seq`; `key`
    // when the decoder reports it a key frame, `damage` what it reports
    // wrong with it (empty: nothing). A number that names no packet waiting
    // here (a decoder that does not carry it) is taken as the newest packet's.
    void pictureOut(int64_t seq, bool key, const std::string& damage);
    // The decoder has given its last picture.
    void drained();

    // The oldest picture out that was not taken yet, in the order pictures
    // came out: Pending while the packets before its own have not all told
    // what they are; Drop with `why` (what the decoder reported, or why it
    // may be decoded from a damaged picture). Pending when there is none.
    Verdict front(std::string& why) const;
    // Pictures out and not yet taken.
    size_t waiting() const { return m_pictures.size(); }
    // Takes the oldest picture out (call once its verdict is known).
    void take();

    static constexpr int64_t kNoPts = INT64_MIN;

private:
    struct Packet {
        int64_t seq;
        int64_t pts;
        bool suspect;
        bool lost = false;
        bool settled = false;   // its picture came out, or none will
        int laterShown = 0;     // pictures of later packets out since it was sent
    };
    struct Picture {
        int64_t seq;
        int64_t shownAt;  // its place in the order pictures came out
        bool key;
        std::string damage;
        Verdict verdict = Verdict::Pending;
        std::string why;
    };

    Packet* find(int64_t seq);
    void judge(Picture& picture);
    // Judges the pictures of every packet at the front whose packets before
    // it have all told what they are.
    void advance();

    std::deque<Packet> m_packets;  // from the oldest packet not yet judged, in decoding order
    std::deque<Picture> m_pictures;  // pictures out, not yet taken, in the order they came out
    int64_t m_nextSeq = 1;
    int64_t m_shown = 0;
    // What the packets judged so far leave: something lost or damaged since
    // the last key frame; and, since that key frame, whether the pictures
    // before it were (its leading pictures are then dropped too).
    bool m_tainted = false;
    bool m_taintedBeforeKey = false;
    int64_t m_keyShownAt = -1;
};

}  // namespace sorv
