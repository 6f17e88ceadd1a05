// Pictures lost or damaged on the way, in clips ffmpeg makes while the test
// runs, decoded on one thread, four and eight, by the decoder opening the file
// and behind the demux routine: every picture handed on is ffmpeg's
// picture of the intact file, in its order (none is decoded from a lost,
// missing or damaged picture), and the pictures that cannot depend on what
// was lost are all handed on: those decoded before it, and those from the
// point where ffmpeg's decoder recovers (the next key frame, or the
// recovery point of an intra refresh).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "decoded_pictures.h"
#include "log_capture.h"

using namespace sorv;
using sorv_test::decode;
using sorv_test::ffmpegPictures;
using sorv_test::md5Of;
using sorv_test::Decoded;
using sorv_test::ProbedPacket;
using sorv_test::probePackets;

namespace {

// Where each packet's picture is shown: the rank of its time stamp.
std::vector<size_t> shownAt(const std::vector<ProbedPacket>& packets) {
    std::vector<int64_t> stamps;
    for (const ProbedPacket& p : packets) stamps.push_back(p.pts);
    std::sort(stamps.begin(), stamps.end());
    std::vector<size_t> at;
    for (const ProbedPacket& p : packets)
        at.push_back(static_cast<size_t>(std::lower_bound(stamps.begin(), stamps.end(), p.pts) - stamps.begin()));
    return at;
}

// The pictures (display places) of the packets from `from` up to `to`
// (decoding order).
std::set<size_t> picturesOf(const std::vector<ProbedPacket>& packets, size_t from, size_t to) {
    const std::vector<size_t> at = shownAt(packets);
    std::set<size_t> places;
    for (size_t i = from; i < to && i < at.size(); ++i) places.insert(at[i]);
    return places;
}

// The first key packet (decoding order) from `from` on.
size_t keyFrom(const std::vector<ProbedPacket>& packets, size_t from) {
    while (from < packets.size() && !packets[from].key) ++from;
    return from;
}

// "0-24 26 30-49": places as runs.
std::string runsOf(const std::vector<size_t>& places) {
    std::string text;
    for (size_t i = 0; i < places.size();) {
        size_t k = i;
        while (k + 1 < places.size() && places[k + 1] == places[k] + 1) ++k;
        text += (text.empty() ? "" : " ") + std::to_string(places[i]) + (k > i ? "-" + std::to_string(places[k]) : "");
        i = k + 1;
    }
    return text;
}

// Checks what a decode of a damaged copy over `passes` passes handed on
// against `whole`, ffmpeg's decode of the intact file: every picture is
// one of it; each pass hands on each at most once, in its order, and every
// one of the places `wanted`; and every pass the same. Returns the places
// handed on (empty after a failure).
std::vector<size_t> expectWholePictures(const Decoded& got, const std::vector<std::string>& whole,
                                        const std::set<size_t>& wanted, const std::string& log, int passes = 1) {
    std::map<std::string, size_t> place;
    for (size_t i = 0; i < whole.size(); ++i) place.emplace(whole[i], i);
    std::vector<std::vector<size_t>> handedOn(1);
    for (size_t i = 0; i < got.pictures.size(); ++i) {
        auto it = place.find(md5Of(got.pictures[i].bytes));
        if (it == place.end()) {
            ADD_FAILURE() << "picture " << i << " handed on (time stamp " << got.pictures[i].pts
                          << ") is no picture of the intact file: it is decoded from a damaged or missing one\n"
                          << log;
            return {};
        }
        std::vector<size_t>& pass = handedOn.back();
        if (!pass.empty() && it->second <= pass.back()) {
            // Placed before the picture before it: the next pass starts, or
            // a picture comes twice or out of order.
            const bool again = std::find(pass.begin(), pass.end(), it->second) != pass.end();
            if (static_cast<int>(handedOn.size()) == passes || !again) {
                ADD_FAILURE() << "picture " << i << " (place " << it->second << " of the intact file) is handed on "
                              << (again ? "twice" : "out of order") << " in pass " << handedOn.size()
                              << ", after place " << pass.back() << ": " << runsOf(pass) << " " << it->second << "\n"
                              << log;
                return {};
            }
            handedOn.emplace_back();
        }
        handedOn.back().push_back(it->second);
    }
    EXPECT_EQ(static_cast<int>(handedOn.size()), passes) << "passes handed on";
    for (size_t n = 1; n < handedOn.size(); ++n) {
        EXPECT_EQ(runsOf(handedOn[n]), runsOf(handedOn[0]))
            << "pass " << n + 1 << " hands on other pictures than the first: it does not decode afresh\n" << log;
    }
    const std::set<size_t> first(handedOn[0].begin(), handedOn[0].end());
    std::string missing;
    for (size_t w : wanted) {
        if (first.count(w) == 0) missing += " " + std::to_string(w);
    }
    EXPECT_TRUE(missing.empty()) << "pictures not handed on although nothing lost comes before them:" << missing
                                 << " (" << got.pictures.size() << " handed on: " << runsOf(handedOn[0]) << ")\n"
                                 << log;
    std::vector<size_t> all;
    for (const auto& pass : handedOn) all.insert(all.end(), pass.begin(), pass.end());
    return all;
}

void writeBytes(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// A copy of `from` with 60 bytes of noise (std::minstd_rand from `seed`)
// in the middle of each of `packets`; seed 0: a fixed pattern.
void damage(const std::string& from, const std::string& to, const std::vector<ProbedPacket>& packets,
            unsigned seed = 0) {
    std::string bytes = sorv_test::readFile(from);
    std::minstd_rand noise(seed);
    for (const ProbedPacket& packet : packets) {
        ASSERT_LE(packet.pos + packet.size, bytes.size());
        const size_t at = packet.pos + packet.size / 2 - 30;
        for (size_t i = 0; i < 60; ++i)
            bytes[at + i] = static_cast<char>(seed == 0 ? (i * 151 + 77) & 0xff : noise() & 0xff);
    }
    writeBytes(to, bytes);
}

void damage(const std::string& from, const std::string& to, const ProbedPacket& packet, unsigned seed = 0) {
    damage(from, to, std::vector<ProbedPacket>{packet}, seed);
}

// The transport stream `from` without the `n`-th (from 0) PES of its video
// stream, as a lossy network leaves it: the continuity counter jumps.
void removeVideoPes(const std::string& from, const std::string& to, size_t n) {
    const std::string bytes = sorv_test::readFile(from);
    std::string kept;
    int videoPid = -1;
    size_t pes = 0;
    bool dropping = false;
    for (size_t at = 0; at + 188 <= bytes.size(); at += 188) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
        const int pid = ((p[1] & 0x1f) << 8) | p[2];
        const bool start = (p[1] & 0x40) != 0;
        const int adaptation = (p[3] >> 4) & 3;
        const size_t payload = 4 + ((adaptation & 2) ? 1 + p[4] : 0);
        if (videoPid < 0 && start && (adaptation & 1) && payload + 4 <= 188 && p[payload] == 0 &&
            p[payload + 1] == 0 && p[payload + 2] == 1 && (p[payload + 3] & 0xf0) == 0xe0)
            videoPid = pid;
        if (pid == videoPid) {
            if (start) dropping = pes++ == n;
            if (dropping) continue;
        }
        kept.append(bytes, at, 188);
    }
    writeBytes(to, kept);
}

// `from` remuxed without its packets (decoding order, from 0) for which the
// ffmpeg expression `drop` of n is true.
bool dropPackets(const std::string& from, const std::string& to, const std::string& drop) {
    return sorv_test::ffmpeg("-i " + from + " -c copy -copyinkf -bsf:v 'noise=drop=" + drop + "' " + to);
}

// The frame_num of each picture of the H.264 stream `path` (one slice a
// picture), as FFmpeg's trace_headers filter reads them.
std::vector<int> frameNumbers(const std::string& path) {
    std::istringstream lines(sorv_test::commandOutput("ffmpeg -nostdin -loglevel trace -i " + path +
                                                      " -c copy -bsf:v trace_headers -f null - 2>&1 | "
                                                      "grep -E '\\] [0-9]+ +frame_num '"));
    std::vector<int> numbers;
    for (std::string line; std::getline(lines, line);)
        numbers.push_back(std::atoi(line.substr(line.rfind(' ')).c_str()));
    return numbers;
}

// A reference P-picture (shown after every picture before it in decoding
// order) from packet `from` on; packets.size() when there is none.
size_t referenceP(const std::vector<ProbedPacket>& packets, size_t from) {
    for (size_t i = from; i + 1 < packets.size(); ++i) {
        bool last = !packets[i].key;
        for (size_t j = 0; j < i && last; ++j) last = packets[j].pts < packets[i].pts;
        if (last) return i;
    }
    return packets.size();
}

// One case: the intact file, the damaged copy, and the places of the
// intact decode that must be handed on.
struct Case {
    std::string what;
    std::string intact;
    std::string damaged;
    std::set<size_t> wanted;
    std::vector<std::string> whole;  // ffmpeg's decode of the intact file (empty: of `intact`)
};

// On one decoder thread, four and eight, by url and behind the demux
// routine, over `passes` passes; with `tries`, that many times on two
// threads and eight by url (and once on four), where frame threads race
// (what the decoder says of a packet, and a picture's flags, come at
// different moments from try to try), and once on each behind the demux
// routine. Every run hands on the same pictures as the first, on one
// thread.
void check(const Case& c, int tries = 1, int passes = 1) {
    const std::vector<std::string> whole = c.whole.empty() ? ffmpegPictures(c.intact) : c.whole;
    ASSERT_FALSE(whole.empty()) << c.what;
    std::string oneThread;
    for (bool behindDemux : {false, true}) {
        std::vector<int> runs{1, 4, 8};
        if (tries > 1 && behindDemux) runs = {1, 2, 4, 8};
        if (tries > 1 && !behindDemux) {
            runs = {1, 4};
            for (int i = 0; i < tries; ++i) runs.insert(runs.end(), {2, 8});
        }
        for (int threads : runs) {
            SCOPED_TRACE(c.what + (behindDemux ? ", behind the demux routine" : ", by url") + ", " +
                         std::to_string(threads) + " decoder threads" +
                         (passes > 1 ? ", " + std::to_string(passes) + " passes" : ""));
            sorv_test::LogCapture log;
            const Decoded got = decode(c.damaged, behindDemux, threads, passes);
            EXPECT_EQ(got.status, ROUTINE_STATUS_EOS) << log.text();
            const std::string places = runsOf(expectWholePictures(got, whole, c.wanted, log.text(), passes));
            if (oneThread.empty()) oneThread = places;
            EXPECT_EQ(places, oneThread) << "the pictures handed on differ from those on one thread\n" << log.text();
        }
    }
}

const char kSize[] = "-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 100 ";

}  // namespace

