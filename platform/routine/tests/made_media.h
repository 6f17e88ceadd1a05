// Media that ffmpeg makes while a test runs, in a folder of the test's own
// that is removed when it ends, and what ffmpeg and ffprobe say of files.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "fixtures.h"

namespace sorv_test {

struct MediaDir {
    std::string path = makeTempDir("made_media");
    ~MediaDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// What the shell command `command` writes on its standard output; empty
// when it fails.
inline std::string commandOutput(const std::string& command) {
    std::string bytes;
    FILE* f = popen(command.c_str(), "r");
    if (f == nullptr) return bytes;
    char chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof(chunk), f)) > 0;) bytes.append(chunk, n);
    return pclose(f) == 0 ? bytes : std::string();
}

// Runs ffmpeg quietly with `arguments` (inputs, options, outputs): whether
// it succeeded.
inline bool ffmpeg(const std::string& arguments) {
    return commandOutput("ffmpeg -nostdin -v error -y " + arguments + " && echo done") == "done\n";
}

// The first `bytes` bytes of the file `from`, written to `to`.
inline void writePrefix(const std::string& from, const std::string& to, size_t bytes) {
    const std::string all = readFile(from);
    FILE* f = std::fopen(to.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(all.data(), 1, std::min(bytes, all.size()), f);
    std::fclose(f);
}

// Writes `bytes` into the named pipe `path` once a reader has opened it
// (waiting at most 30 s for one): whether every byte was taken. A reader
// that closes the pipe early makes a write fail (EPIPE; SIGPIPE is ignored
// by the caller).
inline bool writeIntoPipe(const std::string& path, const std::string& bytes) {
    int fd = -1;
    for (int i = 0; i < 3000 && fd < 0; ++i) {
        fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd < 0) return false;
    ::fcntl(fd, F_SETFL, 0);  // blocking writes from here
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return done == bytes.size();
}

// Waits at most `seconds` for `done`, the work of a thread reading the named
// pipe `pipe`. A reader still waiting then is released: a writer opens the
// pipe and closes it (a reader blocked in opening the pipe returns, and
// reads its end).
template <class R>
bool finishesWithin(int seconds, const std::string& pipe, std::future<R>& done) {
    if (done.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready) return true;
    for (int i = 0; i < 100 && done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i) {
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    return false;
}

}  // namespace sorv_test
