// config_check: says whether a pipeline configuration file loads.
//   config_check <file>   prints "TEST PASSED" (exit 0) or "TEST FAILED" (exit 1)
// Without an argument it prints a hint and exits 1. Only the first argument
// is used. The reader's own messages go to the log.
#include <cstdio>

#include "ConfigParser.h"
#include "wexl.h"

int main(int argc, char** argv) {
    sorv::GLogHelper logging(argv[0]);
    if (argc < 2) {
        std::printf("Failed,no config file input!\n");
        return 1;
    }
    sorv::ConfigParser parser(static_cast<const char*>(argv[1]));
    if (parser.load(nullptr)) {
        std::printf("TEST PASSED\n");
        return 0;
    }
    std::printf("TEST FAILED\n");
    return 1;
}
