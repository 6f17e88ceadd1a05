// Hook files written by the tests: folders of modules, and a hook `who`
// that answers a text its module computes.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Callback.h"

namespace sorv {

inline void writeFile(const std::string& path, const std::string& body) { std::ofstream(path) << body; }

// Writes `files` (path under `base` -> text), making their folders.
inline void writeTree(const std::string& base, const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, body] : files) {
        for (size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1)) {
            mkdir((base + "/" + name.substr(0, at)).c_str(), 0755);
        }
        writeFile(base + "/" + name, body);
    }
}

// A hook file whose function `who` answers the text `expression` gives
// (Python, after `imports`).
inline std::string whoHook(const std::string& imports, const std::string& expression) {
    return "import numpy as np\n" + imports +
           "\n"
           "def get_object():\n    return 1\n"
           "def who(obj, frame):\n"
           "    a = np.frombuffer((" + expression + ").encode(), dtype=np.uint8)\n"
           "    return {'who': (a, a.size, (a.size, 1, 1), (1, 1, 1))}\n";
}

// The hook `who` of `file`, made now.
inline Callback::Ptr whoOf(const std::string& file) {
    Callback::ParamMap params{{"Type", "Python"},      {"GetObjectFile", file}, {"GetObjectFunc", "get_object"},
                              {"PostProcFile", file}, {"PostProcFunc", "who"}};
    return Callback::getCallback(params);
}

// What `hook` answers ("<null>" when it answers nothing); "failed" when it
// failed to be made.
inline std::string whoSays(const Callback::Ptr& hook) {
    if (!hook || hook->failed()) return "failed";
    BufferMap in, out;
    hook->postProcess(in, out, 0);
    const ExecuteBuffer::Ptr& b = out["who"];
    return b ? std::string(static_cast<const char*>(b->m_buf), static_cast<size_t>(b->m_len)) : "<null>";
}

// Whether `path` exists within a minute.
inline bool appears(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (access(path.c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace sorv
