#include "agent_refusal.h"

#include <glog/logging.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>
#include <vector>

#include "QuotedText.h"
#include "RepeatedLog.h"

namespace quor {
namespace agent {

namespace {
thread_local Refusal t_refusal;

// The folders hidden from clients. Threads the process does not join (a
// pipeline's run, whose failure is told to its sessions) read them, also
// while the process exits: made once and never destroyed.
struct Hidden {
    std::mutex mutex;
    std::vector<std::string> folders;  // longest first, each ending in '/'
};

Hidden& hidden() {
    static Hidden* h = new Hidden;
    return *h;
}

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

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

void limitRefusal(size_t images) {
    if (!t_refusal.reason.empty()) t_refusal.images = images;
}

void nameRefusedImages(Refusal& refusal, const std::vector<uint64_t>& ids) {
    if (ids.empty()) return;
    if (ids.size() == 1) {
        // One image: named unless the reason names it already.
        const std::string id = std::to_string(ids[0]);
        const std::string& reason = refusal.reason;
        if (reason.find("Image " + id + " ") != std::string::npos ||
            reason.find("image id " + id + " ") != std::string::npos) {
            return;
        }
        const std::string text = "the request's image is refused: " + id;
        refusal.reason = reason.empty() ? "The request's image is refused: " + id : reason + "; " + text;
        return;
    }
    // A request may hold many images: the first ones name it well enough.
    constexpr size_t kNamed = 20;
    const size_t refused = refusal.images > 0 && refusal.images < ids.size() ? refusal.images : ids.size();
    std::string named;
    for (size_t i = ids.size() - refused; i < ids.size(); ++i) {
        if (i - (ids.size() - refused) == kNamed) {
            named += ", ... (" + std::to_string(ids.size() - i) + " more)";
            break;
        }
        named += (named.empty() ? "" : ", ") + std::to_string(ids[i]);
    }
    std::string text;
    if (refused < ids.size()) {
        text = std::to_string(refused) + " of the request's " + std::to_string(ids.size()) +
               " images are refused: " + named + " (the others are taken)";
    } else {
        text = "the request's " + std::to_string(ids.size()) + " images are refused: " + named;
    }
    if (refusal.reason.empty()) {
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
        refusal.reason = text;
    } else {
        refusal.reason += "; " + text;
    }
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

std::string clientText(std::string text) {
    Hidden& h = hidden();
    std::lock_guard<std::mutex> lock(h.mutex);
    for (const std::string& folder : h.folders) {
        if (text.find(folder.data(), 0, folder.size() - 1) == std::string::npos) continue;
        replaceAll(text, folder, "");
        replaceAll(text, folder.substr(0, folder.size() - 1), ".");
    }
    return text;
}

void hideFolderFromClients(std::string folder) {
    if (folder.empty() || folder == "/") return;
    if (folder.back() != '/') folder += '/';
    Hidden& h = hidden();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (std::find(h.folders.begin(), h.folders.end(), folder) != h.folders.end()) return;
    h.folders.push_back(folder);
    std::stable_sort(h.folders.begin(), h.folders.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string quoted(const std::string& text, size_t maxBytes) { return sorv::quotedText(text, maxBytes); }

}  // namespace agent
}  // namespace quor
