// Small stateless helpers shared by the agent: URL parsing, the public
// pipeline id, base64 for posted frames, local storage paths, the address of
// a network interface, image format mapping and the conversion of request
// images into the 4-byte-per-pixel frames the executor takes.
//
// None keeps state or takes a lock; all may be called from any thread.
// Failures are logged at error level (unless stated) and reported by the
// result; nothing throws but where stated.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent_refusal.h"
#include "agent_types.h"
#include "quor_agent.pb.h"

namespace quor {
namespace agent {

extern const std::string URL_PROTOCOLSP;  // "://"
extern const std::string URL_PORT;        // ":"
extern const std::string URL_PATH;        // "/"
extern const std::string URL_QUERY;       // "?"
constexpr size_t URL_MINI_SIZE = 7;       // shortest accepted URL
constexpr size_t URL_MAX_SIZE = 256;      // longest accepted URL
constexpr int DEFAULT_PORT = 80;

// Largest request image the conversion accepts: per side, and in pixels
// (so the 4-byte-per-pixel output stays within 256 MiB).
constexpr int64_t kMaxImageSide = 16384;
constexpr int64_t kMaxImagePixels = int64_t(8192) * 8192;
// Largest message the agent's gRPC server receives: one raw image of
// kMaxImagePixels at 4 bytes a pixel, with a mebibyte for the other fields
// of the request. Clients set their send limit to the same number.
constexpr int kMaxRequestBytes = static_cast<int>(kMaxImagePixels * 4 + (1 << 20));

// scheme://host[:port][/path[?query]]. Construct, then doParse before
// reading any accessor. The port is looked for only in the authority (the
// text between "://" and the first '/').
class AgentUrl {
public:
    explicit AgentUrl(std::string url) : url_(std::move(url)) {}

    // Fills the parts (scheme and host lower-cased, port 80 when absent,
    // path without its leading '/', query after the first '?'). False for a
    // URL shorter than 7 or longer than 256 characters, without "://", with
    // an empty host, or with a port that is not a number from 1 to 65535.
    bool doParse();

    std::string protocol() const { return protocol_; }
    std::string host() const { return host_; }
    int port() const { return port_; }
    std::string path() const { return path_; }
    std::string query() const { return query_; }

private:
    std::string url_;
    std::string protocol_;
    std::string host_;
    int port_ = DEFAULT_PORT;
    std::string path_;
    std::string query_;
};

// Public id "<agent id>-<internal id>", split at the first '-'. False (the
// internal id output then receives the whole public id, the agent id output
// is untouched) without a '-' or when it is the last character.
bool splitPipelineId(const std::string& publicId, std::string& agentId, std::string& pipelineId);

// The agent's id, which public pipeline ids begin with; set once at start.
void setAgentId(const std::string& agentId);
// The id Create answered for the pipeline of internal id `internalId`
// ("<agent id>-<internal id>"), by which every text a client reads names
// it; the internal id alone while no agent id is set. Any thread.
std::string publicPipelineId(const std::string& internalId);

// Standard base64 (RFC 4648 alphabet) without '=' padding, appended to `out`.
void base64Encode(const void* data, int size, std::string& out);

// Creates `path` and its missing parents (mode 0775). True when the
// directory exists afterwards; false for a relative or empty path, when a
// component is a file, or when one cannot be made: `fault` (when given)
// then says why.
bool createdir(std::string path, std::string* fault = nullptr);

// True when `path` opens for reading. Logs nothing.
bool isFileExist(const std::string& path);

// Dotted IPv4 address of the interface (name cut to 15 characters), or the
// empty text. Logs nothing.
std::string getLocalIp(const std::string& ifname);

// Values 0..6 map to the enumerator of the same name; any other value logs
// "Invalid input image format: <n>", leaves `out` unchanged and gives false.
bool mapImageFormat(const quor::grpcService::ImageFormat& in, quor::agent::ImageFormat& out);
bool mapImageFormat(const quor::agent::ImageFormat& in, quor::grpcService::ImageFormat& out);

// The size a PNG, JPEG or BMP image gives in its header, recognised by its
// content (whatever format it is named). False when the `size` bytes at
// `in` are none of the three or the header is cut short.
bool encodedImageSize(const uint8_t* in, uint64_t size, int64_t& width, int64_t& height);

// Converts a request image into a new[] array of width x height pixels of
// 4 bytes (blue, green, red, fourth byte), owned by the caller (delete[]),
// followed by sorv::kPicturePadding cleared bytes (ExecuteBuffer.h).
// Raw formats must hold exactly 3 or 4 bytes per pixel; JPG, PNG and BMP are
// decoded (width and height become the decoded size; the size the image's
// header gives is checked before decoding, and bytes that are not a PNG,
// JPEG or BMP image are refused). False, with `out`
// untouched, for no bytes, a size mismatch, undecodable bytes, an unknown
// format, or an image larger than kMaxImageSide per side or kMaxImagePixels
// in all. `width` and `height` are set once the format is known. Throws
// std::bad_alloc when memory for the pixels cannot be had (the only
// exception it lets out). On false, `fault` (when given) says why.
template <typename T>
bool transferToVppBGR4(std::shared_ptr<InferImageData> image, T*& out, int& width, int& height,
                       std::string* fault = nullptr);

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD, so the text
// can travel in a protocol-buffer string or a JSON document.
std::string toValidUtf8(const std::string& bytes);

// The status inside every reply of the agent: OK with no message,
// INVALID_REQ "Invalid request!", INTERNAL_ERROR with `message`. A refusal
// carries its reason after the text, e.g. "Invalid request! Image 3 has
// the size 0".
void setOk(quor::grpcService::ResStatus* status);
void setInvalidRequest(quor::grpcService::ResStatus* status, const std::string& reason = std::string());
void setInternalError(quor::grpcService::ResStatus* status, const char* message = "Internal error!");
// UNAVAILABLE "Unavailable!" for a busy refusal (others hold what the
// request needs); otherwise INVALID_REQ when the request is at fault,
// INTERNAL_ERROR "Internal error!" otherwise, each followed by the reason
// when there is one. Writes the refusal's one log line (logRefusal, as at
// the place that refused it, else at the caller's).
void setRefused(quor::grpcService::ResStatus* status, const Refusal& refusal, const char* file = __builtin_FILE(),
                int line = __builtin_LINE());

}  // namespace agent
}  // namespace quor
