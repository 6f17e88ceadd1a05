#include "agent_refusal.h"

#include <glog/logging.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>
#include <vector>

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

thread_local const char* t_method = nullptr;

// A client can repeat any refusal at will: the refusals made at one place
// of the code are logged at a bounded rate, each place on its own.
sorv::RepeatedLog& refusalsAt(const char* file, int line) {
    std::string base = file;
    base = base.substr(base.find_last_of('/') + 1);
    return sorv::RepeatedLog::ofKind("refusals logged at " + base + ":" + std::to_string(line));
}

void record(const std::string& reason, bool invalidRequest, const char* file, int line) {
    if (!t_refusal.reason.empty()) return;
    t_refusal.reason = reason;
    t_refusal.invalidRequest = invalidRequest;
    t_refusal.file = file;
    t_refusal.line = line;
}
}  // namespace

void refuseRequest(const std::string& reason, bool invalidRequest, const char* file, int line) {
    record(reason, invalidRequest, file, line);
}

void recordRefusal(const std::string& reason, bool invalidRequest, const char* file, int line) {
    record(reason, invalidRequest, file, line);
}

void refuseBusy(const std::string& reason, const char* file, int line) {
    const bool first = t_refusal.reason.empty();
    record(reason, false, file, line);
    if (first) t_refusal.busy = true;
}

void logRefusal(const Refusal& refusal, const char* file, int line) {
    if (refusal.file != nullptr) {
        file = refusal.file;
        line = refusal.line;
    }
    const bool agentSide = !refusal.invalidRequest && !refusal.busy;
    sorv::RepeatedLog::Line text(refusalsAt(file, line), file, line,
                                 agentSide ? google::GLOG_ERROR : google::GLOG_WARNING);
    if (!text.open()) return;
    text.stream() << "Refused " << ServedCall::name() << " from " << loggedClient() << ": "
                  << (refusal.reason.empty() ? "(no reason was recorded)" : refusal.reason);
    text.close();
}

std::string loggedClient() {
    const std::string client = sorv::RepeatedLog::Source::current();
    return client.empty() ? "a client" : client;
}

ServedCall::ServedCall(const char* method) : previous_(t_method) { t_method = method; }

ServedCall::~ServedCall() { t_method = previous_; }

const char* ServedCall::method() { return t_method; }

std::string ServedCall::name() {
    if (t_method == nullptr) return "a call";
    // "/quor.grpcService.PipelineService/Create": the service without its
    // package, and the method.
    const std::string name = t_method;
    const size_t dot = name.rfind('.', name.rfind('/'));
    if (dot != std::string::npos) return name.substr(dot + 1);
    return !name.empty() && name[0] == '/' ? name.substr(1) : name;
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

}  // namespace agent
}  // namespace quor
