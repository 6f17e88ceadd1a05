// libFuzzer target: arbitrary bytes as a configuration text, read twice
// with a reset between, as the executor does between passes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ConfigParser.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::quietOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sorv::ConfigParser parser(std::string(reinterpret_cast<const char*>(data), size));
    int hooks = 0;
    bool first = parser.load([&hooks] { ++hooks; });
    if (first != (hooks == 1)) __builtin_trap();  // the hook runs exactly on success
    parser.reset();
    if (parser.load(nullptr) != first) __builtin_trap();  // a reload reads the same way
    return 0;
}
