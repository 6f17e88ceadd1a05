#include "FirstOpen.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "wexl.h"

namespace sorv {

namespace {

using Clock = std::chrono::steady_clock;
using Key = std::pair<const void*, std::string>;

// An input of a run: its first stream is opening it, or one has opened it
// (then kept a while, for streams that open it later, and then forgotten).
struct Input {
    bool opened = false;
    Clock::time_point at;
};
constexpr auto kRemembered = std::chrono::seconds(60);

std::mutex g_mutex;
std::condition_variable g_changed;
std::map<Key, Input> g_inputs;

void forgetOld(Clock::time_point now) {
    for (auto it = g_inputs.begin(); it != g_inputs.end();) {
        if (it->second.opened && now - it->second.at > kRemembered) {
            it = g_inputs.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

FirstOpen::FirstOpen(const std::string& url, const std::atomic<bool>* stop) : m_strUrl(url) {
    ErrorRecord* run = ErrorRecord::current();
    if (run == nullptr) return;
    m_pRun = run;
    const Key key(m_pRun, m_strUrl);
    std::unique_lock<std::mutex> lock(g_mutex);
    forgetOld(Clock::now());
    for (;;) {
        const auto it = g_inputs.find(key);
        if (it == g_inputs.end()) break;
        if (it->second.opened) return;  // learnt and allowed: all go on together
        if (stop != nullptr && stop->load()) {
            m_bMayOpen = false;
            return;
        }
        // The stop flag has no signal of its own: it is looked at now and then.
        g_changed.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (!run->first().empty()) {
        m_bMayOpen = false;  // the run failed (the first may have been refused) while this one waited
        return;
    }
    g_inputs[key] = Input{false, Clock::now()};
    m_bFirst = true;
}

void FirstOpen::opened() {
    if (!m_bFirst) return;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_inputs[Key(m_pRun, m_strUrl)] = Input{true, Clock::now()};
    }
    m_bFirst = false;
    g_changed.notify_all();
}

FirstOpen::~FirstOpen() {
    if (!m_bFirst) return;
    // It failed: the next stream waiting is the first now.
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_inputs.erase(Key(m_pRun, m_strUrl));
    }
    g_changed.notify_all();
}

}  // namespace sorv
