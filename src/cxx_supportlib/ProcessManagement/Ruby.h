// Runs an administrative tool of the installation (a Ruby script in its
// binaries directory, or any other program there) and tells it where the
// installation is through CORVANE_LOCATION_CONFIGURATION_FILE.
//
// Any thread may call it; it blocks until the tool ends. Interrupting the
// thread kills the tool.
#ifndef _CORVANE_PROCESS_MANAGEMENT_RUBY_H_
#define _CORVANE_PROCESS_MANAGEMENT_RUBY_H_

#include <string>
#include <vector>

#include <StaticString.h>
#include <ProcessManagement/Spawn.h>

// The variable through which a tool finds the installation.
extern const char LOCATION_CONFIGURATION_FILE_VAR[];

// Runs `args[0]` (an absolute path, or a name inside `binDir`) with the
// arguments `args[1..]`, through the interpreter `ruby` when the tool's first
// line mentions "ruby", otherwise directly. `installSpec` is put into the
// tool's environment; the caller's environment is not changed.
// Without `output` waits for the tool; with it, also captures at most
// `maxOutputSize` bytes of its standard output. `status`, when given,
// receives the tool's status as SubprocessInfo::status.
// Throws RuntimeException "Unable to open <path>", "Unable to read <path>" or
// "<path> is empty" before starting anything, and passes on the errors of
// runCommand().
void runInternalRubyTool(const StaticString &binDir, const StaticString &installSpec,
	const std::string &ruby, const std::vector<std::string> &args,
	int *status = nullptr, SubprocessOutput *output = nullptr,
	size_t maxOutputSize = 1024 * 1024 * 4);

// The same, with the directories taken from a resource locator (anything
// with getBinDir() and getInstallSpec()).
template<typename ResourceLocator>
void
runInternalRubyTool(const ResourceLocator &resourceLocator, const std::string &ruby,
	const std::vector<std::string> &args, int *status = nullptr,
	SubprocessOutput *output = nullptr, size_t maxOutputSize = 1024 * 1024 * 4)
{
	runInternalRubyTool(resourceLocator.getBinDir(), resourceLocator.getInstallSpec(),
		ruby, args, status, output, maxOutputSize);
}

#endif
