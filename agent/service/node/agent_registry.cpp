/*
 * Runs the heartbeat. start() spawns a thread that runs report(), which builds the IP-and-port
 * JSON once, then posts it and waits one period, repeating until stop() clears bheartbeat_ and
 * wakes the wait. bheartbeat_, wait_mutex_ and wait_cond_ are the state the owner and reporting
 * threads share.
 */
#include "node/agent_registry.h"

#include <glog/logging.h>

#include <chrono>
#include <map>
#include <sstream>

#include "agent_http_client.h"
#include "agent_json.h"
#include "agent_utils.h"

namespace quor {
namespace agent {

AgentRegistry::AgentRegistry(std::string remoteUrl, std::string ethcard, int64_t port)
    : remote_url_(std::move(remoteUrl)), local_ethcard_(std::move(ethcard)), local_port_(port) {}

AgentRegistry::~AgentRegistry() { stop(); }

bool AgentRegistry::start(int period) {
    // Returns before stop(), so a period below 1 leaves any running report going.
    if (period < 1) return true;
    stop();
    // Set before the thread exists, so a stop() that comes before the
    // thread's first step still ends it.
    bheartbeat_.store(true);
    hb_thread_ = std::thread(&AgentRegistry::report, this, period);
    return true;
}

bool AgentRegistry::stop() {
    {
        // Clearing the flag under wait_mutex_ keeps the reporting thread from testing the
        // predicate and then sleeping past the notify.
        std::lock_guard<std::mutex> lock(wait_mutex_);
        bheartbeat_.store(false);
    }
    wait_cond_.notify_all();
    if (hb_thread_.joinable()) hb_thread_.join();
    return true;
}

std::string AgentRegistry::buildReportData() {
    const std::string ip = getLocalIp(local_ethcard_);
    if (ip.empty()) {
        LOG(ERROR) << "Failed to get the IP address!";
        return "";
    }
    std::ostringstream os;
    JsonHelper::serialize(os, OBJECT_START);
    JsonHelper::serialize(os, "ip", ip, COMMA);
    JsonHelper::serialize(os, "port", static_cast<long>(local_port_), OBJECT_END);
    return os.str();
}

void AgentRegistry::report(int period) {
    const std::string data = buildReportData();
    if (data.empty()) {
        LOG(ERROR) << "There is no report data!";
        // With no data the thread ends at once with the flag cleared.
        bheartbeat_.store(false);
        return;
    }
    QUORHttpClient client;
    const std::map<std::string, std::string> headers;
    while (bheartbeat_.load()) {
        if (!client.postJsonData(remote_url_, headers, data)) {
            LOG(WARNING) << "Failed to report hearbeat!";
        } else {
            VLOG(3) << "Report the heatbeat!";
        }
        std::unique_lock<std::mutex> lock(wait_mutex_);
        // Wakes after `period` ms or on stop(); the predicate also covers a stop that came before
        // the wait began.
        wait_cond_.wait_for(lock, std::chrono::milliseconds(period), [this] { return !bheartbeat_.load(); });
        if (!bheartbeat_.load()) {
            LOG(INFO) << "Exit from agent heart beat!";
            break;
        }
    }
}

}  // namespace agent
}  // namespace quor
