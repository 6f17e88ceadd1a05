// A sweep of damaged streams through the decode routine, run by hand
// (tools/damage-sweep.sh builds and runs it; minutes, not part of CTest):
// intra-refresh, open-GOP and IDR streams of H.264, HEVC and MPEG-2 in
// Matroska, transport and elementary streams (and Matroska copies of the
// open groups and refreshes whose time stamps are all zero, the decoding
// stamps or repeated), damaged before key frames, in the middle of groups
// and during recoveries, with packets lost in the recoveries after damage,
// decoded by url and behind the demux routine on 1, 2, 4, 8 and 16 decoder
// threads, over one pass and two.
// Every picture handed on is compared by MD5 with ffmpeg's decode of the
// intact file: a picture that is none of it is wrong, one handed on twice
// in a pass or out of display order is counted, and the pictures of every
// thread count (and of every pass) must be the same.
//
//   damage_sweep [TRIES [NAME]]      the whole sweep (TRIES decodes on each
//                                     thread count from 2, default 3; only
//                                     the streams whose file name holds
//                                     NAME); exit status 1 when a case
//                                     hands on a wrong picture, one twice or
//                                     out of order, or thread counts
//                                     disagree
//   damage_sweep probe DAMAGED INTACT THREADS DEMUX PASSES
//                                     one decode, with the places (in
//                                     ffmpeg's decode of INTACT) of the
//                                     pictures handed on
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include "decoded_pictures.h"
#include "log_capture.h"

