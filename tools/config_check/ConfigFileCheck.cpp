// config_check: says whether a pipeline configuration file loads.
//   config_check <file>   prints "TEST PASSED" (exit 0) or "TEST FAILED" (exit 1)
//   config_check -h       prints the usage (exit 0)
// Without an argument it prints a hint and exits 1. Only the first argument
// is used. The reader's own messages go to the log. The exit status tells a
// failure, so scripts can act on it, and a file that cannot be opened fails
// rather than passing as an empty one.
#include <cstdio>
#include <cstring>

#include "ConfigParser.h"
#include "wexl.h"

int main(int argc, char** argv) {
    sorv::GLogHelper logging(argv[0]);
    if (argc < 2) {
        std::printf("Failed,no config file input!\n");
        return 1;
    }
    if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
        std::printf(
            "Usage: config_check <file>\n"
            "Says whether the pipeline configuration <file> loads: prints TEST PASSED (exit status 0)\n"
            "or TEST FAILED (exit status 1; the reasons go to the log on standard error).\n"
            "A file that cannot be opened fails. Without <file> it prints a hint and exits with status 1.\n");
        return 0;
    }
    sorv::ConfigParser parser(static_cast<const char*>(argv[1]));
    if (parser.load(nullptr)) {
        std::printf("TEST PASSED\n");
        return 0;
    }
    std::printf("TEST FAILED\n");
    return 1;
}
