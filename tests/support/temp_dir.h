// Temporary folders for tests and benchmarks, removed by the program that
// made them.
#pragma once

#include <string>

namespace sorv_test {

// A fresh empty folder "<$TMPDIR or /tmp>/<prefix>XXXXXX"; throws
// std::runtime_error when none can be made. The folder and everything in it
// are removed when the program ends: when main returns or exit() is called
// (so also after failed tests and failed assertions), and, in a sanitizer
// build, when a sanitizer ends the program with a report. A forked child that
// exits leaves them to the process that made them. Safe to call from any
// thread.
std::string makeTempDir(const std::string& prefix = "sorvtest");

}  // namespace sorv_test
