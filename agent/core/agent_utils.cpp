#include "agent_utils.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glog/logging.h>

#include <algorithm>
#include <mutex>
#include <cctype>
#include <cstring>
#include <fstream>
#include <new>
#include <opencv2/imgcodecs.hpp>
#include <vector>

#include "ExecuteBuffer.h"
#include "RepeatedLog.h"
#include "agent_callback_url.h"

namespace quor {
namespace agent {

const std::string URL_PROTOCOLSP = "://";
const std::string URL_PORT = ":";
const std::string URL_PATH = "/";
const std::string URL_QUERY = "?";

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A port is 1 to 5 decimal digits naming 1..65535; nothing else is accepted.
bool parsePort(const std::string& text, int& port) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    const int value = std::stoi(text);
    if (value < 1 || value > 65535) return false;
    port = value;
    return true;
}

}  // namespace

// A URL comes from a request: what is wrong with it is its refusal's to say.
bool AgentUrl::doParse() {
    if (url_.size() < URL_MINI_SIZE || url_.size() > URL_MAX_SIZE) {
        VLOG(2) << "Invalid url: " << shownUrl(url_);
        return false;
    }
    const size_t schemeEnd = url_.find(URL_PROTOCOLSP);
    if (schemeEnd == std::string::npos) {
        VLOG(2) << "Can't find the protocol domain of url: " << shownUrl(url_);
        return false;
    }
    protocol_ = lower(url_.substr(0, schemeEnd));
    const std::string rest = url_.substr(schemeEnd + URL_PROTOCOLSP.size());

    // The authority ends at the first '/'; a ':' after that belongs to the path.
    const size_t slash = rest.find(URL_PATH);
    const std::string authority = rest.substr(0, slash);
    const size_t colon = authority.find(URL_PORT);
    if (colon == std::string::npos && slash == std::string::npos) {
        VLOG(2) << "Failed to parse the host from url: " << shownUrl(url_);
        return false;
    }
    const std::string host = authority.substr(0, colon);
    if (host.empty()) {
        VLOG(2) << "Failed to parse the host from url: " << shownUrl(url_);
        return false;
    }
    host_ = lower(host);
    if (colon == std::string::npos) {
        port_ = DEFAULT_PORT;
    } else {
        const std::string portText = authority.substr(colon + 1);
        if (!parsePort(portText, port_)) {
            // User info (not taken here) would put its password in the
            // port's place.
            VLOG(2) << "Invalid port: "
                    << quoted(authority.find('@') == std::string::npos ? portText : redactedUrl(url_))
                    << " (expected a number from 1 to 65535)";
            return false;
        }
    }
    if (slash == std::string::npos) return true;

    const std::string pathPart = rest.substr(slash + 1);
    const size_t question = pathPart.find(URL_QUERY);
    if (question == std::string::npos) {
        path_ = pathPart;
        return true;
    }
    path_ = pathPart.substr(0, question);
    query_ = pathPart.substr(question + 1);
    return true;
}

bool splitPipelineId(const std::string& publicId, std::string& agentId, std::string& pipelineId) {
    const size_t dash = publicId.find('-');
    if (dash == std::string::npos || dash + 1 == publicId.size()) {
        pipelineId = publicId;
        return false;
    }
    agentId = publicId.substr(0, dash);
    pipelineId = publicId.substr(dash + 1);
    return true;
}

namespace {
std::mutex& agentIdMutex() {
    static std::mutex mutex;
    return mutex;
}
std::string& agentIdText() {
    static std::string id;
    return id;
}
}  // namespace

void setAgentId(const std::string& agentId) {
    std::lock_guard<std::mutex> lock(agentIdMutex());
    agentIdText() = agentId;
}

std::string publicPipelineId(const std::string& internalId) {
    std::lock_guard<std::mutex> lock(agentIdMutex());
    return agentIdText().empty() ? internalId : agentIdText() + "-" + internalId;
}

