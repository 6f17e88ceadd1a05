// Reader of the optimizer configuration file: [System] optimizer names the
// optimizer, [PSO] and [GA] give its settings. It fills only the
// optimizer-tuning entries of its store; every other entry keeps its
// default. Keys are recognised by the beginning of the line.
//
// One reader must not be loaded from two threads at once.
#pragma once

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "Parser.h"

namespace sorv {

class OptimizerConfigParser : public Parser {
public:
    // Opens the file at `path`; a file that cannot be opened is reported by
    // load, not here.
    explicit OptimizerConfigParser(const char* path);
    ~OptimizerConfigParser() override;

    // Reads the whole file from its first line. Returns true and calls
    // `hook` (when set) after the last line. Returns false, without calling
    // `hook` and after logging the reason, on the first invalid value, on a
    // line of 512 characters or more, and when the file could not be
    // opened, and on a line it cannot place in a section (a bracketed line
    // that names no section, a header with blanks before it, a line other
    // than a blank one or a comment before the first header). A UTF-8
    // byte-order mark before the first line is skipped. Unknown [PSO] and
    // [GA] keys are logged and skipped; other [System] keys silently.
    bool load(std::function<void()> hook) override;

private:
    std::shared_ptr<std::ifstream> m_spInput;
    std::string m_strPath;
};

}  // namespace sorv
