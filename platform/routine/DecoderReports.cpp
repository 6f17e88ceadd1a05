#include "DecoderReports.h"

#include <cstring>
#include <unordered_map>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace sorv {

namespace {

// The lines of FFmpeg's decoders that say a picture before the one being
// decoded, and referred to by it, is missing: one was lost. A line is known
// by the start of its format.
const char* const kMissingPicture[] = {
    "Missing reference picture",                 // H.264
    "reference picture missing during reorder",  // H.264
    "co located POCs unavailable",               // H.264 direct prediction
    "Could not find ref with POC",               // HEVC
    "Missing reference frame",                   // VP9 and others
};

// H.264's frame number gap: the pictures right before this one in decoding
// order are missing, and it is decoded from stand-ins, unless the stream
// allows such gaps. A debug line, and the only word the decoder says when a
// P-picture of a stream without B-frames is lost.
const char kFrameNumberGap[] = "Frame num gap";

// H.264's reference marking of a picture that names reference pictures the
// decoder does not hold, or holds more of than the stream allows: what a
// decoder started or flushed at a recovery point says of the pictures
// before that point (their marking operations and sliding window follow on
// from pictures it never decoded). Errors of the picture otherwise.
const char* const kReferenceMarking[] = {
    "mmco: unref short failure",
    "number of reference frames (",
};

// Damage that decoders say below the error level, by the start of the line.
const char* const kDamageBelowError[] = {
    // Error resilience (H.264, the MPEG family), at the information level:
    // it concealed what it could not decode of the picture. On frame
    // threads the only sure sign, as the picture's flags may be lost.
    "concealing ",
    // H.264 and HEVC: a NAL unit with an invalid header is skipped.
    "Invalid NAL unit ",
    // HEVC: the picture's references cannot be built as its slice says.
    "Error constructing the reference lists",
    "Invalid long term RPS",
    "Ignoring POC change between slices",
};

// Error lines that say nothing wrong with a picture: FFmpeg's own, of a
// stream whose first picture is not flagged a key frame (every picture of an
// H.261 stream, which has no key frames).
const char* const kNoDamage[] = {
    "warning: first frame is no keyframe",
};

bool startsWith(const char* fmt, const char* start) { return std::strncmp(fmt, start, std::strlen(start)) == 0; }

template <size_t N>
bool startsWithAny(const char* fmt, const char* const (&starts)[N]) {
    for (const char* start : starts) {
        if (startsWith(fmt, start)) return true;
    }
    return false;
}

// What a decoder's line at `level` says, as a report; false when it is no
// report.
bool reportOf(int level, const char* fmt, DecoderReport::Kind& kind) {
    if (startsWithAny(fmt, kNoDamage)) return false;
    if (startsWithAny(fmt, kMissingPicture)) kind = DecoderReport::Kind::Missing;
    else if (startsWith(fmt, kFrameNumberGap)) kind = DecoderReport::Kind::FrameNumberGap;
    else if (startsWithAny(fmt, kReferenceMarking)) kind = DecoderReport::Kind::References;
    else if (level <= AV_LOG_ERROR || startsWithAny(fmt, kDamageBelowError)) kind = DecoderReport::Kind::Damage;
    else return false;
    // Below the error level only the damage listed and the gap count (the
    // H.264 decoder says "mmco: unref short failure" as a debug line when
    // it holds no short-term reference at all, at a stream's start).
    return level <= AV_LOG_ERROR || kind == DecoderReport::Kind::Damage || kind == DecoderReport::Kind::FrameNumberGap;
}

// The decoders that listen, by their contexts' opaque pointer. Noting a
// line and stopping take the one lock, so no line reaches a record that
// has stopped.
struct Registry {
    std::mutex mutex;
    std::unordered_map<const void*, DecoderReports*> byKey;
};

Registry& registry() {
    static Registry* r = new Registry;  // FFmpeg may log while the process exits
    return *r;
}

}  // namespace

DecoderReports::~DecoderReports() { stop(); }

void DecoderReports::listen(const void* key, bool packetsNamed) {
    stop();
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.byKey[key] = this;
    m_key = key;
    m_packetsNamed = packetsNamed;
}

void DecoderReports::stop() {
    if (m_key == nullptr) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.byKey.find(m_key);
    if (it != r.byKey.end() && it->second == this) r.byKey.erase(it);
    m_key = nullptr;
}

std::vector<DecoderReport> DecoderReports::take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<DecoderReport> taken;
    taken.swap(m_reports);
    return taken;
}

void DecoderReports::add(int64_t packet, std::string what, DecoderReport::Kind kind) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The first line of each kind says what a packet's picture is; a
    // damaged picture may give a line per slice or per macroblock row.
    for (const DecoderReport& r : m_reports) {
        if (r.packet == packet && r.kind == kind) return;
    }
    if (m_reports.size() < kMaxKept) m_reports.push_back({packet, std::move(what), kind});
}

void DecoderReports::note(void* avcl, int level, const char* fmt, va_list args) {
    // Decoders log debug lines for every unit of data they read: those are
    // passed over first, by their words.
    DecoderReport::Kind kind = DecoderReport::Kind::Damage;
    if (avcl == nullptr || fmt == nullptr || level < 0 || !reportOf(level, fmt, kind)) return;
    if (*static_cast<const AVClass* const*>(avcl) != avcodec_get_class()) return;
    const auto* ctx = static_cast<const AVCodecContext*>(avcl);
    if (ctx->opaque == nullptr || ctx->codec == nullptr || !av_codec_is_decoder(ctx->codec)) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.byKey.find(ctx->opaque);
    if (it == r.byKey.end()) return;
    char text[256];
    int noPrefix = 0;
    va_list copy;
    va_copy(copy, args);
    av_log_format_line2(avcl, level, fmt, copy, text, sizeof(text), &noPrefix);
    va_end(copy);
    std::string what(text);
    while (!what.empty() && (what.back() == '\n' || what.back() == ' ' || what.back() == '.')) what.pop_back();
    DecoderReports* reports = it->second;
    reports->add(reports->m_packetsNamed ? ctx->reordered_opaque : 0, std::move(what), kind);
}

}  // namespace sorv
