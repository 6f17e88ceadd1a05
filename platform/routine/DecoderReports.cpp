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
// order are missing, and it is decoded from stand-ins. A debug line, and the
// only word the decoder says when a P-picture of a stream without B-frames
// is lost; it counts as an error of the picture being decoded.
const char kFrameNumberGap[] = "Frame num gap";

bool startsWith(const char* fmt, const char* start) { return std::strncmp(fmt, start, std::strlen(start)) == 0; }

bool saysMissing(const char* fmt) {
    for (const char* start : kMissingPicture) {
        if (startsWith(fmt, start)) return true;
    }
    return false;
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

void DecoderReports::add(int64_t packet, std::string what, bool missing) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The first line of each kind says what a packet's picture is; a
    // damaged picture may give a line per slice or per macroblock row.
    for (const DecoderReport& r : m_reports) {
        if (r.packet == packet && r.missing == missing) return;
    }
    if (m_reports.size() < kMaxKept) m_reports.push_back({packet, std::move(what), missing});
}

void DecoderReports::note(void* avcl, int level, const char* fmt, va_list args) {
    // Decoders log debug lines for every unit of data they read: those are
    // passed over first.
    if (avcl == nullptr || fmt == nullptr || (level > AV_LOG_ERROR && !startsWith(fmt, kFrameNumberGap))) return;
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
    reports->add(reports->m_packetsNamed ? ctx->reordered_opaque : 0, std::move(what), saysMissing(fmt));
}

}  // namespace sorv
