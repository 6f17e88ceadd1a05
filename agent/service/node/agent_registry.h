// Announces the agent to a service centre: a reporting thread posts
// {"ip": "<address of the interface>","port": <port>} to the centre's URL,
// at once and then once per period, until stopped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace quor {
namespace agent {

// start, stop and the destructor are called from one owner thread; the
// reporting thread is the registry's own. Nothing throws.
class AgentRegistry {
public:
    // Reporting is off until start().
    AgentRegistry(std::string remoteUrl, std::string ethcard, int64_t port);
    ~AgentRegistry();  // stop()
    AgentRegistry(const AgentRegistry&) = delete;
    AgentRegistry& operator=(const AgentRegistry&) = delete;

    // Starts reporting every `period` milliseconds (a running report is
    // stopped first). A period below 1 starts nothing. Always true.
    bool start(int period);
    // Stops reporting and joins the reporting thread; returns within about
    // a millisecond plus the post in progress. Always true.
    bool stop();
    // The report document, or empty when the interface has no IPv4 address.
    std::string buildReportData();

private:
    void report(int period);

    std::atomic<bool> bheartbeat_{false};  // reporting: cleared by stop()
    std::thread hb_thread_;
    std::string remote_url_;
    std::string local_ethcard_;
    int64_t local_port_;
    std::mutex wait_mutex_;  // with wait_cond_: wakes the period's wait on stop()
    std::condition_variable wait_cond_;
};

}  // namespace agent
}  // namespace quor