namespace {

using sorv_test::ProbedPacket;

// What a decode handed on, against the intact file's pictures.
struct Judged {
    std::vector<std::vector<long>> passes;  // places, per pass (-1: no picture of the intact file)
    int wrong = 0, twice = 0, disordered = 0;
    size_t count = 0;
    int status = 0;
};

Judged judge(const sorv_test::Decoded& got, const std::vector<std::string>& whole, int passes) {
    std::map<std::string, long> place;
    for (size_t i = 0; i < whole.size(); ++i) place.emplace(whole[i], static_cast<long>(i));
    Judged j;
    j.status = got.status;
    j.count = got.pictures.size();
    j.passes.emplace_back();
    long last = -1;
    for (const sorv_test::Picture& p : got.pictures) {
        auto it = place.find(sorv_test::md5Of(p.bytes));
        const long at = it == place.end() ? -1 : it->second;
        if (at < 0) ++j.wrong;
        // A picture placed before the one before starts the next pass, while
        // there are passes left; else it is out of order.
        if (at >= 0 && last >= 0 && at <= last) {
            std::set<long> seen(j.passes.back().begin(), j.passes.back().end());
            if (static_cast<int>(j.passes.size()) < passes) {
                j.passes.emplace_back();
            } else if (seen.count(at) != 0) {
                ++j.twice;
            } else {
                ++j.disordered;
            }
        }
        j.passes.back().push_back(at);
        if (at >= 0) last = at;
    }
    return j;
}

// "0-24 26 x x 30-49": places as runs, x for a wrong picture.
std::string runs(const std::vector<long>& places) {
    std::string s;
    for (size_t i = 0; i < places.size();) {
        if (!s.empty()) s += ' ';
        if (places[i] < 0) {
            s += 'x';
            ++i;
            continue;
        }
        size_t k = i;
        while (k + 1 < places.size() && places[k + 1] == places[k] + 1) ++k;
        s += std::to_string(places[i]);
        if (k > i) s += "-" + std::to_string(places[k]);
        i = k + 1;
    }
    return s;
}

int probe(char** argv) {
    const std::string damaged = argv[0], intact = argv[1];
    const int threads = std::atoi(argv[2]), demux = std::atoi(argv[3]), passes = std::atoi(argv[4]);
    const std::vector<std::string> whole = sorv_test::ffmpegPictures(intact);
    sorv_test::LogCapture log;
    const sorv_test::Decoded got = sorv_test::decode(damaged, demux != 0, threads, passes);
    const std::string text = log.text();
    const Judged j = judge(got, whole, passes);
    std::cout << j.count << " pictures (status " << j.status << "), " << j.wrong << " wrong, " << j.twice
              << " twice, " << j.disordered << " out of order\n";
    for (const auto& pass : j.passes) std::cout << "  " << runs(pass) << "\n";
    if (std::getenv("SWEEP_LOG") != nullptr) std::cout << text;
    return 0;
}

struct Stream {
    std::string name;
    std::string make;  // ffmpeg's options from the test source to the file
    // A copy of the file with presentation time stamps that files get
    // wrong (setts's expression; empty: the file as made): judged against
    // ffmpeg's decode of the file with its own stamps.
    std::string setts;
};

int sweep(int tries, const std::string& only) {
    sorv_test::MediaDir dir;
    const std::string source = "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 120 ";
    const Stream streams[] = {
        {"h264-idr.mkv", "-c:v libx264 -bf 3 -g 25"},
        {"h264-idr.ts", "-c:v libx264 -bf 3 -g 25"},
        {"h264-idr.h264", "-c:v libx264 -bf 3 -g 25"},
        {"h264-refresh.mkv", "-c:v libx264 -x264-params intra-refresh=1:keyint=50:bframes=0"},
        {"h264-refresh.ts", "-c:v libx264 -x264-params intra-refresh=1:keyint=20:bframes=0"},
        {"h264-refresh.h264", "-c:v libx264 -x264-params intra-refresh=1:keyint=26"},
        {"h264-open.mkv", "-c:v libx264 -bf 3 -g 25 -x264-params open-gop=1"},
        {"h264-open.ts", "-c:v libx264 -bf 3 -g 25 -x264-params open-gop=1"},
        {"hevc-open.mkv", "-c:v libx265 -x265-params log-level=error:bframes=3:keyint=25:min-keyint=25:open-gop=1"},
        {"hevc-open.ts", "-c:v libx265 -x265-params log-level=error:bframes=3:keyint=25:min-keyint=25:open-gop=1"},
        {"hevc-idr.hevc", "-c:v libx265 -x265-params log-level=error:bframes=3:keyint=25:min-keyint=25:open-gop=0"},
        {"mpeg2-open.ts", "-c:v mpeg2video -bf 2 -g 15"},
        {"mpeg2-closed.mkv", "-c:v mpeg2video -bf 2 -g 15 -flags +cgop -sc_threshold 1000000000"},
        // The open groups and intra refreshes with B-frames, their stamps
        // all zero, the decoding stamps, or repeated.
        {"h264-open-pts0.mkv", "-c:v libx264 -bf 3 -g 25 -x264-params open-gop=1", "pts=0"},
        {"h264-open-ptsdts.mkv", "-c:v libx264 -bf 3 -g 25 -x264-params open-gop=1", "pts=DTS"},
        {"h264-open-dup.mkv", "-c:v libx264 -bf 3 -g 25 -x264-params open-gop=1", "pts=trunc(N/2)*80"},
        {"h264-refresh-pts0.mkv", "-c:v libx264 -x264-params intra-refresh=1:keyint=26", "pts=0"},
        {"h264-refresh-ptsdts.mkv", "-c:v libx264 -x264-params intra-refresh=1:keyint=26", "pts=DTS"},
        {"h264-refresh-dup.mkv", "-c:v libx264 -x264-params intra-refresh=1:keyint=26", "pts=trunc(N/2)*80"},
        {"mpeg2-open-pts0.mkv", "-c:v mpeg2video -bf 2 -g 15", "pts=0"},
        {"mpeg2-open-ptsdts.mkv", "-c:v mpeg2video -bf 2 -g 15", "pts=DTS"},
    };
    int faults = 0;
    for (const Stream& s : streams) {
        if (s.name.find(only) == std::string::npos) continue;
        const std::string intact = dir / s.name, made = s.setts.empty() ? intact : dir / ("made-" + s.name);
        if (!sorv_test::ffmpeg(source + s.make + " " + made) ||
            (!s.setts.empty() && !sorv_test::ffmpeg("-i " + made + " -c copy -bsf:v 'setts=" + s.setts + "' " + intact))) {
            std::cout << s.name << ": ffmpeg cannot make it\n";
            ++faults;
            continue;
        }
        // Where a picture is shown: by the stamps of the file as made.
        const std::vector<ProbedPacket> packets = sorv_test::probePackets(made);
        const std::vector<std::string> whole = sorv_test::ffmpegPictures(made);
        std::vector<size_t> keys;
        for (size_t i = 1; i < packets.size(); ++i) {
            if (packets[i].key) keys.push_back(i);
        }
        // Damage: right before every key frame; in the middle of a group;
        // in a group and again while the decoder recovers from it.
        std::vector<std::pair<std::string, std::vector<size_t>>> damages;
        std::vector<size_t> beforeKeys;
        for (size_t k : keys) beforeKeys.push_back(k - 1);
        damages.push_back({"before every key frame", beforeKeys});
        damages.push_back({"mid-group", {packets.size() * 3 / 10}});
        if (keys.size() >= 3) damages.push_back({"twice, then in the recovery", {keys[0] - 12, keys[0] + 10}});
        // A reference picture lost (its packet dropped) where the decoder
        // says so (H.264 and HEVC; MPEG-2 says nothing of it); and, after
        // damage, one lost in each of the two recoveries that follow.
        const bool losesSeen = s.name.rfind("mpeg2", 0) != 0;
        if (losesSeen) damages.push_back({"a packet lost mid-group", {}});
        // The first packet from `from` on whose picture is shown after every
        // one before it: a reference picture.
        const auto referenceFrom = [&packets](size_t from) {
            for (; from + 1 < packets.size(); ++from) {
                bool last = !packets[from].key;
                for (size_t j = 0; j < from && last; ++j) last = packets[j].pts < packets[from].pts;
                if (last) break;
            }
            return from;
        };
        const auto keyAfter = [&packets](size_t from) {
            while (from < packets.size() && !packets[from].key) ++from;
            return from;
        };
        std::vector<size_t> lostInRecoveries;
        const char kLossesAfterDamage[] = "mid-group, then a packet lost in each of two recoveries";
        if (losesSeen) {
            const size_t first = referenceFrom(keyAfter(packets.size() * 3 / 10 + 1) + 6);
            const size_t second = referenceFrom(keyAfter(first + 1) + 6);
            if (keyAfter(second + 1) < packets.size()) {
                lostInRecoveries = {first, second};
                damages.push_back({kLossesAfterDamage, {packets.size() * 3 / 10}});
            }
        }
        for (const auto& d : damages) {
            const std::string damaged = dir / ("damaged-" + s.name);
            if (d.second.empty()) {
                const size_t lost = referenceFrom(packets.size() * 2 / 5);
                if (!sorv_test::ffmpeg("-i " + intact + " -c copy -copyinkf -bsf:v 'noise=drop=eq(n\\," +
                                       std::to_string(lost) + ")' " + damaged)) {
                    std::cout << "     " << s.name << ", " << d.first << ": ffmpeg cannot drop packet " << lost
                              << "\n";
                    ++faults;
                    continue;
                }
            } else {
                // Only damage FFmpeg's decoder sees: what it does not see is
                // not seen by the routines either.
                std::vector<ProbedPacket> at;
                std::string unseen;
                for (size_t n : d.second) {
                    if (sorv_test::damageFfmpegSees(intact, damaged, {packets.at(n)})) at.push_back(packets.at(n));
                    else unseen += " " + std::to_string(n);
                }
                if (!unseen.empty())
                    std::cout << "     " << s.name << ", " << d.first << ": no damage FFmpeg sees in packet" << unseen
                              << (at.empty() ? ": not swept" : ": left whole") << "\n";
                if (at.empty() || !sorv_test::damageFfmpegSees(intact, damaged, at)) continue;
                if (d.first == kLossesAfterDamage) {
                    const std::string withLosses = dir / ("lost-" + s.name);
                    if (!sorv_test::ffmpeg("-i " + damaged + " -c copy -copyinkf -bsf:v 'noise=drop=eq(n\\," +
                                           std::to_string(lostInRecoveries[0]) + ")+eq(n\\," +
                                           std::to_string(lostInRecoveries[1]) + ")' " + withLosses) ||
                        std::rename(withLosses.c_str(), damaged.c_str()) != 0) {
                        std::cout << "     " << s.name << ", " << d.first << ": ffmpeg cannot drop packets\n";
                        ++faults;
                        continue;
                    }
                }
            }
            for (int passes : {1, 2}) {
                for (bool demux : {false, true}) {
                    std::map<int, std::vector<long>> byThreads;
                    std::string line;
                    bool bad = false;
                    for (int threads : {1, 2, 4, 8, 16}) {
                        for (int t = 0; t < (threads == 1 ? 1 : tries); ++t) {
                            sorv_test::LogCapture quiet;
                            const Judged j = judge(sorv_test::decode(damaged, demux, threads, passes), whole, passes);
                            std::vector<long> all;
                            for (const auto& pass : j.passes) all.insert(all.end(), pass.begin(), pass.end());
                            const bool passesDiffer = j.passes.size() == 2 && j.passes[0] != j.passes[1];
                            if (j.wrong || j.twice || j.disordered || passesDiffer ||
                                (byThreads.count(1) && all != byThreads[1]) ||
                                j.status != sorv::ROUTINE_STATUS_EOS) {
                                bad = true;
                                line += "\n    t" + std::to_string(threads) + " try " + std::to_string(t) + ": " +
                                        std::to_string(j.count) + " pictures, " + std::to_string(j.wrong) +
                                        " wrong, " + std::to_string(j.twice) + " twice, " +
                                        std::to_string(j.disordered) + " out of order" +
                                        (passesDiffer ? ", passes differ" : "") + ", status " +
                                        std::to_string(j.status) + ":";
                                for (const auto& pass : j.passes) line += "\n      " + runs(pass);
                            }
                            if (!byThreads.count(threads)) byThreads[threads] = all;
                        }
                    }
                    std::cout << (bad ? "FAIL " : "ok   ") << s.name << ", " << d.first << ", loop=" << passes
                              << (demux ? ", behind demux" : ", by url") << ": " << byThreads[1].size()
                              << " pictures on every thread count" << line << "\n"
                              << std::flush;
                    faults += bad;
                }
            }
        }
    }
    std::cout << faults << " failing cases\n";
    return faults == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (argc == 7 && std::string(argv[1]) == "probe") return probe(argv + 2);
    if (argc <= 3) return sweep(argc >= 2 ? std::max(1, std::atoi(argv[1])) : 3, argc == 3 ? argv[2] : "");
    std::cerr << "usage: damage_sweep [TRIES [NAME]] | damage_sweep probe DAMAGED INTACT THREADS DEMUX PASSES\n";
    return 2;
}
