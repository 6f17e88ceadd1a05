// sorv_launcher: runs one pipeline from its command line (see
// sorv_launcher -h for the options).
#include "Launcher.h"

int main(int argc, char** argv) { return sorv::launcher::main(argc, argv); }
