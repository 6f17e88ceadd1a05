// The command-line reader's option table (internal to the readers).
#pragma once

#include <string>
#include <vector>

#include "Parser.h"

namespace sorv {
namespace cmdline {

struct Option {
    const char* name;
    int values;      // words taken after the option
    int following;   // words that must follow for the option to be taken
    // Applies the option to the store with its `values` words. Returns false
    // when the option cannot apply at this point (it is then unrecognised).
    bool (*apply)(Parser& store, const std::string* values);
};

// The option named exactly `word`, or null. "-f" and "-h" are the reader's
// own and not in the table.
const Option* findOption(const std::string& word);

// The names of every option of the table, in table order.
std::vector<std::string> optionNames();

}  // namespace cmdline
}  // namespace sorv