// One picture lost: a transport stream without one video PES (its
// container marks the packet it reads at the gap), the same picture gone
// from a Matroska file (nothing marks it: H.264's frame numbers show the
// gap; an HEVC decoder finds a reference missing, maybe only pictures
// later), a pyramid B-frame used as a reference, a P-picture of HEVC, and
// a P-picture of a stream without B-frames.
TEST(LostPictures, NoPictureDecodedFromALostOneIsHandedOnAndTheRestAre) {
    sorv_test::MediaDir dir;
    const std::string mkv = dir / "b.mkv", ts = dir / "b.ts", flat = dir / "p.mkv";
    ASSERT_TRUE(sorv_test::ffmpeg(kSize + std::string("-c:v libx264 -bf 3 -g 50 ") + mkv));
    ASSERT_TRUE(sorv_test::ffmpeg("-i " + mkv + " -c copy " + ts));
    ASSERT_TRUE(sorv_test::ffmpeg(kSize + std::string("-c:v libx264 -bf 0 -g 50 ") + flat));
    const std::vector<ProbedPacket> packets = probePackets(mkv), flatPackets = probePackets(flat);
    ASSERT_EQ(packets.size(), 100u);
    const size_t p = referenceP(packets, 28);
    const size_t next = keyFrom(packets, p);
    ASSERT_LT(next, packets.size());
    // The pyramid's B-frame used as a reference: decoded right after a P,
    // shown before it, and not shown last of its group.
    size_t b = p + 1;
    while (b + 1 < packets.size() && !(packets[b].pts < packets[b - 1].pts && packets[b + 1].pts < packets[b].pts)) ++b;
    ASSERT_LT(b, next);

    std::vector<Case> cases;
    {
        Case c{"a transport stream without the PES of packet " + std::to_string(p), ts, dir / "lost.ts", {}, {}};
        removeVideoPes(ts, c.damaged, p);
        // The packet read at the gap is one or two before it: what is
        // decoded after that one may be decoded from the lost one.
        c.wanted = picturesOf(packets, 0, p - 1);
        for (size_t w : picturesOf(packets, next, packets.size())) c.wanted.insert(w);
        cases.push_back(c);
    }
    // HEVC too: its decoder says a reference is missing pictures later, and
    // on frame threads holds more pictures back by then than on one.
    const std::string hevc = dir / "hevc.mkv";
    ASSERT_TRUE(sorv_test::ffmpeg(
        kSize + std::string("-c:v libx265 -x265-params bframes=3:keyint=50:open-gop=0:log-level=error ") + hevc));
    const std::vector<ProbedPacket> hevcPackets = probePackets(hevc);
    // The same streams without a container: their packets have no time
    // stamps (their places are those of the Matroska file's packets).
    const std::string rawHevc = dir / "hevc.hevc", rawH264 = dir / "b.h264";
    ASSERT_TRUE(sorv_test::ffmpeg("-i " + hevc + " -c copy " + rawHevc));
    ASSERT_TRUE(sorv_test::ffmpeg("-i " + mkv + " -c copy " + rawH264));
    const struct {
        std::string file;
        const std::vector<ProbedPacket>& packets;
        size_t lost;
    } unmarked[] = {{mkv, packets, p},
                    {mkv, packets, b},
                    {hevc, hevcPackets, referenceP(hevcPackets, 19)},
                    {rawHevc, hevcPackets, referenceP(hevcPackets, 19)},
                    {rawH264, packets, p}};
    for (const auto& u : unmarked) {
        const std::string name = u.file.substr(u.file.rfind('/') + 1);
        Case c{"a Matroska file (" + name + ") without packet " + std::to_string(u.lost), u.file,
               dir / ("lost" + std::to_string(u.lost) + "-" + name), {}, {}};
        ASSERT_TRUE(dropPackets(u.file, c.damaged, "eq(n\\," + std::to_string(u.lost) + ")"));
        // Nothing marks where the picture was lost: the decoder finds it
        // missing pictures later, when the pictures of the group before the
        // loss (from the P-picture before the one that starts the lost
        // picture's group) may still wait to be shown, and go with it. The
        // pictures before them are handed on.
        size_t last = 0, before = 0;
        for (size_t q = referenceP(u.packets, 1); q <= u.lost; q = referenceP(u.packets, q + 1)) {
            before = last;
            last = q;
        }
        c.wanted = picturesOf(u.packets, 0, before);
        const size_t after = keyFrom(u.packets, u.lost);
        ASSERT_LT(after, u.packets.size()) << name;
        for (size_t w : picturesOf(u.packets, after, u.packets.size())) c.wanted.insert(w);
        cases.push_back(c);
    }
    {
        Case c{"a stream without B-frames without packet 30", flat, dir / "lost-p.mkv", {}, {}};
        ASSERT_TRUE(dropPackets(flat, c.damaged, "eq(n\\,30)"));
        c.wanted = picturesOf(flatPackets, 0, 30);
        for (size_t w : picturesOf(flatPackets, keyFrom(flatPackets, 31), flatPackets.size())) c.wanted.insert(w);
        cases.push_back(c);
    }
    // A P-picture lost before B-frames that are no references: the decoder
    // decodes them from the P-picture before it without a word (their frame
    // numbers follow on from the B-frames before), and says a reference is
    // missing only pictures later. The gap in the frame numbers of the
    // reference pictures shows the loss at once: every picture decoded
    // before it is handed on. Five B-frames without a pyramid, and sixteen
    // with one (where the second P lost was found to fail too).
    const struct {
        const char* name;
        const char* codec;
        int losses;  // reference P-pictures lost, one per file, the first from packet 18
    } bClips[] = {
        {"b5.mkv", "-bf 5 -x264-params b-pyramid=none:b-adapt=0", 1},
        {"b16.mkv", "-bf 16 -x264-params b-adapt=0", 2},
    };
    for (const auto& clip : bClips) {
        const std::string intact = dir / clip.name;
        ASSERT_TRUE(sorv_test::ffmpeg(kSize + std::string("-c:v libx264 -g 50 ") + clip.codec + " " + intact));
        const std::vector<ProbedPacket> clipPackets = probePackets(intact);
        size_t lost = 17;
        for (int i = 0; i < clip.losses; ++i) {
            lost = referenceP(clipPackets, lost + 1);
            const size_t after = keyFrom(clipPackets, lost);
            ASSERT_LT(after, clipPackets.size()) << clip.name;
            Case c{std::string(clip.name) + " without packet " + std::to_string(lost), intact,
                   dir / ("lost" + std::to_string(lost) + "-" + clip.name), {}, {}};
            ASSERT_TRUE(dropPackets(intact, c.damaged, "eq(n\\," + std::to_string(lost) + ")"));
            c.wanted = picturesOf(clipPackets, 0, lost);
            for (size_t w : picturesOf(clipPackets, after, clipPackets.size())) c.wanted.insert(w);
            cases.push_back(c);
        }
    }
    for (const Case& c : cases) check(c);
}

