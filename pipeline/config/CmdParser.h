// Reader of a pipeline configuration given as command-line words (the
// launcher's arguments, or the agent's "-f <path>"). Each option fills the
// store entry its configuration key fills, from the following word(s), with
// no check of the value; "-f <path>" reads a whole configuration file at
// that point through the configuration reader, with all of its checks.
//
// The usage text names every option the reader takes, with its values.
//
// One reader must not be loaded from two threads at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ConfigParser.h"

namespace sorv {

class CmdParser : public ConfigParser {
public:
    // The words in order; every one of them must be an option or a value
    // (they carry no program name: a configuration file given without "-f"
    // or a misspelt first option is an error, not skipped).
    explicit CmdParser(std::vector<std::string>& words);
    // The argc strings of argv, argv[0] included; argc below 1 gives none.
    // An unrecognised first word (the program name) is skipped by load.
    CmdParser(const char** argv, int argc);
    ~CmdParser() override;

    // Reads the words into the store, adding to what it holds, then
    // completes it: merges the device configurations into the multi-device
    // configuration, gives every model default scores and weights (and every
    // vpp stage default SFC/EU scores) where a list of a pair is empty,
    // copies the multi-device configuration per model for multi-device
    // inference, defaults the decode and vpp devices to the GPU, and checks
    // that the model and weight lists have the same length and that the
    // stage graph joins the stages (a "-f" file is checked with the words
    // after it, which may add stages).
    // `hook` is handed to the configuration reader of each "-f" file, so it
    // runs once per file and never without "-f".
    // Returns false at once: after printing the usage text on "-h"; after
    // logging an error that names the word (without the usage) on an
    // unrecognised word or an option lacking values (only the argv form
    // skips an unrecognised first word); at once
    // when a "-f" file cannot be opened or does not load, and after the
    // completion when model and weight counts differ or the stage graph
    // cannot join the stages. Nothing read so far is
    // rolled back.
    bool load(std::function<void()> hook) override;

    // Writes the launcher's usage text to standard output.
    virtual void showUsage();

private:
    bool readConfigFile(const std::string& path, const std::function<void()>& hook);
    bool complete();

    std::vector<std::string> m_vWords;
    bool m_bFirstIsProgram = false;  // argv form: word 0 may be the program name
};

// The words of a "Cmd" configuration value: cut at every single blank; runs
// of blanks, and a blank at either end, give empty words, and an empty text
// gives one empty word.
std::vector<std::string> splitCmdWords(const std::string& text);

}  // namespace sorv
