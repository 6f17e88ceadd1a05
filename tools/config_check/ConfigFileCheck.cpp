// config_check: says whether a pipeline configuration file loads in the
// configuration reader, the one the launcher reads its -f files with.
//   config_check <file>   prints "TEST PASSED" (exit 0) or "TEST FAILED" (exit 1)
//   config_check -h       prints the usage (exit 0)
// Without an argument it prints a hint and exits 1. Only the first argument
// is used. The reader's own messages go to the log. The exit status tells a
// failure, so scripts can act on it, and a file that cannot be opened fails
// rather than passing as an empty one. What the launcher checks beyond the
// reader (the stage graph, hooks, models, ...) is not checked: the usage
// says so, and a pass after which the reader logged errors (lines it
// ignored) says that on standard error.
#include <cstdio>
#include <cstring>
#include <string>

#include "ConfigParser.h"
#include "wexl.h"

namespace {

const char kUsage[] =
    "Usage: config_check <file>\n"
    "Says whether the pipeline configuration <file> loads: prints TEST PASSED (exit status 0)\n"
    "or TEST FAILED (exit status 1; the reasons go to the log on standard error).\n"
    "A file that cannot be opened fails. Without <file> it prints a hint and exits with status 1.\n"
    "\n"
    "It reads the file with the launcher's configuration reader (as sorv_launcher -f does) and checks\n"
    "what the reader checks: section headers, the form and range of every value of a key it knows,\n"
    "train_ lines, [System] density. A line with a key it does not know (a misspelt key) is logged\n"
    "as an error (\"wrong param ...\") and ignored, here and in the launcher alike: the file passes,\n"
    "and config_check says on standard error that the reader logged errors.\n"
    "The launcher checks the rest when it builds the pipeline: that the file describes a stage,\n"
    "[System] time, the optimizer file (optimizer_cfg), the stage graph (every tag it names has a\n"
    "section, every stage that reads frames has an input) and the hooks (files and functions load);\n"
    "and when it runs it: the files it opens (clips, models, outputs) and whether a model fits the\n"
    "pictures it is given. Run the pipeline to check those (see docs/configuration.md).\n";

}  // namespace

int main(int argc, char** argv) {
    sorv::GLogHelper logging(argv[0]);
    if (argc < 2) {
        std::printf("Failed,no config file input!\n");
        return 1;
    }
    if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    sorv::ErrorRecord errors;
    bool loaded = false;
    {
        sorv::ErrorRecord::Scope scope(&errors);
        sorv::ConfigParser parser(static_cast<const char*>(argv[1]));
        loaded = parser.load(nullptr);
    }
    if (!loaded) {
        std::printf("TEST FAILED\n");
        return 1;
    }
    std::printf("TEST PASSED\n");
    if (!errors.first().empty()) {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "config_check: the reader loads %s but logged errors (the first: %s): the lines they name are "
                     "ignored, by the launcher too\n",
                     argv[1], errors.first().c_str());
    }
    return 0;
}
