/*
 * Runs one small command per dump and lets the child write straight into a freshly replaced file.
 * The public functions only choose the command and the file name; dumpCommandOutput() opens the
 * file, runs the child with it as standard output and closes the descriptor again.
 */
#include "SpawnEnvSetupper/EnvDump.h"

#include <cstdio>
#include <unistd.h>
#include <boost/bind/bind.hpp>

#include <Exceptions.h>
#include <ProcessManagement/Spawn.h>

namespace SpawnEnvSetupper {

namespace {

void
dumpCommandOutput(const Context &context, const char *name, const char **argv) {
	int fd = replaceFileAt(context.dirs.envDumpDir, name, 0644);
	if (fd == -1) {
		fprintf(stderr, "Warning: cannot open %s/envdump/%s for writing\n",
			context.workDir.c_str(), name);
		return;
	}
	try {
		SubprocessInfo info;
		runCommand(argv, info, true, true, boost::bind(reopenStdout, fd));
	} catch (const SystemException &e) {
		fprintf(stderr, "Warning: cannot dump %s: %s\n", name, e.what());
	}
	// Reached after a failed command too, because the catch block only warns.
	close(fd);
}

} // anonymous namespace

void
reopenStdout(int fd) {
	dup2(fd, 1);
}

void
dumpEnvvars(const Context &context) {
	const char *argv[] = {"env", nullptr};
	dumpCommandOutput(context, "envvars", argv);
}

void
dumpUserInfo(const Context &context) {
	const char *argv[] = {"id", nullptr};
	dumpCommandOutput(context, "user_info", argv);
}

void
dumpUlimits(const Context &context) {
	// ulimit is built into the shell, and the shell inherits its limits from this process, so its
	// output shows ours.
	const char *argv[] = {"/bin/sh", "-c", "ulimit -a", nullptr};
	dumpCommandOutput(context, "ulimits", argv);
}

void
dumpAllEnvironmentInfo(const Context &context) {
	dumpEnvvars(context);
	dumpUserInfo(context);
	dumpUlimits(context);
}

} // namespace SpawnEnvSetupper
