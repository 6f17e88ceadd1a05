#include "agent_refusal.h"

#include <glog/logging.h>

#include <utility>

#include "RepeatedLog.h"

namespace quor {
namespace agent {

namespace {
thread_local Refusal t_refusal;

// A client can repeat any refusal at will: the reasons refused at one place
// of the code are logged at a bounded rate, each place on its own.
sorv::RepeatedLog& reasonsRefusedAt(const char* file, int line) {
    std::string base = file;
    base = base.substr(base.find_last_of('/') + 1);
    return sorv::RepeatedLog::ofKind("refusals logged at " + base + ":" + std::to_string(line));
}
}  // namespace

void refuseRequest(const std::string& reason, bool invalidRequest, const char* file, int line) {
    if (reasonsRefusedAt(file, line).admit()) google::LogMessage(file, line, google::GLOG_ERROR).stream() << reason;
    recordRefusal(reason, invalidRequest);
}

void recordRefusal(const std::string& reason, bool invalidRequest) {
    if (!t_refusal.reason.empty()) return;
    t_refusal.reason = reason;
    t_refusal.invalidRequest = invalidRequest;
}

void refuseBusy(const std::string& reason, const char* file, int line) {
    const bool first = t_refusal.reason.empty();
    refuseRequest(reason, false, file, line);
    if (first) t_refusal.busy = true;
}

void restoreRefusal(Refusal refusal) {
    t_refusal = std::move(refusal);
}

Refusal takeRefusal(bool requestFault) {
    Refusal refusal = std::move(t_refusal);
    t_refusal = Refusal();
    if (requestFault) refusal.invalidRequest = true;
    return refusal;
}

std::string quoted(const std::string& text, size_t maxBytes) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < text.size() && i < maxBytes; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += "\"";
    if (text.size() > maxBytes) out += "...";
    return out;
}

}  // namespace agent
}  // namespace quor
