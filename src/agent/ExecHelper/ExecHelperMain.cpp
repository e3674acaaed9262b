// The exec-helper agent: runs a program, optionally as another user with
// that user's groups and environment basics, in place of itself.
#include "AgentMains.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include <ProcessManagement/Utils.h>
#include "ExecHelper/Options.h"
#include "ExecHelper/UserSwitching.h"

namespace ExecHelper {

namespace {

// %s: the program and its parameters as describeCommand() gives them.
const char MSG_CANNOT_EXECUTE[] = "ERROR: unable to execute %s: %s (errno=%d)\n";

// "'<program>'", followed by " (with params '<arguments>')" when there are
// arguments, joined by single spaces.
std::string
describeCommand(int argc, char *argv[], int programArgIndex) {
	std::string result = std::string("'") + argv[programArgIndex] + "'";
	if (programArgIndex + 1 < argc) {
		result.append(" (with params '");
		for (int i = programArgIndex + 1; i < argc; i++) {
			if (i > programArgIndex + 1) {
				result.append(1, ' ');
			}
			result.append(argv[i]);
		}
		result.append("')");
	}
	return result;
}

} // anonymous namespace

} // namespace ExecHelper

int
execHelperMain(int argc, char *argv[]) {
	using namespace ExecHelper;
	Options options = parseOptions(argc, argv);
	resetSignalHandlersAndMask();
	disableMallocDebugging();
	if (!options.user.empty()) {
		switchToUser(options.user.c_str());
	}

	execvp(argv[options.programArgIndex], argv + options.programArgIndex);
	int e = errno;
	fprintf(stderr, MSG_CANNOT_EXECUTE,
		describeCommand(argc, argv, options.programArgIndex).c_str(), strerror(e), e);
	return 1;
}
