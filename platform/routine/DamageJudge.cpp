#include "DamageJudge.h"

#include <algorithm>
#include <utility>

namespace sorv {

namespace {

const char kGivenForRestart[] =
    "the decoder, recovering from damage, shows it only as it is drained for a restart (it may be decoded from a "
    "damaged picture)";

}  // namespace

DamageJudge::DamageJudge(bool decoderRecovers) : m_decoderRecovers(decoderRecovers), m_recovering(decoderRecovers) {}

int64_t DamageJudge::sent(bool suspect, int reorderDelay) {
    Packet p;
    p.seq = m_nextSeq;
    p.suspect = suspect;
    p.afterMark = suspect || m_newestMarked;
    p.reorderDelay = reorderDelay;
    m_newestMarked = suspect;
    m_packets.push_back(std::move(p));
    if (suspect) spoiledAt(m_nextSeq);
    model();
    return m_nextSeq++;
}

void DamageJudge::model() {
    for (Packet& p : m_packets) {
        if (p.seq < m_modelled + 1) continue;
        if (p.seq > m_modelled + 1) break;
        // A decoder on one thread shows a picture once it holds more than
        // its reorder delay: the one shown first. Its delay only grows while
        // it decodes (a stream may say it late).
        if (!p.held) {
            p.held = true;
            p.heldFrom = m_oneThreadKnown && p.reorderDelay >= 0 ? p.seq : 0;
            for (const auto& held : m_oneThreadHeld) p.heldFrom = std::min(p.heldFrom, held.second);
        }
        if (!p.settled) break;
        if (p.reorderDelay < 0) m_oneThreadKnown = false;
        if (m_oneThreadKnown) {
            m_reorderDelay = std::max(m_reorderDelay, p.reorderDelay);
            if (p.pictured) m_oneThreadHeld.emplace_back(p.shownAt, p.seq);
            while (m_oneThreadHeld.size() > static_cast<size_t>(m_reorderDelay)) {
                m_oneThreadHeld.erase(std::min_element(m_oneThreadHeld.begin(), m_oneThreadHeld.end()));
            }
        } else {
            m_oneThreadHeld.clear();
        }
        m_modelled = p.seq;
    }
    for (Packet& p : m_packets) {
        // (Those held from holdFrom() on may be forgotten.)
        if (!p.held || (m_holdFrom > 0 && p.seq >= m_holdFrom)) break;
        if (p.missing.empty()) continue;
        std::string what;
        what.swap(p.missing);
        applyMissing(p, what);
    }
}

void DamageJudge::lostAfterNewest() {
    if (!m_packets.empty()) {
        m_packets.back().suspect = true;
        spoiledAt(m_packets.back().seq);
        return;
    }
    if (m_nextSeq == 1) return;
    // Judged already, with every packet before it: what advance() does for
    // a marked packet.
    spoilRecovery(m_nextSeq - 1);
    taint(m_nextSeq - 1);
    m_judgedSuspect = m_nextSeq - 1;
}

DamageJudge::Packet* DamageJudge::find(int64_t seq) {
    if (m_packets.empty() || seq < m_packets.front().seq || seq > m_packets.back().seq) return nullptr;
    return &m_packets[static_cast<size_t>(seq - m_packets.front().seq)];
}

DamageJudge::Packet* DamageJudge::oldestUnsettled() {
    for (Packet& p : m_packets) {
        if (!p.settled) return &p;
    }
    return nullptr;
}

void DamageJudge::lost(int64_t seq) {
    if (Packet* p = find(seq)) {
        p->lost = true;
        p->settled = true;
        spoiledAt(seq);
    } else {
        taint(seq);  // judged already: it taints what follows
    }
    advance();
}

void DamageJudge::lostSomewhere() {
    if (Packet* p = oldestUnsettled()) {
        p->lost = true;
        spoiledAt(p->seq);
        return;
    }
    // Every packet waiting here has given its picture: the failure is of one
    // still inside the decoder, after them all.
    taint(m_nextSeq - 1);
}

void DamageJudge::dropWaiting(int64_t from, int64_t to, const std::string& why) {
    for (Picture& picture : m_pictures) {
        if (picture.seq < from || picture.seq >= to || picture.verdict == Verdict::Drop) continue;
        if (picture.verdict == Verdict::Pending) {
            if (picture.damage.empty()) picture.damage = why;
        } else {
            picture.verdict = Verdict::Drop;
            picture.why = why;
        }
    }
    for (Packet& p : m_packets) {
        if (p.seq >= from && p.seq < to && !p.pictured && p.report.empty()) p.report = why;
    }
}

void DamageJudge::reported(int64_t seq, const std::string& what, bool missing) {
    Packet* p = seq == kUnnamed ? oldestUnsettled() : find(seq);
    if (seq == kUnnamed && p == nullptr && !m_packets.empty()) p = &m_packets.back();
    const int64_t at = p != nullptr ? p->seq : seq;
    if (p != nullptr) {
        if (p->report.empty()) p->report = what;
        if (!missing) {
            p->damageSaid = true;
            spoiledAt(at);
        }
        if (p->pictured) dropWaiting(at, at + 1, what);
    } else if (seq == kUnnamed) {
        taint(m_nextSeq - 1);  // nothing waits here: it is of what comes next
    } else if (m_packets.empty() || seq < m_packets.front().seq) {
        // Judged already: the pictures decoded from it that still wait here
        // go, and so does what follows, unless a key frame came between.
        dropWaiting(at, m_keySeq > at ? m_keySeq : INT64_MAX, what);
        if (m_keySeq <= at) taint(at);
        if (!missing) spoilRecovery(at);
    }
    if (missing) {
        if (p != nullptr && seq != kUnnamed) {
            // Applied once the packets before it are known (model()).
            if (p->missing.empty()) p->missing = what;
        } else {
            // A packet judged already, or not named: what waits since the
            // last key frame (and the last packet marked at a gap).
            Packet none;
            none.seq = p != nullptr ? at : INT64_MAX;
            applyMissing(none, what);
        }
    }
    advance();
}

void DamageJudge::applyMissing(const Packet& p, const std::string& what) {
    // The missing picture was sent (or should have been) before this one,
    // after the last key frame and after the last packet its container
    // marked at a gap: what was decoded since then and still waits here may
    // be decoded from it; of that, what a decoder on one thread would still
    // hold when it decodes this one (the pictures it has shown by then it
    // would have handed on).
    const int64_t to = p.seq;
    int64_t from = m_keySeq;
    if (p.heldFrom > 0) from = std::max(from, p.heldFrom - 1);
    for (const Packet& q : m_packets) {
        if (q.suspect && q.seq < to && q.seq > from) from = q.seq;
    }
    if (m_judgedSuspect < to && m_judgedSuspect > from) from = m_judgedSuspect;
    const std::string why = "a picture it may be decoded from is missing (the decoder said \"" + what +
                            "\" of a picture decoded after it)";
    dropWaiting(from + 1, to, why);
}

void DamageJudge::pictureOut(int64_t seq, bool key, const std::string& damage, int64_t given) {
    if (m_spy) m_spy(seq, given);
    Packet* own = find(seq);
    // A number of a packet judged already: a second picture of it (a
    // decoder's stand-in for a missing reference, say), which follows what
    // was judged. A number that names no packet at all (a decoder that does
    // not carry it) is taken as the newest packet's.
    const bool judgedAlready = own == nullptr && seq > 0 && (m_packets.empty() || seq < m_packets.front().seq);
    if (own == nullptr && !judgedAlready && !m_packets.empty()) own = &m_packets.back();
    Picture out;
    out.seq = own != nullptr ? own->seq : 0;
    out.given = given;
    out.shownAt = m_shown++;
    out.key = key;
    out.damage = damage;
    if (m_restartingAt > 0) {
        if (givenForRestartOnly(out)) {
            if (out.damage.empty()) out.damage = kGivenForRestart;
        } else if (out.given != kDrained && out.given < m_restartingAt && endsRecovery(out)) {
            m_dropGivenForRestart = false;
        }
    }
    m_pictures.push_back(std::move(out));
    if (own == nullptr) {
        // Its packet has been judged: the picture follows what was.
        m_pictures.back().key = false;
        judge(m_pictures.back(), false);
        return;
    }
    Picture& picture = m_pictures.back();
    if (picture.damage.empty()) picture.damage = own->report;
    own->settled = true;
    if (!own->pictured) own->shownAt = picture.shownAt;
    own->pictured = true;
    // Packets sent before this picture's that are still without one: many
    // pictures shown since they were sent say that they give none.
    for (Packet& p : m_packets) {
        if (p.seq >= own->seq) break;
        if (p.settled) continue;
        if (++p.laterShown > kMaxReorder) p.settled = true;
    }
    advance();
}

void DamageJudge::drained() {
    for (Packet& p : m_packets) p.settled = true;
    advance();
    // A decoder drained has shown every picture: it starts afresh.
    m_oneThreadHeld.clear();
    m_oneThreadKnown = true;
}

bool DamageJudge::wantsRestart(bool suspect) const {
    if (!m_decoderRecovers || suspect || m_newestMarked) return false;
    // Recovering: unless a packet it took since it restarted is damaged.
    if (m_recovering) return m_spoiledAt > 0;
    if (m_tainted) return true;
    for (const Packet& p : m_packets) {
        if (p.lost || p.suspect || !p.report.empty()) return true;
    }
    for (const Picture& picture : m_pictures) {
        if (picture.verdict == Verdict::Pending && !picture.damage.empty()) return true;
    }
    return false;
}

bool DamageJudge::restartable(bool suspect) const { return m_decoderRecovers && !suspect && !m_newestMarked; }

bool DamageJudge::wantsRestartBefore(int64_t seq) const {
    if (!m_decoderRecovers) return false;
    // Recovering as it took `seq`: started before it, and neither recovered
    // nor spoiled by a packet before it.
    if (m_recoverFrom <= seq &&
        ((m_recovering && (m_spoiledAt == 0 || m_spoiledAt >= seq)) || m_recoveryEnded >= seq))
        return false;
    if (m_tainted && m_taintedFrom < seq) return true;
    for (const Packet& p : m_packets) {
        if (p.seq >= seq) break;
        if (p.lost || p.suspect || !p.report.empty()) return true;
    }
    for (const Picture& picture : m_pictures) {
        if (picture.seq > 0 && picture.seq < seq && picture.verdict == Verdict::Pending && !picture.damage.empty())
            return true;
    }
    return false;
}

void DamageJudge::taint(int64_t seq) {
    m_taintedFrom = m_tainted ? std::min(m_taintedFrom, seq) : seq;
    m_tainted = true;
}

void DamageJudge::restarted() {
    m_recovering = true;
    m_spoiledAt = 0;
    m_restartingAt = 0;
    m_recoverFrom = m_nextSeq;
    m_afterDamage = true;
}

void DamageJudge::spoiledAt(int64_t seq) {
    if (m_recovering && seq >= m_recoverFrom && (m_spoiledAt == 0 || seq < m_spoiledAt)) m_spoiledAt = seq;
}

void DamageJudge::spoilRecovery(int64_t seq) {
    if (!m_recovering || seq < m_recoverFrom) return;
    m_recovering = false;
    m_spoiledAt = 0;
    m_recoveryEnded = seq;
    m_afterDamage = false;
}

void DamageJudge::judge(Picture& picture, bool afterMark) {
    if (!picture.damage.empty()) {
        picture.verdict = Verdict::Drop;
        picture.why = picture.damage;
        taint(picture.seq > 0 ? picture.seq : m_nextSeq - 1);
        // A decoder that shows a damaged picture takes it for whole: what it
        // shows next may be decoded from it.
        spoilRecovery(picture.seq);
    } else if ((picture.key && !afterMark) ||
               (m_recovering && picture.seq >= m_recoverFrom && (m_spoiledAt == 0 || picture.seq < m_spoiledAt))) {
        // A key frame, or the first whole picture of a decoder that
        // recovers: its recovery point. Such a decoder does not show the
        // pictures before that point, nor those shown before it.
        picture.verdict = Verdict::Keep;
        m_taintedBeforeKey = picture.key && m_tainted;
        m_tainted = false;
        if (m_recovering) m_recoveryEnded = picture.seq;
        m_recovering = false;
        m_spoiledAt = 0;
        m_afterDamage = false;
        m_keyShownAt = picture.shownAt;
        m_keySeq = picture.seq;
    } else if (m_tainted) {
        picture.verdict = Verdict::Drop;
        picture.why = m_decoderRecovers
                          ? "it is decoded after a damaged or missing picture, from which it may be decoded "
                            "(pictures are dropped up to the next key frame or recovery point)"
                          : "it is decoded after a damaged or missing picture, from which it may be decoded "
                            "(pictures are dropped up to the next key frame)";
    } else if (m_taintedBeforeKey && picture.shownAt < m_keyShownAt) {
        picture.verdict = Verdict::Drop;
        picture.why = "it is decoded after a key frame but shown before it, and may be decoded from the damaged or "
                      "missing pictures before that key frame";
    } else {
        picture.verdict = Verdict::Keep;
    }
}

void DamageJudge::holdFrom(int64_t seq) { m_holdFrom = seq; }

bool DamageJudge::heldBack(const Packet& p) const {
    if (m_holdFrom == 0) return false;
    if (p.seq >= m_holdFrom) return true;
    for (const Picture& picture : m_pictures) {
        if (picture.seq == p.seq && (picture.given >= m_holdFrom || picture.given == kDrained)) return true;
    }
    return false;
}

bool DamageJudge::endsRecovery(const Picture& picture) const {
    return m_recovering && picture.damage.empty() && picture.seq >= m_recoverFrom &&
           (m_spoiledAt == 0 || picture.seq < m_spoiledAt);
}

bool DamageJudge::givenForRestartOnly(const Picture& picture) const {
    return m_dropGivenForRestart && picture.seq >= m_recoverFrom && picture.seq < m_restartingAt &&
           (picture.given == kDrained || picture.given >= m_restartingAt);
}

void DamageJudge::restartingAt(int64_t seq) {
    if (!m_decoderRecovers) return;
    m_restartingAt = seq;
    // What it showed as it took the packets before `seq` (it gives pictures
    // in the order of the packets it takes).
    m_dropGivenForRestart = m_recovering;
    for (const Picture& picture : m_pictures) {
        if (picture.verdict == Verdict::Pending && picture.given != kDrained && picture.given < seq &&
            endsRecovery(picture))
            m_dropGivenForRestart = false;
    }
    for (Picture& picture : m_pictures) {
        if (picture.verdict == Verdict::Pending && givenForRestartOnly(picture) && picture.damage.empty())
            picture.damage = kGivenForRestart;
    }
}

void DamageJudge::released() {
    m_holdFrom = 0;
    advance();
}

std::vector<size_t> DamageJudge::forgetFrom(int64_t seq) {
    std::vector<size_t> places;
    std::deque<Picture> kept;
    for (size_t i = 0; i < m_pictures.size(); ++i) {
        if (m_pictures[i].seq >= seq) places.push_back(i);
        else kept.push_back(std::move(m_pictures[i]));
    }
    m_pictures.swap(kept);
    while (!m_packets.empty() && m_packets.back().seq >= seq) m_packets.pop_back();
    // The decoder was drained: what a decoder on one thread holds starts
    // afresh with the next packet sent.
    m_oneThreadHeld.clear();
    m_oneThreadKnown = true;
    m_modelled = m_nextSeq - 1;
    m_newestMarked = false;
    m_holdFrom = 0;
    advance();
    return places;
}

void DamageJudge::startedAnew() {
    m_tainted = false;
    m_taintedFrom = 0;
    m_taintedBeforeKey = false;
    m_keyShownAt = -1;
    m_keySeq = 0;
    m_judgedSuspect = 0;
    m_recovering = m_decoderRecovers;
    m_recoverFrom = m_nextSeq;
    m_afterDamage = false;
    m_recoveryEnded = 0;
    m_spoiledAt = 0;
    m_oneThreadHeld.clear();
    m_oneThreadKnown = true;
    m_modelled = m_nextSeq - 1;
    m_reorderDelay = 0;
    m_newestMarked = false;
    m_holdFrom = 0;
    m_restartingAt = 0;
}

void DamageJudge::advance() {
    model();
    while (!m_packets.empty() && m_packets.front().settled && !heldBack(m_packets.front())) {
        // The pictures of packets before one whose report of a missing
        // reference waits for the model (model()) wait for it.
        bool waitsForReport = false;
        for (const Packet& q : m_packets) waitsForReport = waitsForReport || !q.missing.empty();
        if (waitsForReport) break;
        const Packet p = m_packets.front();
        m_packets.pop_front();
        // A packet that gave no picture is lost when it was refused, or when
        // it may not be whole (its container says so) or the decoder said
        // something of it.
        if (p.lost || (!p.pictured && (p.suspect || !p.report.empty()))) taint(p.seq);
        // A packet the decoder refused, or a gap in the container (which may
        // have taken bytes of this packet or of the next), is nothing its
        // recovery knows of; nor is damage it reports of a picture, shown
        // or not (what it says of the pictures it does not show while it
        // recovers, that their references are missing, is no damage).
        if (p.lost || p.suspect || p.afterMark || p.damageSaid) spoilRecovery(p.seq);
        if (!p.pictured && m_afterDamage && p.seq >= m_recoverFrom) ++m_withheld;
        for (Picture& picture : m_pictures) {
            if (picture.seq == p.seq && picture.verdict == Verdict::Pending) judge(picture, p.afterMark);
        }
        // What its container lost lies after it (a transport stream marks
        // the packet it reads when it finds a gap, one or two before it).
        if (p.suspect) {
            taint(p.seq);
            m_judgedSuspect = p.seq;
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
