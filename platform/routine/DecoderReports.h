// What a decoder says of the packets it decodes. Internal to the routine
// library.
//
// Much of what FFmpeg's decoders find wrong they say only in their log
// lines: a reference picture that is missing, pictures missing right before
// the one being decoded (H.264's frame number gap), errors in a picture's
// data they concealed or skipped, a slice checksum that does not match. Such a line reaches the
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
    int64_t packet;    // the reordered_opaque of the context that said it
                       // (0: a decoder whose lines name no packet)
    std::string what;  // the decoder's own words
    bool missing;      // a picture decoded before this packet's, and
                       // referred to by it, is missing (lost)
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
    // callback): notes the line if it is a report of a decoder that
    // listens (an error of a decoder context, or H.264's frame number gap).
    // `args` is left untouched.
    static void note(void* avcl, int level, const char* fmt, va_list args);

private:
    void add(int64_t packet, std::string what, bool missing);

    std::mutex m_mutex;
    std::vector<DecoderReport> m_reports;
    const void* m_key = nullptr;
    bool m_packetsNamed = true;  // read by note() under the registry's lock
};

}  // namespace sorv
