/*
 * Starts an administrative tool directly or through a Ruby interpreter, chosen by looking at the
 * tool's first line, and leaves forking, waiting and capturing to runCommand() or
 * runCommandAndCaptureOutput(). The location variable is set by a callback in the forked child,
 * which is why the parent's environment is untouched.
 */
#include <ProcessManagement/Ruby.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <boost/bind/bind.hpp>

#include <Exceptions.h>

const char LOCATION_CONFIGURATION_FILE_VAR[] = "CORVANE_LOCATION_CONFIGURATION_FILE";

namespace {

const size_t FIRST_LINE_MAX = 1023;

std::string
readFirstLine(const std::string &path) {
	FILE *f = fopen(path.c_str(), "re");
	if (f == nullptr) {
		throw RuntimeException("Unable to open " + path);
	}
	// The extra byte holds the NUL of fgets(); a longer first line is cut to 1023 bytes.
	char line[FIRST_LINE_MAX + 1];
	char *result = fgets(line, sizeof(line), f);
	bool readError = result == nullptr && ferror(f);
	fclose(f);
	if (readError) {
		throw RuntimeException("Unable to read " + path);
	} else if (result == nullptr) {
		throw RuntimeException(path + " is empty");
	}
	return line;
}

// Runs in the forked child only.
void
setLocationVariable(const std::string &installSpec) {
	setenv(LOCATION_CONFIGURATION_FILE_VAR, installSpec.c_str(), 1);
}

} // anonymous namespace


void
runInternalRubyTool(const StaticString &binDir, const StaticString &installSpec,
	const std::string &ruby, const std::vector<std::string> &args,
	int *status, SubprocessOutput *output, size_t maxOutputSize)
{
	std::string path;
	if (!args[0].empty() && args[0][0] == '/') {
		path = args[0];
	} else {
		path = binDir + "/" + args[0];
	}
	// The word may stand anywhere in the line: "#!/usr/bin/env ruby" and "#!/opt/ruby-x/bin/tool"
	// both select the interpreter.
	bool useRuby = readFirstLine(path).find("ruby") != std::string::npos;

	// Holds borrowed pointers into `ruby`, `path` and `args`, so none of these may change before
	// the command has been run.
	std::vector<const char *> argv;
	if (useRuby) {
		argv.push_back(ruby.c_str());
	}
	argv.push_back(path.c_str());
	for (size_t i = 1; i < args.size(); i++) {
		argv.push_back(args[i].c_str());
	}
	argv.push_back(nullptr);

	AfterForkCallback afterFork = boost::bind(setLocationVariable, installSpec.toString());
	SubprocessInfo info;
	if (output == nullptr) {
		runCommand(&argv[0], info, true, true, afterFork);
	} else {
		runCommandAndCaptureOutput(&argv[0], info, *output, maxOutputSize, true, afterFork);
	}
	if (status != nullptr) {
		*status = info.status;
	}
}
