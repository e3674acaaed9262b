// The exec-helper's command line: `exec-helper [OPTIONS...] <PROGRAM>
// [ARGS...]`, read once on the main thread.
#ifndef _CORVANE_EXEC_HELPER_OPTIONS_H_
#define _CORVANE_EXEC_HELPER_OPTIONS_H_

#include <string>

namespace ExecHelper {

struct Options {
	// The user to run the program as; empty: do not switch.
	std::string user;
	// The index of the program in argv; the program's arguments follow it.
	int programArgIndex;

	Options()
		: programArgIndex(2)
		{ }
};

// Writes the usage text to standard output.
void printUsage();

// Reads the options from argv[2] up to the first argument that is not an
// option (the program). "--help" prints the usage and exits with status 0;
// bad input prints its error and exits with status 1.
Options parseOptions(int argc, char *argv[]);

} // namespace ExecHelper

#endif
