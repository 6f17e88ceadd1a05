#include "temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(undefined_behavior_sanitizer)
#define SORV_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SORV_TEST_SANITIZED 1
#endif
#ifdef SORV_TEST_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace sorv_test {

namespace {

// The folders this process made. Never destroyed: the sanitizers' death
// callback may run after the exit handlers (LeakSanitizer checks there).
class TempDirs {
public:
    static TempDirs& instance() {
        static TempDirs* dirs = new TempDirs;
        return *dirs;
    }

    void add(const std::string& dir) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_dirs.push_back(dir);
    }

    // `dying`: called from a sanitizer's report, perhaps on a thread that
    // holds the lock; then the folders are left rather than wait for ever.
    void removeAll(bool dying) {
        std::unique_lock<std::mutex> lock(m_mutex, std::defer_lock);
        if (!dying) {
            lock.lock();
        } else if (!lock.try_lock()) {
            return;
        }
        if (::getpid() != m_owner) return;  // a forked child: the folders are its parent's
        for (const std::string& dir : m_dirs) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
        m_dirs.clear();
    }

private:
    TempDirs() {
        std::atexit([] { instance().removeAll(false); });
#ifdef SORV_TEST_SANITIZED
        __sanitizer_set_death_callback([] { instance().removeAll(true); });
#endif
    }

    std::mutex m_mutex;
    const pid_t m_owner = ::getpid();
    std::vector<std::string> m_dirs;
};

}  // namespace

std::string makeTempDir(const std::string& prefix) {
    TempDirs& dirs = TempDirs::instance();
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder " + pattern);
    dirs.add(buf.data());
    return buf.data();
}

}  // namespace sorv_test
