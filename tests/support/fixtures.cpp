#include "fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace sorv_test {

namespace {
std::string envDir(const char* var) {
    const char* v = std::getenv(var);
    if (v == nullptr || *v == '\0') {
        ADD_FAILURE() << var << " is not set; run the tests through ctest";
        return ".";
    }
    return v;
}
}  // namespace

std::string fixture(const std::string& name) { return envDir("SORV_FIXTURES") + "/" + name; }

std::string binPath(const std::string& name) { return envDir("SORV_BIN") + "/" + name; }

std::string makeTempDir(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return buf.data();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

}  // namespace sorv_test
