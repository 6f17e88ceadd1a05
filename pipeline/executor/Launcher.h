// Launcher entry: runs one pipeline described by a command line and exits.
// Linked into the program sorv_launcher (whose main() only calls
// sorv::launcher::main) and used by the image sample for its interrupt
// handler. Named inside a namespace so that libsorv_em exports no global
// `main` that programs linking the library could pick up instead of theirs.
#pragma once

namespace sorv {
namespace launcher {

// Installs `handler` for SIGINT (first of all), joins argv[1..argc-1] with
// single blanks into the "Cmd" value of a {"Type": "Cmd"} configuration,
// initialises the executor and runs it to its end on the calling thread.
// Returns 0 when the run succeeded and when the command line only asked for
// the usage text ("-h"). Returns -1, after one closing line on standard
// error, without arguments (the usage text is printed first), when the
// configuration is rejected (the log says why) and when the run fails (a
// task or a hook failed). A SIGINT ends the process as `handler` says.
int main(int argc, char** argv);

// The exit status of a process ended by SIGINT before its run ended, as a
// shell reports a program Ctrl-C ended (128 + SIGINT).
constexpr int kInterruptedStatus = 130;

// SIGINT handler. With a terminal on standard input it asks "Do you want to
// quit? [y/n] " on standard output and reads one character from it; "y" or
// "Y", or the end of the input, ends the process at once (no destructors,
// no stop of the executor), anything else resumes the pipeline. Without a
// terminal to ask it ends the process at once. Ended before the run has
// ended, the process exits with kInterruptedStatus and says so on standard
// error; after, with the run's own status. Uses only async-signal-safe
// calls.
void handler(int sig);

// Installs `handler` for SIGINT and unblocks SIGINT in the calling thread,
// whatever disposition and mask the process inherited (a shell starts a
// background command with SIGINT ignored); a SIGINT pending then is
// handled at once. Call it before any other thread starts.
void installHandler();

}  // namespace launcher
}  // namespace sorv