// 60 bytes of one picture overwritten: the pictures decoded before it are
// all handed on, on four and eight threads as on one, and so are those
// from where ffmpeg's decoder recovers: the next key frame, or in an intra-refresh
// stream, which has no key frame after its first, the recovery point of the
// next intra refresh (ffmpeg's decode of the stream joined where that
// refresh starts, a packet its container marks as a key frame). FFV1 says
// only that a slice checksum does not match. In an open group of pictures
// (I-pictures that are no IDR, with recovery points) the decoder restarted
// at the next I-picture says that its frame numbers before it are missing
// and that its reference marking names pictures it does not hold, as any
// decoder joined there does: no damage. The P-picture right before an
// intra refresh starts (its damage said only at the information level):
// on frame threads the decoder says so after the refresh's first packet
// has gone to it, and it recovers there all the same, in every try.
TEST(LostPictures, ADamagedPictureGoesWithWhatIsDecodedFromItUpToTheNextKeyFrameOrRecoveryPoint) {
    sorv_test::MediaDir dir;
    const struct {
        const char* name;
        const char* codec;
        size_t from;  // the damaged packet is the first reference P-picture from here
        unsigned seed;  // of the damage (see damage())
        int tries;
    } clips[] = {
        {"b.mkv", "-c:v libx264 -bf 3 -g 50", 28, 0, 1},
        {"refresh.mkv", "-c:v libx264 -g 26 -x264-params intra-refresh=1", 12, 0, 1},
        {"ffv1.mkv", "-c:v ffv1 -level 3 -slicecrc 1 -g 10", 33, 0, 1},
        {"refresh.ts", "-frames:v 60 -c:v libx264 -bf 0 -g 20 -x264-params intra-refresh=1", 39, 3, 8},
        {"open.mkv", "-c:v libx264 -bf 3 -g 25 -x264-params open-gop=1", 28, 0, 1},
    };
    for (const auto& clip : clips) {
        const std::string name = clip.name;
        Case c{"one damaged picture in " + name, dir / name, dir / ("damaged-" + name), {}, {}};
        ASSERT_TRUE(sorv_test::ffmpeg(kSize + std::string(clip.codec) + " " + c.intact)) << clip.name;
        const std::vector<ProbedPacket> packets = probePackets(c.intact);
        const size_t d = referenceP(packets, clip.from);
        const size_t next = keyFrom(packets, d + 1);
        ASSERT_LT(next, packets.size()) << clip.name;
        damage(c.intact, c.damaged, packets[d], clip.seed);
        c.wanted = picturesOf(packets, 0, d);
        c.whole = ffmpegPictures(c.intact);
        // What ffmpeg's decoder shows of the damaged stream joined at the
        // next key frame is where it has recovered: each of those pictures
        // is the intact one.
        const std::string joined = dir / ("joined-" + std::string(clip.name));
        ASSERT_TRUE(dropPackets(c.damaged, joined, "lt(n\\," + std::to_string(next) + ")"));
        std::map<std::string, size_t> place;
        for (size_t i = 0; i < c.whole.size(); ++i) place.emplace(c.whole[i], i);
        const std::vector<std::string> recovered = ffmpegPictures(joined);
        ASSERT_GT(recovered.size(), 10u) << clip.name;
        for (const std::string& md5 : recovered) {
            ASSERT_EQ(place.count(md5), 1u) << clip.name << ": ffmpeg's decode from the next key frame differs";
            c.wanted.insert(place[md5]);
        }
        check(c, clip.tries);
    }
}

