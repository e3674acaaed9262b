// SpawningKit::DirectSpawner: the spawner of the spawn methods "direct" and
// "conservative", and of "smart" for applications that no preloader can
// serve. Every spawn forks the core; the child executes the agent's
// "spawn-env-setupper" sub-command in the spawn work directory, which
// switches user, sets up the environment and execs the loader or the
// application; the parent performs the handshake until the application
// reports its sockets.
//
// An application given a port that another process binds first (between
// the port search and the application's own bind) is spawned once more on
// the next free port.
//
// A direct spawner holds nothing between spawns: several groups' spawning
// threads may call spawn() at once. Each spawned process gets a detached
// reaper thread that collects its exit status, so it never stays a zombie
// whoever stops it.
#ifndef _CORVANE_SPAWNING_KIT_DIRECT_SPAWNER_H_
#define _CORVANE_SPAWNING_KIT_DIRECT_SPAWNER_H_

#include <memory>
#include <string>
#include <vector>
#include <sys/types.h>
#include <json/json.h>

#include <Core/SpawningKit/Exceptions.h>
#include <Core/SpawningKit/Handshake/Session.h>
#include <Core/SpawningKit/Spawner.h>
#include <FileDescriptor.h>

namespace SpawningKit {

class DirectSpawner: public Spawner {
public:
	// Stack of a reaper thread.
	static const size_t REAPER_STACK_SIZE = 96 * 1024;

	explicit DirectSpawner(Context *context);

	// The base operation, then spawnMethod "direct".
	void setConfigFromAppPoolOptions(Config *config, Json::Value &extraArgs,
		const AppPoolOptions &options);

	// Starts one process and returns its result, whose stdinFd and
	// stdoutAndErrFd the caller takes over. Runs with thread and system-call
	// interruption disabled: an interruption takes effect after it. Throws a
	// finalized SpawnException (nothing of the child left behind), or
	// RuntimeException "An internal error!" for the test switch.
	virtual Result spawn(const AppPoolOptions &options) override;

	// Starts the reaper thread for `pid` (a detached POSIX thread that
	// waits for it, then removes the loader socket directories of the
	// process, owned by `uid`, see LoaderSocketDirs.h); returns at once. A
	// thread that cannot be created is not reported.
	static void detachProcess(pid_t pid,
		const std::vector<std::string> &loaderSocketDirs = std::vector<std::string>(),
		uid_t uid = (uid_t) -1);
	// A detached POSIX thread with a REAPER_STACK_SIZE stack; the creation's
	// error number, 0 on success.
	static int startBackgroundThread(void *(*main)(void *), void *arg);
	// The parent's ends of a forked child's pipes.
	struct ForkedSetupper {
		pid_t pid;
		// The write end of its standard input; the read end of its merged
		// standard output and error.
		FileDescriptor stdinFd;
		FileDescriptor stdoutAndErrFd;
	};

	// Forks a child that executes "spawn-env-setupper" in the session's
	// work directory (inside the user's LVE), with two pipes for its
	// standard channels, moving the journey from the preparation (which
	// becomes performed) to SPAWNING_KIT_HANDSHAKE_PERFORM in progress and
	// `stepToMarkAsErrored` along. Shared by the direct spawn and the smart
	// spawner's preloader start. The caller owns the child: it must kill
	// and reap it should its handshake fail. Throws the fork error below,
	// or what creating the pipes or finding the agent throws.
	static ForkedSetupper forkSpawnEnvSetupper(Context *context, const Config &config,
		HandshakeSession &session, JourneyStep &stepToMarkAsErrored);
	// Never returns: the finalized OPERATING_SYSTEM_ERROR of a failed fork
	// ("Cannot fork a new process: ..."), SPAWNING_KIT_FORK_SUBPROCESS
	// errored. The smart spawner's preloader start shares it.
	[[noreturn]] static void throwForkError(HandshakeSession &session, const Config &config,
		int e);

	// Whether a failed spawn is an application that could not bind its
	// port because it was in use: it ended before it was ready (no time-out)
	// and its output says EADDRINUSE.
	static bool lostItsPort(const SpawnException &e);

private:
	// One attempt; `port` is set to the port chosen for it (0 for none).
	Result spawnOnce(const AppPoolOptions &options, Config &config,
		const Json::Value &extraArgs, unsigned int &port);
	Result internalSpawn(const AppPoolOptions &options, Config &config,
		HandshakeSession &session, const Json::Value &extraArgs,
		JourneyStep &stepToMarkAsErrored);
	static void *detachProcessMain(void *arg);
};

typedef std::shared_ptr<DirectSpawner> DirectSpawnerPtr;

// In a child between fork and exec: puts `stdinReadEnd` on descriptor 0 and
// `outputWriteEnd` on 1 and 2, closes everything else and executes
// `agentPath` "spawn-env-setupper" `workDir` "--before". When the exec
// fails, writes "Cannot execute \"<agent>\": <error> (errno=<n>)\n" to the
// new standard error and exits with status 1. Allocates nothing (save what
// closing the descriptors needs) and never returns.
[[noreturn]] void execSpawnEnvSetupperInChild(int stdinReadEnd, int outputWriteEnd,
	const char *agentPath, const char *workDir);

} // namespace SpawningKit

#endif
