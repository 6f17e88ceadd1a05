/*
 * Implements the test helpers: a temporary folder for configuration files, and a load wrapper that
 * captures standard output while the reader loads.
 */
#include "cmd_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "fixtures.h"

namespace cmdtest {

TempFiles::TempFiles() : m_dir(sorv_test::makeTempDir("cmdline")) {}

// Removes the folder through the shell; the single quotes keep a path with blanks as one argument.
TempFiles::~TempFiles() { std::system(("rm -rf '" + m_dir + "'").c_str()); }

std::string TempFiles::write(const std::string& name, const std::string& text) {
    std::string p = path(name);
    std::ofstream(p, std::ios::binary) << text;
    return p;
}

LoadResult loadCaptured(sorv::Parser& parser, std::function<void()> hook) {
    testing::internal::CaptureStdout();
    bool ok = parser.load(std::move(hook));
    return LoadResult{ok, testing::internal::GetCapturedStdout()};
}

std::unique_ptr<sorv::CmdParser> makeCmd(std::vector<std::string> words) {
    return std::make_unique<sorv::CmdParser>(words);
}

}  // namespace cmdtest