void base64Encode(const void* data, int size, std::string& out) {
    static const std::string B64CODE = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (data == nullptr || size <= 0) return;
    const auto* in = static_cast<const uint8_t*>(data);
    const size_t n = static_cast<size_t>(size);
    out.reserve(out.size() + n / 3 * 4 + (n % 3 ? n % 3 + 1 : 0));
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint8_t b0 = in[i], b1 = in[i + 1], b2 = in[i + 2];
        out += B64CODE[b0 >> 2];
        out += B64CODE[((b0 & 3) << 4) + (b1 >> 4)];
        out += B64CODE[((b1 & 15) << 2) + (b2 >> 6)];
        out += B64CODE[b2 & 63];
    }
    if (n - i == 1) {
        const uint8_t b0 = in[i];
        out += B64CODE[b0 >> 2];
        out += B64CODE[(b0 & 3) << 4];
    } else if (n - i == 2) {
        const uint8_t b0 = in[i], b1 = in[i + 1];
        out += B64CODE[b0 >> 2];
        out += B64CODE[((b0 & 3) << 4) + (b1 >> 4)];
        out += B64CODE[(b1 & 15) << 2];
    }
}

bool createdir(std::string path, std::string* fault) {
    // Why not, told to the caller; every Create asks for its folders, so the
    // steps are traces only.
    auto refuse = [fault](const std::string& why) {
        if (fault) *fault = why;
        return false;
    };
    try {
        VLOG(1) << "Creating the folder " << path;
        if (!path.empty() && path.back() == '/') path.pop_back();
        if (path.empty()) return refuse("an empty path names no folder");
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return true;
            return refuse(path + " is a file, not a folder");
        }
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos) return refuse(path + " is not an absolute path");
        // A directory directly under the root has the root, which exists, as parent.
        const std::string parent = path.substr(0, slash);
        if (!parent.empty() && !createdir(parent, fault)) return false;
        const int rc = ::mkdir(path.c_str(), 0775);
        if (rc != 0 && !(errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
            return refuse("cannot make " + path + ": " + std::strerror(errno));
        }
        return true;
    } catch (const std::exception& e) {
        return refuse(std::string("cannot make ") + path + ": " + e.what());
    }
}

bool isFileExist(const std::string& path) {
    try {
        std::ifstream in(path);
        return in.good();
    } catch (...) {
        return false;
    }
}

std::string getLocalIp(const std::string& ifname) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return "";
    struct ifreq req {};
    req.ifr_addr.sa_family = AF_INET;
    std::strncpy(req.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    const int rc = ::ioctl(fd, SIOCGIFADDR, &req);
    ::close(fd);
    if (rc != 0) return "";
    char text[INET_ADDRSTRLEN] = {0};
    const auto* addr = reinterpret_cast<const struct sockaddr_in*>(&req.ifr_addr);
    if (::inet_ntop(AF_INET, &addr->sin_addr, text, sizeof(text)) == nullptr) return "";
    return text;
}

bool mapImageFormat(const quor::grpcService::ImageFormat& in, quor::agent::ImageFormat& out) {
    const int value = static_cast<int>(in);
    // A request's unknown format is its refusal's to tell.
    if (value < RGB || value > BMP) {
        VLOG(2) << "Invalid input image format: " << value;
        return false;
    }
    out = static_cast<quor::agent::ImageFormat>(value);
    return true;
}

bool mapImageFormat(const quor::agent::ImageFormat& in, quor::grpcService::ImageFormat& out) {
    const int value = static_cast<int>(in);
    if (value < RGB || value > BMP) {
        VLOG(2) << "Invalid input image format: " << value;
        return false;
    }
    out = static_cast<quor::grpcService::ImageFormat>(value);
    return true;
}

