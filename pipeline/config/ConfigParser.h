// Reader of the sectioned pipeline configuration text, from a file or a
// string. Sections: [Inference], [Demux], [Encode], [Decode], [ImageInput],
// [Vpp], [System], [Generic]; key=value lines, '#' comments in the first
// column, lines of at most 511 characters, "\r\n" or "\n" line ends; a
// UTF-8 byte-order mark before the first line is skipped.
//
// One reader must not be loaded from two threads at once.
#pragma once

#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "Parser.h"

namespace sorv {

namespace cfg {
class GraphParse;
}

// What the reader does with a line of the text.
enum class ConfigKeyRole {
    NONE,         // not a key line: a header, a comment, a line outside any
                  // section (which load refuses unless it is blank), or one
                  // that no key of its section takes
    SETTING,      // a key's value is a setting
    HOOK,         // the value names a Python file the pipeline imports and runs
    OUTPUT_FILE,  // the value names a file the pipeline writes
    INPUT,        // the value names the media the pipeline reads: a file, or
                  // a URL FFmpeg opens (a stream, or one of its protocols)
    READ_FILE,    // the value names a file the pipeline reads
    MODEL_FILE,   // the value names a network file the pipeline loads
};

// The role of each line of a text made of `lines` (in this order, each
// without its line end), read the way load reads it: the section each line
// falls in, and the key of that section that takes it. For programs that
// write configuration texts from outside input and must know which of their
// lines load code or name an output before the text is read.
std::vector<ConfigKeyRole> configKeyRoles(const std::vector<std::string>& lines);

class ConfigParser : public Parser {
public:
    // Reads the file at `path`. A file that cannot be opened is reported by
    // load (error naming the path, false), not here.
    explicit ConfigParser(const char* path);
    // Reads a private copy of `text`.
    explicit ConfigParser(std::string text);
    ~ConfigParser() override;

    // Reads the whole text from its first line, adding to the store. At the
    // end of the text: merges the device configurations into the
    // multi-device configuration, calls `hook` when set, then registers the
    // text's train_ parameters with the optimizer that the store's optimizer
    // reference reaches (nothing when it reaches none), and returns true.
    // Returns false, without any of those end steps and after logging the
    // reason, on the first invalid value, on a line of 512 characters or
    // more, on a line it cannot place in a section (a bracketed line that
    // names no section, a header with blanks before it, a line other than
    // a blank one or a comment before the first header), and when the
    // source file could not be opened. Key lines that match no key of their
    // section are logged and skipped. Registrations queued by a failing run
    // are dropped. Also false when the text, read whole, describes stages
    // its stage graph cannot join (cfg::stageGraphFault).
    bool load(std::function<void()> hook) override;

protected:
    // load, for readers that add to the store after the text: `whole`
    // false leaves out the check of the stage graph, which is then theirs
    // once the store is complete.
    bool readText(std::function<void()> hook, bool whole);
    // The parse of the stage graph, kept from one load to the next.
    cfg::GraphParse& graphParse();

    // For readers that pull in other texts: makes `in` the input stream;
    // `source` names it in messages (a path, or empty for a string).
    void setInput(std::shared_ptr<std::istream> in, std::string source);

    std::shared_ptr<std::istream> m_spInput;

private:
    // The file's path, or "the configuration text" for a string.
    const char* sourceName() const {
        return m_strSource.empty() ? "the configuration text" : m_strSource.c_str();
    }

    std::string m_strSource;  // path of the file read, empty for a string
    bool m_bOpenFailed = false;
    std::unique_ptr<cfg::GraphParse> m_upGraphParse;
};

}  // namespace sorv
