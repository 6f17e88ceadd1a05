// Parser::getParser: builds the reader that a configuration map names.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CmdParser.h"
#include "ConfigParser.h"
#include "OptimizerConfigParser.h"
#include "Parser.h"
#include "sorv_log.h"

namespace sorv {

// Splits on single spaces only; tabs are not separators. The appended blank ends the last word
// like the others, so "a  b" gives "a", "", "b", and an empty text gives one empty word.
std::vector<std::string> splitCmdWords(const std::string& text) {
    std::string line = text + ' ';
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < line.size()) {
        size_t blank = line.find(' ', pos);
        words.emplace_back(line, pos, blank - pos);
        pos = blank + 1;
    }
    return words;
}

// The value sits under the key that the type itself names, as in {"Type": "ConfigFile",
// "ConfigFile": "a.cfg"}. A matched type whose own key is absent is refused inside the loop.
std::shared_ptr<Parser> Parser::getParser(std::map<std::string, std::string>& config) {
    auto type = config.find("Type");
    if (type == config.end()) {
        SORV_LOG_ERROR("Parser need key 'Type'\n");
        return nullptr;
    }
    static const char* const kTypes[] = {"Cmd", "ConfigFile", "OptimizerConfigFile", "ConfigString"};
    for (const char* name : kTypes) {
        // Exact string comparison: a type that matches none of kTypes leaves the loop and is
        // logged as unsupported below.
        if (type->second != name) continue;
        auto value = config.find(name);
        if (value == config.end()) {
            SORV_LOG_ERROR("Parser need key '%s'\n", name);
            return nullptr;
        }
        const std::string& v = value->second;
        if (type->second == "Cmd") {
            std::vector<std::string> words = splitCmdWords(v);
            return std::make_shared<CmdParser>(words);
        }
        if (type->second == "ConfigFile") return std::make_shared<ConfigParser>(v.c_str());
        if (type->second == "OptimizerConfigFile") return std::make_shared<OptimizerConfigParser>(v.c_str());
        // Only "ConfigString" reaches here. Passing a std::string rather than the const char* path
        // used for "ConfigFile" hands ConfigParser the text itself.
        return std::make_shared<ConfigParser>(std::string(v));
    }
    SORV_LOG_ERROR("Unsupported parser type: %s\n", type->second.c_str());
    return nullptr;
}

}  // namespace sorv
