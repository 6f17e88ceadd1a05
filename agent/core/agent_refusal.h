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

namespace quor {
namespace agent {

struct Refusal {
    std::string reason;           // empty: none recorded
    bool invalidRequest = false;  // the request itself is at fault, not the agent or the pipeline's state
    bool busy = false;            // others hold what the request needs: it may be sent again later
    size_t images = 0;            // of a request's images, the last ones it covers; 0: the whole request
};

// Logs `reason` at error level (as logged at the caller's file and line;
// each place's reasons at a bounded rate, see RepeatedLog: a client can
// repeat a refusal at will) and records it as the refusal of the request
// this thread serves. The first reason recorded stays until it is taken: it
// is the most precise, callers further up only add context to the log.
void refuseRequest(const std::string& reason, bool invalidRequest = true, const char* file = __builtin_FILE(),
                   int line = __builtin_LINE());
// As refuseRequest without the log line, for a caller that logs the reason
// at a bounded rate itself (a refusal a client can repeat at will).
void recordRefusal(const std::string& reason, bool invalidRequest = true);
// As refuseRequest, for a request refused because other requests hold what
// it needs (a share of the budget) for now: answered UNAVAILABLE.
void refuseBusy(const std::string& reason, const char* file = __builtin_FILE(), int line = __builtin_LINE());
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

// `text` from a request, for a reason or a log line: in double quotes,
// control characters escaped (CR and LF as \r and \n, others as \xHH), cut
// after `maxBytes` bytes (then "..." follows). The one escaping of request
// text: whatever a client sends shows as one line in its status and in the
// log.
constexpr size_t kQuotedBytes = 200;
std::string quoted(const std::string& text, size_t maxBytes = kQuotedBytes);

}  // namespace agent
}  // namespace quor