// An intra-refresh stream joined mid-way, where a refresh starts: an
// elementary stream cut there, and a transport stream without the packets
// before it. It is valid: every picture ffmpeg shows of it is handed on, on
// four and eight threads as on one (none before the decoder has reached its
// first recovery point).
TEST(LostPictures, AnIntraRefreshStreamJoinedMidWayGivesEveryPictureFfmpegShows) {
    sorv_test::MediaDir dir;
    const std::string es = dir / "refresh.h264", ts = dir / "refresh.ts";
    const std::string codec = "-c:v libx264 -g 26 -x264-params intra-refresh=1 ";
    ASSERT_TRUE(sorv_test::ffmpeg(kSize + codec + es));
    ASSERT_TRUE(sorv_test::ffmpeg(kSize + codec + ts));
    std::vector<Case> cases;
    {
        const std::vector<ProbedPacket> packets = probePackets(es);
        const size_t start = keyFrom(packets, 1);
        ASSERT_LT(start, packets.size());
        Case c{"an elementary stream cut at packet " + std::to_string(start), "", dir / "joined.h264", {}, {}};
        writeBytes(c.damaged, sorv_test::readFile(es).substr(packets[start].pos));
        cases.push_back(c);
    }
    {
        const size_t start = keyFrom(probePackets(ts), 1);
        Case c{"a transport stream from packet " + std::to_string(start), "", dir / "joined.ts", {}, {}};
        ASSERT_TRUE(dropPackets(ts, c.damaged, "lt(n\\," + std::to_string(start) + ")"));
        cases.push_back(c);
    }
    for (Case& c : cases) {
        c.intact = c.damaged;
        c.whole = ffmpegPictures(c.damaged);
        ASSERT_GT(c.whole.size(), 10u) << c.what;
        for (size_t i = 0; i < c.whole.size(); ++i) c.wanted.insert(i);
        check(c);
    }
}

namespace {

// The bytes of `path` with the `slice`-th slice NAL unit (from 0) of packet
// `n` (decoding order) of its H.264 Matroska video track made a NAL unit of
// type 0, which decoders skip without a word: the part of the picture that
// slice holds is missing. Empty when the packet has no such slice. The
// packet's NAL units each follow a 4-byte length; its data begin a few
// bytes after the block's position (the block header), where the lengths
// walk to its end.
std::string withoutSlice(const std::string& path, const ProbedPacket& packet, int slice) {
    std::string bytes = sorv_test::readFile(path);
    for (size_t header = 0; header < 16; ++header) {
        const size_t begin = packet.pos + header, end = begin + packet.size;
        if (end > bytes.size()) break;
        std::vector<size_t> slices;
        size_t at = begin;
        while (at + 5 <= end) {
            const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
            const size_t length = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
            if ((p[4] & 0x1f) == 1 || (p[4] & 0x1f) == 5) slices.push_back(at + 4);
            at += 4 + length;
        }
        if (at != end) continue;
        if (static_cast<size_t>(slice) >= slices.size()) return std::string();
        bytes[slices[static_cast<size_t>(slice)]] = static_cast<char>(bytes[slices[static_cast<size_t>(slice)]] & 0xe0);
        return bytes;
    }
    return std::string();
}

}  // namespace

// A P-picture concealed: a slice of it missing (its NAL unit made one
// decoders skip), or 60 bytes of noise in it. The decoder says so only at
// the information level ("concealing 22 DC, 22 AC, 22 MV errors in P
// frame"), and on FFmpeg's frame threads the picture's own flag for it may
// be lost to a race. Eight tries on two threads and on eight by url (one
// on each behind the demux routine): every try hands on the pictures
// decoded before it and those from the next key frame, and none decoded
// from it.
TEST(LostPictures, AConcealedPictureGoesOnFrameThreadsInEveryTry) {
    sorv_test::MediaDir dir;
    const char clip[] = "-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 50 -c:v libx264 -bf 3 -g 25 ";
    const std::string sliced = dir / "slices.mkv", plain = dir / "plain.mkv";
    ASSERT_TRUE(sorv_test::ffmpeg(clip + std::string("-x264-params slices=4 ") + sliced));
    ASSERT_TRUE(sorv_test::ffmpeg(clip + plain));
    for (const std::string& intact : {sliced, plain}) {
        const std::vector<ProbedPacket> packets = probePackets(intact);
        const size_t d = referenceP(packets, 8);
        const size_t next = keyFrom(packets, d + 1);
        ASSERT_LT(next, packets.size());
        Case c{"", intact, intact + "-concealed.mkv", picturesOf(packets, 0, d), {}};
        if (intact == sliced) {
            c.what = "the third slice of packet " + std::to_string(d) + " missing";
            const std::string bytes = withoutSlice(intact, packets[d], 2);
            ASSERT_FALSE(bytes.empty()) << "packet " << d << " has no third slice";
            writeBytes(c.damaged, bytes);
        } else {
            c.what = "60 bytes of noise in packet " + std::to_string(d);
            damage(intact, c.damaged, packets[d], 4);
        }
        for (size_t w : picturesOf(packets, next, packets.size())) c.wanted.insert(w);
        check(c, 8);
    }
}

namespace {

// The transport stream `from` without one 188-byte packet of the video
// stream from the middle of the PES of its `n`-th video packet (decoding
// order): the continuity counter jumps inside that picture's bytes.
void removeTransportPacketOf(const std::string& from, const std::string& to, size_t n) {
    const std::string bytes = sorv_test::readFile(from);
    int videoPid = -1;
    std::vector<size_t> starts;  // where each video PES starts
    for (size_t at = 0; at + 188 <= bytes.size(); at += 188) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
        const int pid = ((p[1] & 0x1f) << 8) | p[2];
        const bool start = (p[1] & 0x40) != 0;
        const int adaptation = (p[3] >> 4) & 3;
        const size_t payload = 4 + ((adaptation & 2) ? 1 + p[4] : 0);
        if (videoPid < 0 && start && (adaptation & 1) && payload + 4 <= 188 && p[payload] == 0 &&
            p[payload + 1] == 0 && p[payload + 2] == 1 && (p[payload + 3] & 0xf0) == 0xe0)
            videoPid = pid;
        if (pid == videoPid && start) starts.push_back(at);
    }
    ASSERT_LT(n + 1, starts.size());
    std::vector<size_t> own;
    for (size_t at = starts[n]; at < starts[n + 1]; at += 188) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
        if ((((p[1] & 0x1f) << 8) | p[2]) == videoPid) own.push_back(at);
    }
    ASSERT_GE(own.size(), 3u) << "the PES is too short to lose a packet from its middle";
    const size_t cut = own[own.size() / 2];
    writeBytes(to, bytes.substr(0, cut) + bytes.substr(cut + 188));
}

}  // namespace

