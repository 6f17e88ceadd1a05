#include "DamageJudge.h"

namespace sorv {

int64_t DamageJudge::sent(int64_t pts, bool suspect) {
    m_packets.push_back(Packet{m_nextSeq, pts, suspect});
    return m_nextSeq++;
}

DamageJudge::Packet* DamageJudge::find(int64_t seq) {
    if (m_packets.empty() || seq < m_packets.front().seq || seq > m_packets.back().seq) return nullptr;
    return &m_packets[static_cast<size_t>(seq - m_packets.front().seq)];
}

void DamageJudge::lost(int64_t seq) {
    if (Packet* p = find(seq)) {
        p->lost = true;
        p->settled = true;
    } else {
        m_tainted = true;  // judged already: it taints what follows
    }
    advance();
}

void DamageJudge::lostSomewhere() {
    for (Packet& p : m_packets) {
        if (!p.settled) {
            p.lost = true;
            return;
        }
    }
    // Every packet waiting here has given its picture: the failure is of one
    // still inside the decoder, after them all.
    m_tainted = true;
}

void DamageJudge::pictureOut(int64_t seq, bool key, const std::string& damage) {
    Packet* own = find(seq);
    if (own == nullptr && !m_packets.empty()) own = &m_packets.back();
    m_pictures.push_back(Picture{own != nullptr ? own->seq : 0, m_shown++, key, damage});
    if (own == nullptr) {
        // Every packet has been judged: the picture follows them all.
        m_pictures.back().key = false;
        judge(m_pictures.back());
        return;
    }
    own->settled = true;
    // Packets sent before this picture's that are still without one: a
    // picture shown after the time they stand for, or many shown since they
    // were sent, says that they give none.
    for (Packet& p : m_packets) {
        if (p.seq >= own->seq) break;
        if (p.settled) continue;
        ++p.laterShown;
        if ((p.pts != kNoPts && own->pts != kNoPts && own->pts > p.pts) || p.laterShown > kMaxReorder) {
            p.settled = true;
            p.lost = p.lost || p.suspect;
        }
    }
    advance();
}

void DamageJudge::drained() {
    for (Packet& p : m_packets) {
        if (p.settled) continue;
        p.settled = true;
        p.lost = p.lost || p.suspect;
    }
    advance();
}

void DamageJudge::judge(Picture& picture) {
    if (!picture.damage.empty()) {
        picture.verdict = Verdict::Drop;
        picture.why = picture.damage;
        m_tainted = true;
    } else if (picture.key) {
        picture.verdict = Verdict::Keep;
        m_taintedBeforeKey = m_tainted;
        m_tainted = false;
        m_keyShownAt = picture.shownAt;
    } else if (m_tainted) {
        picture.verdict = Verdict::Drop;
        picture.why = "it is decoded after a damaged or missing picture, from which it may be decoded (pictures are "
                      "dropped up to the next key frame)";
    } else if (m_taintedBeforeKey && picture.shownAt < m_keyShownAt) {
        picture.verdict = Verdict::Drop;
        picture.why = "it is decoded after a key frame but shown before it, and may be decoded from the damaged or "
                      "missing pictures before that key frame";
    } else {
        picture.verdict = Verdict::Keep;
    }
}

void DamageJudge::advance() {
    while (!m_packets.empty() && m_packets.front().settled) {
        const Packet p = m_packets.front();
        m_packets.pop_front();
        if (p.lost) m_tainted = true;
        for (Picture& picture : m_pictures) {
            if (picture.seq == p.seq && picture.verdict == Verdict::Pending) judge(picture);
        }
    }
}

DamageJudge::Verdict DamageJudge::front(std::string& why) const {
    if (m_pictures.empty()) return Verdict::Pending;
    why = m_pictures.front().why;
    return m_pictures.front().verdict;
}

void DamageJudge::take() {
    if (!m_pictures.empty()) m_pictures.pop_front();
}

}  // namespace sorv
