// Test helpers for locating generated fixtures and build-tree programs.
#pragma once

#include <string>

#include "temp_dir.h"

namespace sorv_test {

// Path of a generated fixture: $SORV_FIXTURES/<name>. Fails the calling test
// (GTEST_SKIP is not used: a missing fixture is a build fault) when the
// variable is unset.
std::string fixture(const std::string& name);

// Path of a program or library in the build's bin folder: $SORV_BIN/<name>.
std::string binPath(const std::string& name);

// The bytes of the file at `path`; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace sorv_test