namespace {

// False after telling `fault` (when given) `why`: an image's fault is its
// request's refusal, logged once with it.
bool imageFault(std::string* fault, const std::string& why) {
    if (fault) *fault = why;
    return false;
}

bool withinLimits(int64_t width, int64_t height, std::string* fault) {
    if (width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide ||
        width * height > kMaxImagePixels) {
        return imageFault(fault, "its size " + std::to_string(width) + "x" + std::to_string(height) +
                                     " is not taken: each side must be 1 to " + std::to_string(kMaxImageSide) +
                                     " pixels and the image at most " + std::to_string(kMaxImagePixels) + " pixels");
    }
    return true;
}

uint32_t bigEndian(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

uint32_t littleEndian(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

bool encodedImageSize(const uint8_t* in, uint64_t size, int64_t& width, int64_t& height) {
    static const uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (size >= 24 && std::memcmp(in, kPng, sizeof kPng) == 0 && std::memcmp(in + 12, "IHDR", 4) == 0) {
        width = bigEndian(in + 16, 4);
        height = bigEndian(in + 20, 4);
        return true;
    }
    if (size >= 26 && in[0] == 'B' && in[1] == 'M') {
        if (littleEndian(in + 14, 4) == 12) {  // the old OS/2 header: 16-bit sizes
            width = littleEndian(in + 18, 2);
            height = littleEndian(in + 20, 2);
        } else {
            width = static_cast<int32_t>(littleEndian(in + 18, 4));
            height = static_cast<int32_t>(littleEndian(in + 22, 4));
            if (height < 0) height = -height;  // rows stored top-down
        }
        return true;
    }
    if (size >= 4 && in[0] == 0xFF && in[1] == 0xD8) {
        uint64_t p = 2;
        while (p + 4 <= size) {
            if (in[p] != 0xFF) return false;
            const uint8_t marker = in[p + 1];
            if (marker == 0xFF) {  // fill byte
                ++p;
                continue;
            }
            if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
                p += 2;
                continue;
            }
            const uint32_t length = bigEndian(in + p + 2, 2);
            const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
            if (frame) {
                if (p + 9 > size) return false;
                height = bigEndian(in + p + 5, 2);
                width = bigEndian(in + p + 7, 2);
                return true;
            }
            if (marker == 0xD9 || marker == 0xDA || length < 2) return false;  // no frame header before the data
            p += 2 + length;
        }
    }
    return false;
}

namespace {

bool sizeMatches(int64_t required, uint64_t actual, std::string* fault) {
    if (static_cast<uint64_t>(required) != actual) {
        return imageFault(fault, "its size and format take " + std::to_string(required) + " bytes, and it carries " +
                                     std::to_string(actual));
    }
    return true;
}

// A new[] array for `pixels` pixels of 4 bytes, followed by
// sorv::kPicturePadding cleared bytes (so that the scaling stage reads the
// picture where it lies, rather than from a copy). Asked without throwing:
// an allocator that cannot serve it (a memory cap, a sanitizer's) then
// gives null, which becomes std::bad_alloc here as it does elsewhere.
template <typename T>
T* newPixels(int64_t pixels) {
    static_assert(sizeof(T) == 1, "pixels are bytes");
    const size_t bytes = static_cast<size_t>(pixels) * 4;
    T* dst = new (std::nothrow) T[bytes + sorv::kPicturePadding];
    if (dst == nullptr) throw std::bad_alloc();
    std::memset(dst + bytes, 0, sorv::kPicturePadding);
    return dst;
}

}  // namespace

template <typename T>
bool transferToVppBGR4(std::shared_ptr<InferImageData> image, T*& out, int& width, int& height, std::string* fault) {
    const uint8_t* in = image ? image->cbuf() : nullptr;
    if (in == nullptr) return imageFault(fault, "it carries no bytes");
    const Image& src = *image->image_;
    const ImageFormat format = src.format_;
    switch (format) {
        case BGRA:
        case RGBA:
        case BGR:
        case RGB: {
            width = static_cast<int>(std::min<uint32_t>(src.width_, INT32_MAX));
            height = static_cast<int>(std::min<uint32_t>(src.height_, INT32_MAX));
            if (!withinLimits(src.width_, src.height_, fault)) return false;
            const int64_t pixels = int64_t(src.width_) * src.height_;
            const int channels = (format == BGRA || format == RGBA) ? 4 : 3;
            if (!sizeMatches(pixels * channels, src.size_, fault)) return false;
            T* dst = newPixels<T>(pixels);
            auto* d = reinterpret_cast<uint8_t*>(dst);
            if (format == BGRA) {
                std::memcpy(d, in, static_cast<size_t>(pixels) * 4);
            } else {
                for (int64_t p = 0; p < pixels; ++p, d += 4, in += channels) {
                    const bool rgbOrder = (format == RGBA || format == RGB);
                    d[0] = rgbOrder ? in[2] : in[0];
                    d[1] = in[1];
                    d[2] = rgbOrder ? in[0] : in[2];
                    // The fourth byte is the input's alpha, or 0: never left unset,
                    // since the picture may be posted or encoded as it is.
                    d[3] = channels == 4 ? in[3] : 0;
                }
            }
            out = dst;
            return true;
        }
        case JPG:
        case PNG:
        case BMP: {
            if (src.size_ > static_cast<uint64_t>(INT32_MAX)) {
                return imageFault(fault,
                                  "its " + std::to_string(src.size_) + " bytes are too many for an encoded image");
            }
            // The size comes from the header, before any pixel is allocated:
            // a small file can decode to gigabytes.
            int64_t headerWidth = 0, headerHeight = 0;
            if (!encodedImageSize(in, src.size_, headerWidth, headerHeight)) {
                return imageFault(fault, "it is not a PNG, JPEG or BMP image with a readable header");
            }
            if (!withinLimits(headerWidth, headerHeight, fault)) return false;
            cv::Mat decoded;
            std::string decodeFault = "OpenCV decoded no picture from it";
            try {
                const cv::Mat raw(1, static_cast<int>(src.size_), CV_8UC1, const_cast<uint8_t*>(in));
                // As stored, like a video's pictures: no EXIF orientation.
                decoded = cv::imdecode(raw, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
            } catch (const cv::Exception& e) {
                if (e.code == cv::Error::StsNoMem) throw std::bad_alloc();
                decodeFault = "OpenCV failed to decode it: " + e.msg;
            }
            if (decoded.empty() || decoded.type() != CV_8UC3) return imageFault(fault, decodeFault);
            width = decoded.cols;
            height = decoded.rows;
            if (!withinLimits(width, height, fault)) return false;
            const int64_t pixels = int64_t(width) * height;
            T* dst = newPixels<T>(pixels);
            auto* d = reinterpret_cast<uint8_t*>(dst);
            for (int r = 0; r < height; ++r) {
                const uint8_t* row = decoded.ptr<uint8_t>(r);
                for (int c = 0; c < width; ++c, d += 4, row += 3) {
                    d[0] = row[0];
                    d[1] = row[1];
                    d[2] = row[2];
                    d[3] = 0;
                }
            }
            out = dst;
            return true;
        }
        default:
            return imageFault(fault, "its format " + std::to_string(static_cast<int>(format)) + " is not known");
    }
}

template bool transferToVppBGR4<char>(std::shared_ptr<InferImageData>, char*&, int&, int&, std::string*);

std::string toValidUtf8(const std::string& bytes) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        size_t len = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        }
        bool valid = len != 0 && i + len <= n;
        for (size_t k = 1; valid && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) valid = false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are invalid too.
        if (valid && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
            valid = false;
        }
        if (valid) {
            out.append(bytes, i, len);
            i += len;
        } else {
            out += kReplacement;
            ++i;
        }
    }
    return out;
}

