// The help and version flags users try on a command line, read one way by
// every program of the system (quor-agent, sorv_launcher, sorv_image_test):
// such a word asks for the usage text (or the version) and nothing else, so
// the program prints it and exits 0 whatever else is given, before it reads
// anything else, starts a server or runs a pipeline.
#pragma once

#include <string>
#include <vector>

namespace sorv {

enum class HelpRequest { None, Usage, Version };

// What one word asks for. With one or two leading dashes: "h", "help",
// "helpfull", "helpshort", "helpxml", "helppackage", "helpon", "helpmatch"
// and "?" ask for the usage, "version" for the version (the names gflags
// gives its help flags, and the usual ones). A value after '=' that says no
// ("false", "0", "no", "f", "n", any case) asks for nothing, as gflags reads
// "--help=false"; "helpon" and "helpmatch" take a module name, not a yes.
inline HelpRequest helpRequestOf(const std::string& word) {
    size_t dashes = 0;
    while (dashes < word.size() && dashes < 2 && word[dashes] == '-') ++dashes;
    if (dashes == 0) return HelpRequest::None;
    const size_t eq = word.find('=', dashes);
    const std::string name = word.substr(dashes, eq == std::string::npos ? std::string::npos : eq - dashes);
    static const char* const kUsage[] = {"h", "help", "helpfull", "helpshort", "helpxml", "helppackage", "?"};
    HelpRequest asked = HelpRequest::None;
    for (const char* usage : kUsage) {
        if (name == usage) asked = HelpRequest::Usage;
    }
    if (name == "version") asked = HelpRequest::Version;
    if (name == "helpon" || name == "helpmatch") return HelpRequest::Usage;
    if (asked == HelpRequest::None || eq == std::string::npos) return asked;
    std::string value = word.substr(eq + 1);
    for (char& c : value) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const char* no : {"false", "0", "no", "f", "n"}) {
        if (value == no) return HelpRequest::None;
    }
    return asked;
}

// What a command line asks for (without the program name): the usage when
// any word asks for it, else the version when one asks for that. Words after
// a lone "--" are arguments, not flags.
inline HelpRequest helpRequestOf(const std::vector<std::string>& words) {
    HelpRequest asked = HelpRequest::None;
    for (const std::string& word : words) {
        if (word == "--") break;
        const HelpRequest r = helpRequestOf(word);
        if (r == HelpRequest::Usage) return r;
        if (r == HelpRequest::Version) asked = r;
    }
    return asked;
}

}  // namespace sorv
