/*
 * Installs itself as a glog sink for its lifetime and stores each message's text under a mutex,
 * since glog may call send from any thread that logs. The framework's level mask is swapped in by
 * the constructor and put back by the destructor.
 */
#include "log_capture.h"

namespace sorv_test {

// The old mask is read before init replaces it, so the destructor can restore it.
LogCapture::LogCapture(uint8_t mask) : m_oldMask(sorv::gLog->m_mask.load()) {
    sorv::LogUtils::init(static_cast<sorv::LogMask>(mask));
    google::AddLogSink(this);
}

// The sink is removed first, so nothing logged after destruction begins is recorded.
LogCapture::~LogCapture() {
    google::RemoveLogSink(this);
    sorv::LogUtils::init(static_cast<sorv::LogMask>(m_oldMask));
}

void LogCapture::send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&,
                      const char* message, size_t message_len) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.emplace_back(message, message_len);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

// A newline follows every line, the last one included.
std::string LogCapture::text() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string all;
    for (const auto& l : m_lines) {
        all += l;
        all += '\n';
    }
    return all;
}

bool LogCapture::contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

}  // namespace sorv_test
