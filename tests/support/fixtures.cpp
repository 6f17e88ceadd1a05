/*
 * Builds paths from the SORV_FIXTURES and SORV_BIN environment variables and reads whole files; an
 * unset or empty variable fails the current test but falls back to ".", so the test goes on with a
 * relative path.
 */
#include "fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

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

// A file that cannot be opened gives no bytes to copy, so the result is empty.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

}  // namespace sorv_test