// HEVC in a transport stream that lost one 188-byte packet from the middle
// of a key frame (an IDR picture, and a CRA picture of an open group):
// FFmpeg's reader marks the packet it reads at the gap, the one before the
// key frame, and the HEVC decoder does not notice the bytes missing from the
// key frame. So that key frame is no recovery: none of the pictures decoded
// from it is handed on, on one decoder thread, four and eight alike; the
// pictures before it, and those from the next key frame, are.
TEST(LostPictures, AKeyFrameThatLostTransportPacketsIsNoRecovery) {
    sorv_test::MediaDir dir;
    for (const char* gop : {"open-gop=0", "open-gop=1"}) {
        const std::string name = std::string("hevc-") + gop;
        const std::string intact = dir / (name + ".ts"), damaged = dir / (name + "-lost.ts");
        ASSERT_TRUE(sorv_test::ffmpeg(kSize + std::string("-c:v libx265 -x265-params log-level=error:bframes=3:"
                                                          "keyint=25:min-keyint=25:") + gop + " " + intact));
        const std::vector<ProbedPacket> packets = probePackets(intact);
        const size_t key = keyFrom(packets, 40);
        const size_t next = keyFrom(packets, key + 1);
        ASSERT_LT(next, packets.size());
        removeTransportPacketOf(intact, damaged, key);
        Case c{name + " without a transport packet of its key frame (packet " + std::to_string(key) + ")", intact,
               damaged, {}, {}};
        // The packet before the key frame is the one its reader marks; its
        // own picture is judged by the decoder. The next key frame's leading
        // pictures (an open group's) may refer to what was lost.
        c.wanted = picturesOf(packets, 0, key - 1);
        const size_t nextPlace = shownAt(packets)[next];
        for (size_t w : picturesOf(packets, next, packets.size())) {
            if (w >= nextPlace) c.wanted.insert(w);
        }
        check(c);
    }
}

namespace {

// Reads and writes the bits of a NAL unit's payload (without its
// emulation-prevention bytes), most significant first.
struct BitCursor {
    std::vector<uint8_t>& bytes;
    size_t at = 0;
    uint32_t bit() {
        const uint32_t b = (bytes[at >> 3] >> (7 - (at & 7))) & 1u;
        ++at;
        return b;
    }
    uint32_t bits(int n) {
        uint32_t v = 0;
        while (n-- > 0) v = (v << 1) | bit();
        return v;
    }
    uint32_t ue() {
        int zeros = 0;
        while (bit() == 0) ++zeros;
        return ((1u << zeros) - 1u) + bits(zeros);
    }
    void put(size_t from, int n, uint32_t v) {
        for (int i = 0; i < n; ++i) {
            const size_t b = from + static_cast<size_t>(i);
            const uint8_t mask = static_cast<uint8_t>(1u << (7 - (b & 7)));
            if ((v >> (n - 1 - i)) & 1u) bytes[b >> 3] |= mask;
            else bytes[b >> 3] &= static_cast<uint8_t>(~mask);
        }
    }
};

// The H.264 baseline elementary stream `from` as a stream whose sequence
// parameter set allows gaps in frame_num (gaps_in_frame_num_value_allowed_flag
// 1), with the frame_num of every picture from picture `firstGap` on raised
// by 3 and from `secondGap` on by 3 more: a valid stream in which nothing is
// missing, whose decoder fills each gap with copies of the picture before.
std::string withFrameNumberGaps(const std::string& from, size_t firstGap, size_t secondGap) {
    const std::string bytes = sorv_test::readFile(from);
    std::vector<size_t> starts;  // the first byte of each NAL unit, after its start code
    for (size_t i = 0; i + 3 <= bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) starts.push_back(i + 3);
    }
    std::string out;
    int log2MaxFrameNum = 0;
    size_t picture = 0;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : bytes.size();
        while (end > starts[k] && bytes[end - 1] == 0) --end;
        std::vector<uint8_t> rbsp;
        for (size_t i = starts[k] + 1, zeros = 0; i < end; ++i) {
            const auto b = static_cast<uint8_t>(bytes[i]);
            if (zeros >= 2 && b == 3) {
                zeros = 0;
                continue;
            }
            zeros = b == 0 ? zeros + 1 : 0;
            rbsp.push_back(b);
        }
        const int type = bytes[starts[k]] & 0x1f;
        BitCursor bits{rbsp};
        if (type == 7) {
            EXPECT_EQ(bits.bits(8), 66u) << "not a baseline stream";
            bits.bits(16);
            bits.ue();  // seq_parameter_set_id
            log2MaxFrameNum = static_cast<int>(bits.ue()) + 4;
            const uint32_t pocType = bits.ue();
            EXPECT_NE(pocType, 1u);
            if (pocType == 0) bits.ue();
            bits.ue();  // max_num_ref_frames
            bits.put(bits.at, 1, 1);
        } else if (type == 1 || type == 5) {
            bits.ue();
            bits.ue();
            bits.ue();
            const size_t at = bits.at;
            const uint32_t frameNum = bits.bits(log2MaxFrameNum);
            const uint32_t raise = (picture >= firstGap ? 3 : 0) + (picture >= secondGap ? 3 : 0);
            bits.put(at, log2MaxFrameNum, (frameNum + raise) % (1u << log2MaxFrameNum));
            ++picture;
        }
        out += std::string("\0\0\0\1", 4) + bytes[starts[k]];
        for (size_t i = 0, zeros = 0; i < rbsp.size(); ++i) {
            if (zeros >= 2 && rbsp[i] <= 3) {
                out += '\3';
                zeros = 0;
            }
            out += static_cast<char>(rbsp[i]);
            zeros = rbsp[i] == 0 ? zeros + 1 : 0;
        }
    }
    return out;
}

}  // namespace

