#include "limits/agent_access.h"

#include <cctype>
#include <cstring>

namespace quor {
namespace agent {

namespace {

// The URL schemes of the network streams a request may name as its input.
const char* const kStreamSchemes[] = {"rtmp", "rtsp", "http", "https", "udp", "tcp"};

// What the query of a stream URL ("?a=1&b") may hold, per scheme. FFmpeg
// reads some query items of some protocols as its own options, set on the
// agent's side: how much it buffers (udp's fifo_size, buffer_size), whether
// it listens (tcp's listen, udp's localport, reuse), which local address it
// takes. Of those, a request may give only the ones listed here, which
// change nothing but how the agent's own connection is read. Query items
// FFmpeg does not read are sent to the server as part of the URL (http,
// https, rtmp; rtsp's other items) and are the server's business.
struct StreamOptions {
    const char* scheme;
    bool readsEveryItem;          // every query item is an option of FFmpeg's
    const char* const* readItems;  // else the items FFmpeg reads (null-ended)
    const char* const* allowed;    // the items FFmpeg reads that may be given
};
const char* const kNone[] = {nullptr};
const char* const kTcpAllowed[] = {"timeout", nullptr};
const char* const kUdpAllowed[] = {"timeout", "connect", "overrun_nonfatal", nullptr};
const char* const kRtspRead[] = {"udp", "multicast", "tcp", "http", "filter_src", nullptr};
const char* const kRtspAllowed[] = {"udp", "tcp", "http", "filter_src", nullptr};
const StreamOptions kStreamOptions[] = {
    {"tcp", true, kNone, kTcpAllowed},
    {"udp", true, kNone, kUdpAllowed},
    {"rtsp", false, kRtspRead, kRtspAllowed},
};

// A decode stage's url that names the packets of the demux stage before it.
const char kPacketInput[] = "packet";

// The characters a Python URL's path may hold besides letters and digits.
const char kPythonPathMarks[] = "-._~/";

bool endsWith(const std::string& text, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

bool hasControlOrBlank(const std::string& text) {
    for (unsigned char c : text) {
        if (c <= ' ' || c == 0x7f) return true;
    }
    return false;
}

// Whether `value` is "<scheme>://<host>..." for a stream scheme; FFmpeg
// takes the text before the first ':' (or ',') as its protocol.
bool isStreamUrl(const std::string& value) {
    for (const char* scheme : kStreamSchemes) {
        const std::string prefix = std::string(scheme) + "://";
        if (value.compare(0, prefix.size(), prefix) == 0) {
            return value.size() > prefix.size() && value[prefix.size()] != '/';
        }
    }
    return false;
}

bool listed(const char* const* names, const std::string& name) {
    for (; *names != nullptr; ++names) {
        if (name == *names) return true;
    }
    return false;
}

std::string joined(const char* const* names) {
    std::string text;
    for (; *names != nullptr; ++names) text += (text.empty() ? "" : ", ") + std::string(*names);
    return text.empty() ? "none" : text;
}

// Why the query items of the stream URL `value` are refused, or empty. The
// items are taken as FFmpeg takes them: everything after the first '?',
// split at '&' (and '?'), each named up to its '='.
std::string streamOptionFault(const std::string& value) {
    const size_t query = value.find('?');
    if (query == std::string::npos) return "";
    const std::string scheme = value.substr(0, value.find("://"));
    for (const StreamOptions& options : kStreamOptions) {
        if (scheme != options.scheme) continue;
        size_t begin = query + 1;
        while (begin <= value.size()) {
            size_t end = value.find_first_of("&?", begin);
            if (end == std::string::npos) end = value.size();
            const std::string item = value.substr(begin, end - begin);
            const std::string name = item.substr(0, item.find('='));
            begin = end + 1;
            if (!options.readsEveryItem && !listed(options.readItems, name)) continue;
            if (listed(options.allowed, name)) continue;
            return "carries the option \"" + name + "\", which a request may not give: it changes what the agent " +
                   "buffers, listens on or binds to (" + scheme + " URLs may carry " + joined(options.allowed) + ")";
        }
    }
    return "";
}

std::string localFileFault(const std::string& value, const RequestFiles& files) {
    const std::string path = value.compare(0, 5, "file:") == 0 ? value.substr(5) : value;
    if (files.fetched.count(path) != 0) return "";
    return "is not a file this request has the agent download: a pipeline made from a request reads only its own "
           "file elements and dependency files";
}

std::string inputFault(const std::string& value, const RequestFiles& files) {
    if (hasControlOrBlank(value)) return "holds a blank or a control character";
    if (isStreamUrl(value)) return streamOptionFault(value);
    if (value == kPacketInput) return "";
    const std::string local = localFileFault(value, files);
    if (local.empty()) return "";
    const size_t colon = value.find_first_of(":,");
    if (colon != std::string::npos && value[0] != '/' && value.compare(0, 5, "file:") != 0) {
        return "names the protocol \"" + value.substr(0, colon) +
               "\", which a request may not use: inputs are network streams (rtmp, rtsp, http, https, udp, tcp) "
               "or the request's own files";
    }
    return local;
}

std::string outputFault(const std::string& value) {
    if (value.empty()) return "is empty";
    if (value == "." || value == "..") return "is \".\" or \"..\"";
    for (unsigned char c : value) {
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') {
            return std::string("holds '") + static_cast<char>(c) +
                   "': outputs are plain file names (letters, digits, '.', '_', '-') in the pipeline's storage folder";
        }
    }
    if (endsWith(value, ".cfg")) return "ends with \".cfg\", the pipeline configuration files' suffix";
    return "";
}

// The path of `url` after "scheme://host[:port]", or npos without "://".
size_t pathStart(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return std::string::npos;
    const size_t slash = url.find('/', scheme + 3);
    return slash == std::string::npos ? url.size() : slash;
}

}  // namespace

std::string accessFault(sorv::ConfigKeyRole role, const std::string& value, const RequestFiles& files) {
    switch (role) {
        case sorv::ConfigKeyRole::INPUT: return inputFault(value, files);
        case sorv::ConfigKeyRole::READ_FILE:
        case sorv::ConfigKeyRole::MODEL_FILE: return localFileFault(value, files);
        case sorv::ConfigKeyRole::OUTPUT_FILE: return outputFault(value);
        default: return "";
    }
}

std::string pythonOriginFault(const std::string& url, const std::string& origins) {
    if (origins.empty()) {
        return "no origin is trusted for Python files (the agent's py_origins flag is empty)";
    }
    const size_t start = pathStart(url);
    if (start == std::string::npos) return "it is not a URL of the form scheme://host/path";
    // Only plain path characters: whatever a server might decode (%), trim
    // (';' parameters), or read as something else (queries, '\') is refused.
    for (size_t i = start; i < url.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && std::strchr(kPythonPathMarks, c) == nullptr) {
            return std::string("its path holds '") + (c < ' ' || c > '~' ? '?' : static_cast<char>(c)) +
                   "': a Python URL's path may hold only letters, digits and \"-._~/\"";
        }
    }
    size_t begin = start + 1;
    while (begin <= url.size()) {
        size_t end = url.find('/', begin);
        if (end == std::string::npos) end = url.size();
        const std::string segment = url.substr(begin, end - begin);
        if (segment == "." || segment == "..") return "its path holds a \".\" or \"..\" segment";
        begin = end + 1;
    }
    size_t from = 0;
    while (from <= origins.size()) {
        size_t end = origins.find(',', from);
        if (end == std::string::npos) end = origins.size();
        std::string prefix = origins.substr(from, end - from);
        prefix.erase(0, prefix.find_first_not_of(' '));
        prefix.erase(prefix.find_last_not_of(' ') + 1);
        from = end + 1;
        if (prefix.empty() || url.compare(0, prefix.size(), prefix) != 0) continue;
        if (prefix.back() == '/' || url.size() == prefix.size() || url[prefix.size()] == '/') return "";
    }
    return "it does not begin with a trusted origin (py_origins: " + origins + ")";
}

}  // namespace agent
}  // namespace quor
