// config_check: says whether pipeline configuration files load in the
// configuration reader, the one the launcher reads its -f files with.
//   config_check <file>          prints "TEST PASSED" (exit 0) or "TEST FAILED" (exit 1)
//   config_check <file> <file>...  checks each, one line a file: "<file>: TEST PASSED"
//                                  or "<file>: TEST FAILED" (exit 1 when any failed)
//   config_check -h              prints the usage (exit 0)
// A command line it cannot take (no file, an unknown option) is refused with
// the usage on standard error and exit status 2. The reader's own messages
// go to the log. A file that cannot be opened fails rather than passing as
// an empty one. What the launcher checks beyond the reader (hooks, models,
// ...) is not checked: the usage says so, and a pass after which the
// reader logged errors (lines it ignored) says that on standard error.
#include <cstdio>
#include <string>
#include <vector>

#include "CommandLineHelp.h"
#include "ConfigParser.h"
#include "wexl.h"

namespace {

const char kUsage[] =
    "Usage: config_check <file>...\n"
    "Says whether the pipeline configuration <file> loads: prints TEST PASSED (exit status 0)\n"
    "or TEST FAILED (exit status 1; the reasons go to the log on standard error).\n"
    "Given several files, it checks each and prints one line a file, \"<file>: TEST PASSED\" or\n"
    "\"<file>: TEST FAILED\" (exit status 1 when any failed). A file that cannot be opened fails.\n"
    "Without a file, or with an option other than -h (a file whose name begins with '-' is given\n"
    "as ./<name>, or after --), it prints the reason and this text on standard error and exits\n"
    "with status 2.\n"
    "\n"
    "It reads the file with the launcher's configuration reader (as sorv_launcher -f does) and checks\n"
    "what the reader checks: section headers and where each line stands (a header with blanks\n"
    "before it, or a line other than a comment before the first header, fails; a UTF-8 byte-order\n"
    "mark at the start is skipped), the form and range of every value of a key it knows (a refusal\n"
    "names the line, its value and what the key takes), train_ lines, [System] density and, with\n"
    "pipeline=true, the stage graph (every tag it names has a section, every stage is in it, every\n"
    "stage that reads frames has an input). A line with a key it does not know (a misspelt key) is\n"
    "logged as an error (\"wrong param ...\") and ignored, here and in the launcher alike: the file\n"
    "passes, and config_check says on standard error that the reader logged errors.\n"
    "The launcher checks the rest when it builds the pipeline: that the file describes a stage,\n"
    "the optimizer file (optimizer_cfg) and that train_ keys go with it, and the hooks (files and\n"
    "functions load); and when it runs it: the files it opens (clips, models, outputs) and whether\n"
    "a model fits the pictures it is given. Run the pipeline to check those (see\n"
    "docs/configuration.md).\n";

// A command line it cannot take: the reason and the usage on standard error.
int refuseCommandLine(const std::string& why) {
    std::fflush(stdout);
    std::fprintf(stderr, "config_check: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// Checks one file; `named` puts the file's name before the result.
bool check(const char* path, bool named) {
    sorv::ErrorRecord errors;
    bool loaded = false;
    {
        sorv::ErrorRecord::Scope scope(&errors);
        sorv::ConfigParser parser(path);
        loaded = parser.load(nullptr);
    }
    std::printf("%s%s%s\n", named ? path : "", named ? ": " : "", loaded ? "TEST PASSED" : "TEST FAILED");
    std::fflush(stdout);
    if (loaded && !errors.first().empty()) {
        std::fprintf(stderr,
                     "config_check: the reader loads %s but logged errors (the first: %s): the lines they name are "
                     "ignored, by the launcher too\n",
                     path, errors.first().c_str());
    }
    return loaded;
}

}  // namespace

int main(int argc, char** argv) {
    sorv::GLogHelper logging(argv[0]);
    const std::vector<std::string> words(argv + 1, argv + argc);
    if (sorv::helpRequestOf(words) != sorv::HelpRequest::None) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::vector<const char*> files;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (options && word == "--") {
            options = false;
        } else if (options && word.size() > 1 && word[0] == '-') {
            return refuseCommandLine("unknown option \"" + word + "\"");
        } else {
            files.push_back(argv[i]);
        }
    }
    if (files.empty()) {
        std::printf("Failed,no config file input!\n");
        return refuseCommandLine("give the configuration file to check");
    }
    bool passed = true;
    for (const char* path : files) passed = check(path, files.size() > 1) && passed;
    return passed ? 0 : 1;
}