// An H.264 stream whose sequence parameter set allows gaps in its frame
// numbers, with two such gaps: nothing is missing, ffmpeg decodes it to the
// pictures of the stream without gaps, and every picture is handed on
// (before, the decoder's own "Frame num gap" line dropped every picture from
// the first gap on), as an elementary stream and in Matroska.
TEST(LostPictures, FrameNumberGapsAStreamAllowsLoseNothing) {
    sorv_test::MediaDir dir;
    const std::string plain = dir / "plain.h264", gaps = dir / "gaps.h264", gapsMkv = dir / "gaps.mkv";
    ASSERT_TRUE(sorv_test::ffmpeg(kSize + std::string("-c:v libx264 -profile:v baseline -refs 1 -g 250 ") + plain));
    writeBytes(gaps, withFrameNumberGaps(plain, 10, 40));
    ASSERT_TRUE(sorv_test::ffmpeg("-i " + gaps + " -c copy " + gapsMkv));
    const std::vector<std::string> whole = ffmpegPictures(plain);
    ASSERT_EQ(whole.size(), 100u);
    ASSERT_EQ(ffmpegPictures(gaps), whole) << "ffmpeg's decode of the stream with gaps is not the plain stream's";
    std::set<size_t> every;
    for (size_t i = 0; i < whole.size(); ++i) every.insert(i);
    check({"a stream with frame number gaps it allows", plain, gaps, every, whole});
    check({"a Matroska file with frame number gaps it allows", plain, gapsMkv, every, whole});
}

namespace {

// The places of ffmpeg's decode of `intact` (`whole`) that ffmpeg's decoder
// shows of the damaged copy `damaged` joined at packet `from` (decoding
// order): where it has recovered, each of them an intact picture.
std::set<size_t> recoveredFrom(const std::string& damaged, size_t from, const std::vector<std::string>& whole,
                               const std::string& joined) {
    std::set<size_t> places;
    EXPECT_TRUE(dropPackets(damaged, joined, "lt(n\\," + std::to_string(from) + ")"));
    std::map<std::string, size_t> place;
    for (size_t i = 0; i < whole.size(); ++i) place.emplace(whole[i], i);
    const std::vector<std::string> recovered = ffmpegPictures(joined);
    EXPECT_GT(recovered.size(), 10u) << joined;
    for (const std::string& md5 : recovered) {
        EXPECT_EQ(place.count(md5), 1u) << joined << ": ffmpeg's decode from packet " << from << " differs";
        if (place.count(md5) != 0) places.insert(place[md5]);
    }
    return places;
}

}  // namespace

// Damage right before key frames (the packet before each in decoding
// order), which on frame threads the decoder says of only after the key
// frame and the packets after it have gone to it: it is restarted at that
// key frame all the same and they are sent again. What it gave of them the
// first time is not handed on: eight tries on two decoder threads and on
// eight by url (and one on four, and behind the demux routine) hand on each
// picture at most once, in display order, the same pictures as one thread,
// which are those decoded before the first damage and those from each key
// frame (not its leading pictures, in an open group) up to the next
// damage. IDR pictures
// and I-pictures of open groups, in Matroska and in transport streams.
TEST(LostPictures, ARestartOnFrameThreadsHandsNoPictureOnTwice) {
    sorv_test::MediaDir dir;
    const struct {
        const char* name;
        const char* codec;
    } clips[] = {
        {"idr.mkv", "-c:v libx264 -bf 3 -g 25"},
        {"open.mkv", "-c:v libx264 -bf 3 -g 25 -x264-params open-gop=1"},
    };
    for (const auto& clip : clips) {
        const std::string intact = dir / clip.name;
        ASSERT_TRUE(sorv_test::ffmpeg(kSize + std::string(clip.codec) + " " + intact)) << clip.name;
        const std::vector<ProbedPacket> packets = probePackets(intact);
        const std::vector<size_t> places = shownAt(packets);
        std::vector<size_t> keys;
        for (size_t i = 1; i < packets.size(); ++i) {
            if (packets[i].key) keys.push_back(i);
        }
        ASSERT_EQ(keys.size(), 3u) << clip.name;
        std::vector<ProbedPacket> damaged;
        for (size_t k : keys) damaged.push_back(packets[k - 1]);
        Case c{std::string(clip.name) + " damaged before its key frames", intact,
               dir / ("damaged-" + std::string(clip.name)), picturesOf(packets, 0, keys[0] - 1), {}};
        ASSERT_TRUE(sorv_test::damageFfmpegSees(intact, c.damaged, damaged)) << clip.name;
        for (size_t i = 0; i < keys.size(); ++i) {
            const size_t end = i + 1 < keys.size() ? keys[i + 1] - 1 : packets.size();
            for (size_t w : picturesOf(packets, keys[i], end)) {
                if (w >= places[keys[i]]) c.wanted.insert(w);
            }
        }
        check(c, 8);
        // The same stream in a transport stream (the damage in its bytes,
        // not in the transport packets' headers).
        c.what += ", in a transport stream";
        const std::string ts = c.damaged + ".ts";
        ASSERT_TRUE(sorv_test::ffmpeg("-i " + c.damaged + " -c copy " + ts));
        c.whole = ffmpegPictures(intact);
        c.damaged = ts;
        check(c, 8);
    }
}

// Intra-refresh streams (no IDR picture after the first) damaged where the
// decoder recovers: in packets 18 and 36 of a refresh every 30 pictures
// (36 is decoded while the decoder started afresh at 30 recovers, and shows
// no picture: its damage spoils that recovery all the same), and right
// before three successive refresh starts of a refresh every 20 (where the
// decoder started afresh at a refresh says, long after it started, that the
// stream's reference marking names pictures it does not hold: no damage).
// Every picture handed on is intact, the same on every thread count in
// every try, and they are those decoded before the first damage and those
// ffmpeg's own decoder shows of the stream joined at the refresh after the
// last damage. Also over two passes, each of which gives the same.
TEST(LostPictures, AnIntraRefreshStreamRecoversWhereFfmpegStartedAfreshAfterTheLastDamageDoes) {
    sorv_test::MediaDir dir;
    const struct {
        const char* name;
        const char* codec;
        std::vector<size_t> damaged;  // packets; 0: right before the next refresh starts (from packet 40)
    } clips[] = {
        {"refresh30.mkv", "-frames:v 120 -c:v libx264 -x264-params intra-refresh=1:keyint=30:bframes=0", {18, 36}},
        {"refresh20.mkv", "-frames:v 160 -s 320x240 -c:v libx264 -x264-params intra-refresh=1:keyint=20", {0, 0, 0}},
    };
    for (const auto& clip : clips) {
        const std::string intact = dir / clip.name;
        ASSERT_TRUE(sorv_test::ffmpeg(kSize + std::string(clip.codec) + " " + intact)) << clip.name;
        const std::vector<ProbedPacket> packets = probePackets(intact);
        std::vector<size_t> at = clip.damaged;
        for (size_t i = 0, refresh = 40; i < at.size(); ++i) {
            if (at[i] != 0) continue;
            refresh = keyFrom(packets, refresh + 1);
            ASSERT_LT(refresh, packets.size()) << clip.name;
            at[i] = refresh - 1;
        }
        std::vector<ProbedPacket> damaged;
        std::string which;
        for (size_t d : at) {
            damaged.push_back(packets[d]);
            which += " " + std::to_string(d);
        }
        Case c{std::string(clip.name) + " damaged in packets" + which, intact,
               dir / ("damaged-" + std::string(clip.name)), picturesOf(packets, 0, at[0]), ffmpegPictures(intact)};
        ASSERT_TRUE(sorv_test::damageFfmpegSees(intact, c.damaged, damaged)) << clip.name;
        const size_t next = keyFrom(packets, at.back() + 1);
        ASSERT_LT(next, packets.size()) << clip.name;
        for (size_t w : recoveredFrom(c.damaged, next, c.whole, dir / ("joined-" + std::string(clip.name))))
            c.wanted.insert(w);
        check(c, 8);
        check(c, 1, 2);
    }
}

