/*
 * Builds the argument list of the command that follows this run and replaces the process with it.
 * The mode picks the builder, which also decides the journey step that the command counts as. The
 * step records are written before the exec, because nothing here runs after a successful one. A
 * before run that goes through the login shell leaves a marker file, by which the after run can
 * tell.
 */
#include "SpawnEnvSetupper/NextCommand.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <LoggingKit/Logging.h>
#include <ProcessManagement/Utils.h>
#include "SpawnEnvSetupper/Environment.h"
#include "SpawnEnvSetupper/Records.h"

namespace SpawnEnvSetupper {

using namespace SpawningKit;

namespace {

const char SHELL_MARKER[] = "execute_through_os_shell";
// The name that the login shell's script sees as its own ($0).
const char SHELL_SCRIPT_NAME[] = "SpawnEnvSetupperShell";

// Call add() for all texts first and finish() once at the end: argv points into the strings of
// texts, and a later push_back() could move them and leave the pointers dangling. finish() also
// adds the null that exec needs as the end of the list.
struct NextCommand {
	JourneyStep step;
	// Owns the texts that `argv` points to.
	std::vector<std::string> texts;
	std::vector<const char *> argv;

	void add(const std::string &text) {
		texts.push_back(text);
	}

	void finish() {
		for (const std::string &text: texts) {
			argv.push_back(text.c_str());
		}
		argv.push_back(nullptr);
	}
};

void
afterRunCommand(const Context &context, NextCommand &command) {
	const Json::Value &args = context.args;
	command.step = args["starts_using_wrapper"].asBool()
		? SUBPROCESS_EXEC_WRAPPER
		: SUBPROCESS_APP_LOAD_OR_EXEC;
	command.add(args.isMember("_bin_sh_path") ? args["_bin_sh_path"].asString() : "/bin/sh");
	command.add("-c");
	// With exec the shell is replaced by the start command instead of staying as its parent: "ruby
	// app.rb" becomes "exec ruby app.rb".
	command.add("exec " + args["start_command"].asString());
}

void
beforeRunCommand(const Context &context, const std::string &shell, NextCommand &command) {
	if (shouldLoadShellEnvvars(context.args, shell)) {
		command.step = SUBPROCESS_OS_SHELL;
		command.add(shell);
		if (LoggingKit::getLevel() > LoggingKit::DEBUG2) {
			command.add("-x");
		}
		command.add("-lc");
		// The words after the script name arrive as "$@", so the shell first loads its profile and
		// then executes the agent with each argument intact, even a work directory with blanks in
		// it.
		command.add("exec \"$@\"");
		command.add(SHELL_SCRIPT_NAME);
		// Only the file's existence is tested, so it stays empty. Without it the after run records
		// the shell step as not started.
		tryWriteFile(context.dirs.workDir, SHELL_MARKER, "",
			context.workDir + "/" + SHELL_MARKER);
	} else {
		command.step = SUBPROCESS_SPAWN_ENV_SETUPPER_AFTER_SHELL;
	}
	command.add(context.args["corvane_agent_path"].asString());
	command.add("spawn-env-setupper");
	command.add(context.workDir);
	command.add("--after");
}

} // anonymous namespace

bool
executedThroughShell(const Context &context) {
	return existsAt(context.dirs.workDir, SHELL_MARKER);
}

std::string
commandArgsToString(const std::vector<const char *> &args) {
	std::string result;
	// The null that ends argv is skipped: {"id", "-u", nullptr} gives "id -u".
	for (const char *arg: args) {
		if (arg != nullptr) {
			result.append(arg);
			result.append(1, ' ');
		}
	}
	if (!result.empty()) {
		result.resize(result.size() - 1);
	}
	return result;
}

void
execNextCommand(const Context &context, const std::string &shell) {
	NextCommand command;
	if (context.mode == AFTER) {
		afterRunCommand(context, command);
	} else {
		beforeRunCommand(context, shell, command);
	}
	command.finish();

	recordJourneyStepEnd(context, context.step, STEP_PERFORMED);
	recordJourneyStepBegin(context, command.step, STEP_IN_PROGRESS);
	// Root never searches the inherited PATH for a bare name.
	execWithSafeSearchPath(command.argv.data());

	// Reached only when the exec failed. The errno is saved before the record calls can change it.
	int e = errno;
	recordJourneyStepEnd(context, command.step, STEP_ERRORED);
	recordErrorCategory(context, OPERATING_SYSTEM_ERROR);
	recordAndPrintErrorSummary(context, "Unable to execute command '"
		+ commandArgsToString(command.argv) + "': " + errnoSuffix(e), true);
	exit(1);
}

} // namespace SpawnEnvSetupper
