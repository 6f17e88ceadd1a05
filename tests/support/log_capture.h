// Test helper: records every glog message (text as the framework wrote it,
// less the one trailing newline that glog itself removes,
// with its "[sorv][...]" prefix) while in scope, and optionally sets the
// framework's level mask for that time.
#pragma once

#include <glog/logging.h>

#include <mutex>
#include <string>
#include <vector>

#include "wexl.h"

namespace sorv_test {

class LogCapture : public google::LogSink {
public:
    // Sets the level mask to `mask` for the capture's life; the old mask
    // comes back on destruction.
    explicit LogCapture(uint8_t mask = sorv::LOG_MASK_ALL);
    ~LogCapture() override;

    void send(google::LogSeverity severity, const char* full_filename, const char* base_filename, int line,
              const google::LogMessageTime& time, const char* message, size_t message_len) override;

    std::vector<std::string> lines() const;
    // All captured messages joined by '\n'.
    std::string text() const;
    bool contains(const std::string& needle) const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    uint8_t m_oldMask;
};

}  // namespace sorv_test