// loop=2 over files that start inside an open group of pictures (cut where
// an I-picture that is no IDR starts, its leading pictures following it):
// HEVC at a CRA picture with its RASL pictures, in Matroska, a transport
// stream and an elementary stream, MPEG-2 in a transport stream and MPEG-4
// Part 2 in AVI. ffmpeg's decoder shows no leading picture of the first
// I-picture; nor does the second pass, which decodes afresh: the same
// pictures as the first (none decoded from the first pass's last pictures,
// none out of order), on one thread and on several.
TEST(LostPictures, EveryLoopPassDecodesAfresh) {
    sorv_test::MediaDir dir;
    const char hevc[] = "-c:v libx265 -x265-params log-level=error:bframes=3:keyint=25:min-keyint=25:open-gop=1";
    const struct {
        const char* name;   // the cut file
        const char* intact;  // the file it is cut from
        const char* codec;  // of the intact file (empty: the cut is a copy of the cut before)
    } clips[] = {
        {"hevc-cut.mkv", "hevc.mkv", hevc},
        {"hevc-cut.ts", "", ""},
        {"hevc-cut.hevc", "", ""},
        {"mpeg2-cut.ts", "mpeg2.ts", "-c:v mpeg2video -bf 2 -g 15"},
        {"mpeg4-cut.avi", "mpeg4.avi", "-c:v mpeg4 -bf 2 -g 15"},
    };
    std::string intact, cut;
    for (const auto& clip : clips) {
        const std::string path = dir / clip.name;
        if (*clip.codec != 0) {
            intact = dir / clip.intact;
            ASSERT_TRUE(sorv_test::ffmpeg(kSize + std::string(clip.codec) + " " + intact)) << clip.name;
            // The third key frame: one of an open group after the first.
            const std::vector<ProbedPacket> packets = probePackets(intact);
            const size_t key = keyFrom(packets, keyFrom(packets, 1) + 1);
            ASSERT_LT(key, packets.size()) << clip.name;
            ASSERT_TRUE(dropPackets(intact, path, "lt(n\\," + std::to_string(key) + ")")) << clip.name;
            cut = path;
        } else {
            ASSERT_TRUE(sorv_test::ffmpeg("-i " + cut + " -c copy " + path)) << clip.name;
        }
        Case c{std::string(clip.name) + " (cut from " + clip.intact + ")", intact, path, {}, {}};
        c.whole = ffmpegPictures(intact);
        std::map<std::string, size_t> place;
        for (size_t i = 0; i < c.whole.size(); ++i) place.emplace(c.whole[i], i);
        const std::vector<std::string> shown = ffmpegPictures(path);
        ASSERT_GT(shown.size(), 10u) << clip.name;
        for (const std::string& md5 : shown) {
            ASSERT_EQ(place.count(md5), 1u) << clip.name << ": ffmpeg's decode of the cut file differs";
            c.wanted.insert(place[md5]);
        }
        check(c, 1, 2);
    }
}

namespace {

// 60 pictures of ffmpeg's test pattern, encoded on one thread (so that the
// bytes, and where damage falls in them, are the same on every machine).
const char kSmall[] = "-f lavfi -i testsrc2=size=176x144:rate=25 -threads 1 ";

// Copies of the Matroska file `intact` whose presentation time stamps are
// wrong, as files in the wild get them: all zero, equal to the decoding
// stamps (so rising in decoding order), and repeated in pairs. Empty when
// ffmpeg cannot make one.
std::vector<std::pair<std::string, std::string>> withBrokenStamps(const sorv_test::MediaDir& dir,
                                                                  const std::string& intact) {
    std::vector<std::pair<std::string, std::string>> copies;
    const std::string name = intact.substr(intact.rfind('/') + 1);
    const struct {
        const char* what;
        const char* setts;
    } stamps[] = {{"zero", "pts=0"}, {"decoding", "pts=DTS"}, {"repeated", "pts=trunc(N/2)*80"}};
    for (const auto& s : stamps) {
        const std::string copy = dir / (std::string(s.what) + "-" + name);
        if (!sorv_test::ffmpeg("-i " + intact + " -c copy -bsf:v 'setts=" + s.setts + "' " + copy)) return {};
        copies.emplace_back(std::string(s.what) + " stamps", copy);
    }
    return copies;
}

// The places of the pictures of the packets from the key frame `key` up to
// `end` (decoding order) shown at or after it: not its leading pictures,
// which in an open group may refer to the pictures before it.
std::set<size_t> fromKeyFrame(const std::vector<ProbedPacket>& packets, size_t key, size_t end) {
    std::set<size_t> places;
    const size_t keyPlace = shownAt(packets)[key];
    for (size_t w : picturesOf(packets, key, end)) {
        if (w >= keyPlace) places.insert(w);
    }
    return places;
}

}  // namespace

// MPEG-2 and MPEG-4 Part 2 with B-frames in open groups of pictures, in
// Matroska copies whose time stamps are wrong (all zero, the decoding
// stamps, repeated), a reference picture damaged: the next key frame ends
// the drop whatever the stamps say (before, a key frame's packet was taken
// for one without a picture once its leading pictures came out with later
// stamps, and its picture, judged without it, ended no drop: nothing after
// the damage was handed on). On one thread and several; the copy with zero
// stamps over two passes too.
TEST(LostPictures, AKeyFrameEndsADropWhateverTheTimeStampsOfItsFile) {
    sorv_test::MediaDir dir;
    const struct {
        const char* name;
        const char* codec;
    } clips[] = {
        {"mpeg2.mkv", "-frames:v 60 -c:v mpeg2video -bf 2 -g 15"},
        {"mpeg4.mkv", "-frames:v 60 -c:v mpeg4 -bf 2 -g 12"},
    };
    for (const auto& clip : clips) {
        const std::string intact = dir / clip.name;
        ASSERT_TRUE(sorv_test::ffmpeg(kSmall + std::string(clip.codec) + " " + intact)) << clip.name;
        const std::vector<ProbedPacket> packets = probePackets(intact);
        const size_t d = referenceP(packets, 14);
        const size_t next = keyFrom(packets, d + 1);
        ASSERT_LT(next, packets.size()) << clip.name;
        std::set<size_t> wanted = picturesOf(packets, 0, d);
        for (size_t w : fromKeyFrame(packets, next, packets.size())) wanted.insert(w);
        const std::vector<std::string> whole = ffmpegPictures(intact);
        const auto copies = withBrokenStamps(dir, intact);
        ASSERT_EQ(copies.size(), 3u) << clip.name;
        for (const auto& [what, copy] : copies) {
            Case c{std::string(clip.name) + " with " + what + ", packet " + std::to_string(d) + " damaged", intact,
                   copy + ".damaged.mkv", wanted, whole};
            ASSERT_TRUE(sorv_test::damageFfmpegSees(copy, c.damaged, {probePackets(copy).at(d)})) << c.what;
            check(c, 1, what == "zero stamps" ? 2 : 1);
        }
    }
}

