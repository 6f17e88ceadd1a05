// What a decoder says of the packets it decodes. Internal to the routine
// library.
//
// Much of what FFmpeg's decoders find wrong they say only in their log
// lines: a reference picture that is missing, pictures missing right before
// the one being decoded (H.264's frame number gap), errors in a picture's
// data they concealed or skipped, a slice checksum that does not match.
// Not all of it at the error level: error concealment says what it
// concealed at the information level ("concealing 22 DC, 22 AC, 22 MV
// errors in P frame"), and on FFmpeg's frame threads that line may be the
// only sign, as the picture's own flags for it can be lost to a race
// between the thread that conceals and the one that gives the picture out.
// So every error line of a decoder is a report, and so are the lines of a
// fixed list that say damage at a lower level. Such a line reaches the
// process's log callback with the decoder's context: the context the caller
// made, or on frame threads the worker's own copy of it. Either way the
// context carries the caller's opaque pointer and the reordered_opaque of
// the packet being decoded (FFmpeg copies both to the worker that decodes
// it), so a line names its decoder and its packet.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sorv {

// One thing a decoder said while it decoded a packet.
struct DecoderReport {
    enum class Kind {
        Damage,          // its picture is damaged (concealed, not decoded
                         // whole, a checksum that does not match, ...)
        Missing,         // a picture decoded before this packet's, and
                         // referred to by it, is missing (lost)
        FrameNumberGap,  // H.264: the pictures right before it in decoding
                         // order are missing, unless its sequence
                         // parameter set allows gaps (the caller knows)
        References,      // H.264: its reference marking names pictures the
                         // decoder does not hold; what any decoder says
                         // that was started (or flushed) after them, at a
                         // recovery point
    };
    int64_t packet;    // the reordered_opaque of the context that said it
                       // (0: a decoder whose lines name no packet)
    std::string what;  // the decoder's own words
    Kind kind;
};

// The reports of one decoder. Thread-safe: lines are noted on the
// decoder's threads, taken on the caller's.
class DecoderReports {
public:
    // Reports of one packet beyond this many are counted, not kept.
    static constexpr size_t kMaxKept = 64;

    DecoderReports() = default;
    DecoderReports(const DecoderReports&) = delete;
    DecoderReports& operator=(const DecoderReports&) = delete;
    // Stops listening.
    ~DecoderReports();

    // From now on the lines FFmpeg logs for a decoder context whose opaque
    // is `key` come here. `key` is this decoder's alone (its own buffer
    // pool, say) and is set as the context's opaque before avcodec_open2.
    // `packetsNamed`: the decoder decodes on the threads that send packets
    // or on FFmpeg's frame threads, so a line's context names its packet;
    // a decoder with threads of its own (libdav1d's) logs with the caller's
    // context while the caller sends the next packets.
    void listen(const void* key, bool packetsNamed);
    // No line comes here any more once this returns. Call it after the
    // context is freed, or before it is used for another decoder.
    void stop();
    // What was said since the last call, in the order it was said.
    std::vector<DecoderReport> take();

    // Called for every line FFmpeg logs (the routine library's log
    // callback), at every level: notes the line if it is a report of a
    // decoder that listens (an error of a decoder context, or a line of the
    // list of damage said at a lower level). `args` is left untouched.
    static void note(void* avcl, int level, const char* fmt, va_list args);

private:
    void add(int64_t packet, std::string what, DecoderReport::Kind kind);

    std::mutex m_mutex;
    std::vector<DecoderReport> m_reports;
    const void* m_key = nullptr;
    bool m_packetsNamed = true;  // read by note() under the registry's lock
};

}  // namespace sorv
