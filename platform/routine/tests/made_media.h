// Media that ffmpeg makes while a test runs, in a folder of the test's own
// that is removed when it ends, and what ffmpeg and ffprobe say of files.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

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

}  // namespace sorv_test