// An H.264 open group of pictures (three B-frames in a pyramid) in
// Matroska copies with wrong time stamps, damaged right before each key
// frame: which pictures go does not depend on the stamps (before, the
// picture after each damaged one was dropped, or not, by the stamps and by
// how the frame threads raced): on one thread and, with zero stamps in
// eight tries, on two and eight (with the decoding stamps over two passes),
// the pictures decoded before the first damage and those from each key
// frame on (not its leading pictures) up to the next damage.
TEST(LostPictures, BrokenTimeStampsDecideNothing) {
    sorv_test::MediaDir dir;
    const std::string intact = dir / "open.mkv";
    ASSERT_TRUE(sorv_test::ffmpeg(kSmall + std::string("-frames:v 90 -c:v libx264 -bf 3 -g 30 "
                                                       "-x264-params open-gop=1 ") + intact));
    const std::vector<ProbedPacket> packets = probePackets(intact);
    std::vector<size_t> keys;
    for (size_t i = 1; i < packets.size(); ++i) {
        if (packets[i].key) keys.push_back(i);
    }
    ASSERT_EQ(keys.size(), 2u);
    std::set<size_t> wanted = picturesOf(packets, 0, keys[0] - 1);
    for (size_t i = 0; i < keys.size(); ++i) {
        const size_t end = i + 1 < keys.size() ? keys[i + 1] - 1 : packets.size();
        for (size_t w : fromKeyFrame(packets, keys[i], end)) wanted.insert(w);
    }
    const std::vector<std::string> whole = ffmpegPictures(intact);
    const auto copies = withBrokenStamps(dir, intact);
    ASSERT_EQ(copies.size(), 3u);
    for (const auto& [what, copy] : copies) {
        std::vector<ProbedPacket> damaged;
        const std::vector<ProbedPacket> copyPackets = probePackets(copy);
        for (size_t k : keys) damaged.push_back(copyPackets.at(k - 1));
        Case c{"open.mkv with " + what + ", damaged before its key frames", intact, copy + ".damaged.mkv", wanted,
               whole};
        ASSERT_TRUE(sorv_test::damageFfmpegSees(copy, c.damaged, damaged)) << c.what;
        if (what == "zero stamps") check(c, 8);
        else check(c, 1, what == "decoding stamps" ? 2 : 1);
    }
}

// An intra-refresh H.264 stream without time stamps (an elementary
// stream), damaged, so that the decoder is started afresh at the next
// refresh; packets lost while it recovers there (reference pictures,
// removed from the file): each loss spoils only that recovery, the decoder
// is started afresh at the next refresh, and the pictures come back where
// ffmpeg's own decoder joined at the refresh after the last loss shows
// them (before, one loss inside a recovery kept every later picture
// dropped, or two refreshes longer). One lost picture is numbered 0 where
// the frame numbers wrap, its successor 1, as after a picture that starts
// the numbers again (which it is not): that loss is found too (before,
// pictures decoded from the lost one were handed on).
TEST(LostPictures, ALossDuringARecoverySpoilsOnlyThatRecovery) {
    sorv_test::MediaDir dir;
    const std::string mkv = dir / "refresh.mkv", raw = dir / "refresh.h264", damaged = dir / "damaged.h264";
    ASSERT_TRUE(sorv_test::ffmpeg(kSmall + std::string("-frames:v 140 -c:v libx264 -bf 3 "
                                                       "-x264-params intra-refresh=1:keyint=20 ") + mkv));
    ASSERT_TRUE(sorv_test::ffmpeg("-i " + mkv + " -c copy " + raw));
    // The raw stream's packets are the Matroska file's, without stamps.
    const std::vector<ProbedPacket> packets = probePackets(mkv), rawPackets = probePackets(raw);
    ASSERT_EQ(rawPackets.size(), packets.size());
    const size_t d = referenceP(packets, 42);
    ASSERT_TRUE(sorv_test::damageFfmpegSees(raw, damaged, {rawPackets.at(d)}));
    // A reference picture some way into the recovery from each refresh
    // after the damage.
    const size_t first = referenceP(packets, keyFrom(packets, d + 1) + 6);
    const size_t second = referenceP(packets, keyFrom(packets, first + 1) + 6);
    ASSERT_LT(keyFrom(packets, second + 1), packets.size());
    // A reference P-picture of the recovery after the damage numbered 0
    // (x264 counts the frame numbers of this clip modulo 16).
    const std::vector<int> frameNums = frameNumbers(raw);
    ASSERT_EQ(frameNums.size(), packets.size());
    const size_t restart = keyFrom(packets, d + 1), next = keyFrom(packets, restart + 1);
    size_t wrapped = restart + 1;
    while (wrapped < next && (referenceP(packets, wrapped) != wrapped || frameNums[wrapped] != 0)) ++wrapped;
    ASSERT_LT(wrapped, next) << "no reference P-picture numbered 0 in the recovery after the damage";
    const std::vector<std::string> whole = ffmpegPictures(mkv);
    const struct {
        std::vector<size_t> lost;
        int tries;
    } layouts[] = {{{first}, 1}, {{first, second}, 8}, {{wrapped}, 1}};
    for (const auto& layout : layouts) {
        std::string drop, which;
        for (size_t n : layout.lost) {
            drop += (drop.empty() ? "" : "+") + std::string("eq(n\\,") + std::to_string(n) + ")";
            which += " " + std::to_string(n);
        }
        Case c{"refresh.h264 damaged in packet " + std::to_string(d) + ", without packet(s)" + which, mkv,
               dir / ("lost-" + std::to_string(&layout - layouts) + ".h264"), picturesOf(packets, 0, d), whole};
        ASSERT_TRUE(dropPackets(damaged, c.damaged, drop)) << c.what;
        // The refresh after the last loss, in the copy's packets; ffmpeg
        // joins there a copy with the parameter sets, which the elementary
        // stream has only at its start, before every packet.
        const size_t refresh = keyFrom(packets, layout.lost.back() + 1) - layout.lost.size();
        const std::string withSets = c.damaged + ".sets.h264";
        ASSERT_TRUE(sorv_test::ffmpeg("-i " + c.damaged + " -c copy -bsf:v dump_extra=freq=all " + withSets));
        for (size_t w : recoveredFrom(withSets, refresh, whole, c.damaged + ".joined.h264")) c.wanted.insert(w);
        check(c, layout.tries);
    }
}
