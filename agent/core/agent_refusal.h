// Why the request a thread serves was refused, for the status message its
// client gets.
//
// A request is refused deep down (a translation check, a download, the
// pipeline's state, a RESTful session that is taken) while its reply is
// built up in the handler, so the reason travels beside the call chain, on
// the thread that serves the request: the code that refuses records it with
// refuseRequest, and the handler (or the session controller that handed the
// request to the pipeline) takes it with takeRefusal and writes it into the
// reply's status (setRefused, agent_utils.h). Whoever serves a request
// clears the record first (takeRefusal), so nothing left over from an
// earlier request of the same thread reaches another client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "RepeatedLog.h"

namespace quor {
namespace agent {

struct Refusal {
    std::string reason;           // empty: none recorded
    bool invalidRequest = false;  // the request itself is at fault, not the agent or the pipeline's state
    bool busy = false;            // others hold what the request needs: it may be sent again later
    size_t images = 0;            // of a request's images, the last ones it covers; 0: the whole request
    const char* file = nullptr;   // where it was refused, for its log line; null: where it is answered
    int line = 0;
};

// Records `reason` as the refusal of the request this thread serves, made
// at the caller's file and line. The first reason recorded stays until it
// is taken: it is the most precise, callers further up add nothing. It is
// logged once, when the request is answered (logRefusal).
void refuseRequest(const std::string& reason, bool invalidRequest = true, const char* file = __builtin_FILE(),
                   int line = __builtin_LINE());
// As refuseRequest.
void recordRefusal(const std::string& reason, bool invalidRequest = true, const char* file = __builtin_FILE(),
                   int line = __builtin_LINE());
// As refuseRequest, for a request refused because other requests hold what
// it needs (a share of the budget) for now: answered UNAVAILABLE.
void refuseBusy(const std::string& reason, const char* file = __builtin_FILE(), int line = __builtin_LINE());

// The one line a refused request writes: "Refused <call> from <client>:
// <reason>" (as logged where it was refused), a warning for a request's own
// fault or a busy agent, an error for the agent's or the pipeline's. Each
// place's refusals at a bounded rate, counted against the client of the
// thread's RepeatedLog::Source: a client can repeat a refusal at will.
// setRefused (agent_utils.h) writes it for the refusals it answers.
void logRefusal(const Refusal& refusal, const char* file = __builtin_FILE(), int line = __builtin_LINE());

// The client this thread serves as its log lines name it: the client of its
// RepeatedLog::Source (an address, or an IPv6 /64; never a token), or "a
// client" outside any.
std::string loggedClient();

// The call a thread serves, named in its log lines ("PipelineService/Create"):
// set by the call gate for a handler's run and by a session's thread for its
// call. `method` is gRPC's name of it ("/<package>.<service>/<method>") and
// outlives the object.
class ServedCall {
public:
    explicit ServedCall(const char* method);
    ~ServedCall();
    ServedCall(const ServedCall&) = delete;
    ServedCall& operator=(const ServedCall&) = delete;
    // gRPC's name of the call this thread serves; null outside any.
    static const char* method();
    // The call as a log line names it ("PipelineService/Create"; "a call"
    // outside any).
    static std::string name();

private:
    const char* previous_;
};

// Makes the refusal recorded (if any) cover the request's last `images`
// images only: the others were taken.
void limitRefusal(size_t images);
// Adds to `refusal`'s reason which of a request's images (`ids`, in the
// request's order) it covers, and how many: all of them, or the last
// refusal.images ("the request's 3 images are refused: 6, 7, 8"; one image
// is named so unless the reason names it: "the request's image is refused:
// 6").
void nameRefusedImages(Refusal& refusal, const std::vector<uint64_t>& ids);
// Records a refusal taken before (takeRefusal) again, without logging it.
void restoreRefusal(Refusal refusal);
// The recorded refusal, cleared. With `requestFault` the request is at
// fault whatever was recorded (a check of the request's own content failed).
Refusal takeRefusal(bool requestFault = false);

// `text` as a client is told it (a refusal, a failed run or image): every
// mention of a folder given to hideFolderFromClients made relative to it (a
// mention of the folder itself becomes "."), so that a client learns where
// its files lie in the agent's storage, never where storage lies on the
// host. The log keeps the full paths. Thread-safe.
std::string clientText(std::string text);
// Makes clientText hide `folder` (an absolute path; a '/' is added unless
// it ends with one) from now on. Thread-safe; adding a folder again does
// nothing.
void hideFolderFromClients(std::string folder);

// `text` from a request, for a reason or a log line: quoted, escaped and
// cut (RepeatedLog.h, beside the bound on the log's lines). The one
// escaping of request text: whatever a client sends shows as data on one
// line, in its status and in the log.
using sorv::kQuotedBytes;
using sorv::quoted;

}  // namespace agent
}  // namespace quor
