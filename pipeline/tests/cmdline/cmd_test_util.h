// Helpers of the command-line reader tests: temporary configuration files
// and loads whose standard output (the usage text) is captured.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CmdParser.h"

namespace cmdtest {

// A temporary folder removed with the object.
class TempFiles {
public:
    TempFiles();
    ~TempFiles();
    // Writes `text` to <dir>/<name> and returns the path.
    std::string write(const std::string& name, const std::string& text);
    std::string path(const std::string& name) const { return m_dir + "/" + name; }

private:
    std::string m_dir;
};

struct LoadResult {
    bool ok;
    std::string out;  // standard output during load
};

// Loads `parser` with `hook`, capturing standard output.
LoadResult loadCaptured(sorv::Parser& parser, std::function<void()> hook = nullptr);

// A reader over `words` (the first word is an option position like any other).
std::unique_ptr<sorv::CmdParser> makeCmd(std::vector<std::string> words);

}  // namespace cmdtest
