// HTTP/2's frame layout (RFC 9113, section 4.1) as the message gate reads
// and writes it: the names of frame types, flags, settings and error codes,
// and the writing of frame headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quor {
namespace agent {
namespace h2 {

constexpr size_t kFrameHeader = 9;
constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kPrefaceBytes = sizeof kPreface - 1;
// HTTP/2's smallest largest frame, its initial flow-control window and its
// largest frame of all.
constexpr uint32_t kDefaultMaxFrame = 16384;
constexpr int64_t kDefaultWindow = 65535;
constexpr uint32_t kLargestFrame = (1u << 24) - 1;
constexpr uint32_t kLargestStream = 0x7fffffff;

enum FrameType : uint8_t {
    kData = 0,
    kHeaders = 1,
    kPriority = 2,
    kRstStream = 3,
    kSettings = 4,
    kPushPromise = 5,
    kPing = 6,
    kGoaway = 7,
    kWindowUpdate = 8,
    kContinuation = 9,
};
enum FrameFlag : uint8_t { kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriorityFlag = 0x20 };
enum Setting : uint16_t {
    kHeaderTableSize = 0x1,
    kMaxConcurrentStreams = 0x3,
    kInitialWindowSize = 0x4,
    kMaxFrameSize = 0x5,
};
constexpr size_t kPingPayload = 8;
enum ErrorCode : uint32_t {
    kNoError = 0x0,
    kProtocolError = 0x1,
    kInternalError = 0x2,
    kFlowControlError = 0x3,
    kFrameSizeError = 0x6,
    kRefusedStream = 0x7,
    kCancel = 0x8,
    kCompressionError = 0x9,
    kEnhanceYourCalm = 0xb,
};

inline uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint32_t be24(const uint8_t* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | uint32_t(p[2]); }
inline uint32_t streamOf(const uint8_t* header) { return be32(header + 5) & kLargestStream; }

inline void putBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
// Gives the frame header at `header` the stream `stream` (its reserved bit
// cleared).
inline void setStream(uint8_t* header, uint32_t stream) { putBe32(header + 5, stream & kLargestStream); }

inline void putFrameHeader(std::string& out, size_t length, uint8_t type, uint8_t flags, uint32_t stream) {
    const char h[kFrameHeader] = {char(length >> 16),         char(length >> 8),  char(length),
                                  char(type),                 char(flags),        char((stream >> 24) & 0x7f),
                                  char(stream >> 16),         char(stream >> 8),  char(stream)};
    out.append(h, kFrameHeader);
}

// A frame whose payload is one 32-bit number (RST_STREAM, WINDOW_UPDATE).
inline void putU32Frame(std::string& out, uint8_t type, uint32_t stream, uint32_t value) {
    putFrameHeader(out, 4, type, 0, stream);
    const char v[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    out.append(v, 4);
}

// GOAWAY with the last stream the sender has taken or may take, its code
// and a text for people.
inline void putGoaway(std::string& out, uint32_t lastStream, uint32_t code, const std::string& debug) {
    putFrameHeader(out, 8 + debug.size(), kGoaway, 0, 0);
    const char v[8] = {char((lastStream >> 24) & 0x7f), char(lastStream >> 16), char(lastStream >> 8),
                       char(lastStream),                char(code >> 24),       char(code >> 16),
                       char(code >> 8),                 char(code)};
    out.append(v, 8);
    out += debug;
}

}  // namespace h2
}  // namespace agent
}  // namespace quor