void setOk(quor::grpcService::ResStatus* status) {
    status->set_code(quor::grpcService::ResStatus_Code_OK);
    status->clear_message();
}

void setInvalidRequest(quor::grpcService::ResStatus* status, const std::string& reason) {
    status->set_code(quor::grpcService::ResStatus_Code_INVALID_REQ);
    // A wire string must be UTF-8, whatever bytes of the request a reason quotes.
    status->set_message(reason.empty() ? "Invalid request!" : "Invalid request! " + toValidUtf8(clientText(reason)));
}

void setInternalError(quor::grpcService::ResStatus* status, const char* message) {
    status->set_code(quor::grpcService::ResStatus_Code_INTERNAL_ERROR);
    status->set_message(message);
}

void setRefused(quor::grpcService::ResStatus* status, const Refusal& refusal, const char* file, int line) {
    logRefusal(refusal, file, line);
    if (refusal.busy) {
        // As every refusal: the code's text, then the reason.
        status->set_code(quor::grpcService::ResStatus_Code_UNAVAILABLE);
        status->set_message(refusal.reason.empty() ? "Unavailable!" : "Unavailable! " + toValidUtf8(clientText(refusal.reason)));
        return;
    }
    if (refusal.invalidRequest) return setInvalidRequest(status, refusal.reason);
    setInternalError(status);
    if (!refusal.reason.empty()) {
        status->set_message(status->message() + " " + toValidUtf8(clientText(refusal.reason)));
    }
}

}  // namespace agent
}  // namespace quor
