// libFuzzer target: arbitrary bytes as the "Cmd" value of a command-line
// reader. The word after every "-f" is replaced by a fixed configuration
// file, so no input reaches other files.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "CmdParser.h"
#include "fuzz_common.h"

#ifndef SORV_FUZZ_CMD_FILE
#error "SORV_FUZZ_CMD_FILE must name the configuration file that -f reads"
#endif

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::quietOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words =
        sorv::splitCmdWords(std::string(reinterpret_cast<const char*>(data), size));
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == "-f") words[i + 1] = SORV_FUZZ_CMD_FILE;
    }
    sorv::CmdParser parser(words);
    bool first = parser.load(nullptr);
    parser.reset();
    if (parser.load(nullptr) != first) __builtin_trap();  // a reload reads the same way
    return 0;
}
