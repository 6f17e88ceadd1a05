// Launcher entry: runs one pipeline described by a command line and exits.
// Linked into the program sorv_launcher (whose main() only calls
// sorv::launcher::main) and used by the image sample for its interrupt
// handler. Named inside a namespace so that libsorv_em exports no global
// `main` that programs linking the library could pick up instead of theirs.
#pragma once

namespace sorv {
namespace launcher {

// Joins argv[1..argc-1] with single blanks into the "Cmd" value of a {"Type":
// "Cmd"} configuration, installs `handler` for SIGINT, initialises the
// executor and runs it to its end on the calling thread.
// Returns 0 when the run succeeded and when the command line only asked for
// the usage text ("-h"). Returns -1, after one closing line on standard
// error, without arguments (the usage text is printed first), when the
// configuration is rejected (the log says why) and when the run fails (a
// task or a hook failed).
int main(int argc, char** argv);

// SIGINT handler: asks "Do you want to quit? [y/n] " on standard output and
// reads one character from standard input; "y" or "Y" ends the process at
// once with status 0, anything else (or end of input) resumes the pipeline.
// Uses only async-signal-safe calls.
void handler(int sig);

// Installs `handler` for SIGINT.
void installHandler();

}  // namespace launcher
}  // namespace sorv
