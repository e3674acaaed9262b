/*
 * Forks a child, lets the handshake turn it into a running application, and leaves collecting its
 * exit status to a background thread. spawn() builds the configuration once and makes at most two
 * attempts through spawnOnce(), each with a HandshakeSession of its own. Within an attempt,
 * internalSpawn() forks, performs the handshake and calls detachProcess(). The step variable
 * handed down by reference follows the progress, so that spawnOnce() can blame the right step for
 * an exception that is not yet a SpawnException.
 */
#include <Core/SpawningKit/DirectSpawner.h>
#include <Core/SpawningKit/LoaderSocketDirs.h>

#include <cerrno>
#include <cstring>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>
#include <sys/wait.h>

#include <Core/SpawningKit/Exceptions.h>
#include <Core/SpawningKit/Handshake/Perform.h>
#include <Core/SpawningKit/Handshake/Prepare.h>
#include <Core/SpawningKit/LveLoggingDecorator.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/StrIntUtils.h>
#include <Utils/ScopeGuard.h>
#include <qel/interruption.h>
#include <qel/syscalls.h>

namespace SpawningKit {

using namespace std;

DirectSpawner::DirectSpawner(Context *_context)
	: Spawner(_context)
	{ }

void
DirectSpawner::setConfigFromAppPoolOptions(Config *config, Json::Value &extraArgs,
	const AppPoolOptions &options)
{
	Spawner::setConfigFromAppPoolOptions(config, extraArgs, options);
	config->spawnMethod = "direct";
}

Result
DirectSpawner::spawn(const AppPoolOptions &options) {
	TRACE_POINT();
	qel::this_thread::disable_interruption di;
	qel::this_thread::disable_syscall_interruption dsi;
	P_DEBUG("Spawning new process: appRoot=" << options.appRoot);
	possiblyRaiseInternalError(options);

	Config config;
	Json::Value extraArgs;
	try {
		setConfigFromAppPoolOptions(&config, extraArgs, options);
	} catch (const std::exception &originalException) {
		// No session exists yet, so the failure gets a journey of its own, with the preparation as
		// its errored step.
		Journey journey(SPAWN_DIRECTLY, true);
		journey.setStepErrored(SPAWNING_KIT_PREPARATION, true);
		SpawnException e(originalException, journey, &config);
		throw e.finalize();
	}

	// The port search only checks that nobody listens yet: another process
	// may bind the port before the application does. That loss is retried
	// once, on the next free port.
	unsigned int port = 0;
	try {
		return spawnOnce(options, config, extraArgs, port);
	} catch (const SpawnException &e) {
		// spawnOnce() stores the port before it forks, so the value is known here although the
		// attempt threw. It is still 0 when the preparation threw or chose no port, and then
		// nothing is retried.
		if (port == 0 || !lostItsPort(e)) {
			throw;
		}
		P_NOTICE("The application in " << options.appRoot << " could not listen on port "
			<< port << " because another process took it meanwhile; trying once more on"
			" the next free port");
	}
	// Outside the try block, so a second lost port goes straight to the caller. The first session
	// was destroyed when its exception left spawnOnce(); this call prepares a new one.
	return spawnOnce(options, config, extraArgs, port);
}

Result
DirectSpawner::spawnOnce(const AppPoolOptions &options, Config &config,
	const Json::Value &extraArgs, unsigned int &port)
{
	HandshakeSession session(*context, config, SPAWN_DIRECTLY);
	session.journey.setStepInProgress(SPAWNING_KIT_PREPARATION);
	HandshakePrepare(session, extraArgs).execute();
	port = session.expectedStartPort;

	JourneyStep stepToMarkAsErrored = SPAWNING_KIT_PREPARATION;
	try {
		return internalSpawn(options, config, session, extraArgs, stepToMarkAsErrored);
	} catch (const SpawnException &) {
		// Passed on unchanged: spawn() still needs its category and output for lostItsPort().
		throw;
	} catch (const std::exception &originalException) {
		session.journey.setStepErrored(stepToMarkAsErrored, true);
		SpawnException e(originalException, session.journey, &config);
		throw e.finalize();
	}
}

bool
DirectSpawner::lostItsPort(const SpawnException &e) {
	if (e.getErrorCategory() == TIMEOUT_ERROR) {
		return false;
	}
	const std::string &output = e.getStdoutAndErrData();
	// The search is case-sensitive, hence two spellings of the message; Node.js, for one, prints
	// the symbolic name.
	static const char * const BIND_FAILURES[] = {
		"Address already in use", "address already in use", "EADDRINUSE"
	};
	for (const char *text: BIND_FAILURES) {
		if (output.find(text) != std::string::npos) {
			return true;
		}
	}
	return false;
}

DirectSpawner::ForkedSetupper
DirectSpawner::forkSpawnEnvSetupper(Context *context, const Config &config,
	HandshakeSession &session, JourneyStep &stepToMarkAsErrored)
{
	TRACE_POINT();
	FileDescriptorPair stdinChannel = createPipe(__FILE__, __LINE__);
	FileDescriptorPair stdoutAndErrChannel = createPipe(__FILE__, __LINE__);
	// Entered before the fork so that the child starts inside the LVE; the parent leaves it with
	// exit() below.
	adhoc_lve::LveEnter lveEnter(adhoc_lve::LveLoggingDecorator::lveInitOnce(),
		session.uid, config.lveMinUid, adhoc_lve::LveLoggingDecorator::lveExitCallback);
	adhoc_lve::LveLoggingDecorator::logLveEnter(lveEnter, session.uid, config.lveMinUid);
	// Both strings are built before the fork, because the child must not allocate memory: another
	// thread may have held the allocator's lock at that moment.
	string agentFilename = context->resourceLocator->findSupportBinary("CorvaneAgent");
	string workDir = session.workDir->getPath();

	session.journey.setStepPerformed(SPAWNING_KIT_PREPARATION);
	session.journey.setStepInProgress(SPAWNING_KIT_FORK_SUBPROCESS);
	session.journey.setStepInProgress(SUBPROCESS_BEFORE_FIRST_EXEC);
	stepToMarkAsErrored = SPAWNING_KIT_FORK_SUBPROCESS;

	pid_t pid = qel::syscalls::fork();
	if (pid == 0) {
		execSpawnEnvSetupperInChild(stdinChannel[0], stdoutAndErrChannel[1],
			agentFilename.c_str(), workDir.c_str());
	} else if (pid == -1) {
		// Saved first, since later calls may overwrite errno.
		int e = errno;
		throwForkError(session, config, e);
	}
	// Also here, so that the group exists before anyone signals it; the
	// child may have exec'ed already (EACCES), having set it itself.
	setpgid(pid, pid);

	UPDATE_TRACE_POINT();
	session.journey.setStepPerformed(SPAWNING_KIT_FORK_SUBPROCESS);
	session.journey.setStepInProgress(SPAWNING_KIT_HANDSHAKE_PERFORM);
	stepToMarkAsErrored = SPAWNING_KIT_HANDSHAKE_PERFORM;
	lveEnter.exit();
	// The parent drops its copies of the child's ends. If it kept the write end of the output
	// pipe, reading that pipe would never reach end of file, even after the child's death.
	stdinChannel[0].close();
	stdoutAndErrChannel[1].close();

	ForkedSetupper result;
	result.pid = pid;
	result.stdinFd = stdinChannel[1];
	result.stdoutAndErrFd = stdoutAndErrChannel[0];
	return result;
}

Result
DirectSpawner::internalSpawn(const AppPoolOptions &options, Config &config,
	HandshakeSession &session, const Json::Value &extraArgs,
	JourneyStep &stepToMarkAsErrored)
{
	TRACE_POINT();
	(void) extraArgs;
	ForkedSetupper child = forkSpawnEnvSetupper(context, config, session,
		stepToMarkAsErrored);
	pid_t pid = child.pid;

	P_LOG_FILE_DESCRIPTOR_PURPOSE(child.stdinFd,
		"App " << pid << " (" << options.appRoot << ") stdin");
	P_LOG_FILE_DESCRIPTOR_PURPOSE(child.stdoutAndErrFd,
		"App " << pid << " (" << options.appRoot << ") stdoutAndErr");
	// From here on, an exception kills the child and waits for it. The guard is cleared only after
	// detachProcess() has returned, so the child is not left unattended if the handshake fails.
	ScopeGuard guard(boost::bind(nonInterruptableKillAndWaitpid, pid), false);
	P_DEBUG("Process forked for appRoot=" << options.appRoot << ": PID " << pid);

	HandshakePerform(session, pid, child.stdinFd, child.stdoutAndErrFd,
		options.appLogFile.toString()).execute();
	detachProcess(session.result.pid, loaderSocketDirsOf(session.result), session.uid);
	guard.clear();
	session.journey.setStepPerformed(SPAWNING_KIT_HANDSHAKE_PERFORM);
	P_DEBUG("Process spawning done: appRoot=" << options.appRoot << ", pid=" << pid);
	return session.result;
}

void
DirectSpawner::throwForkError(HandshakeSession &session, const Config &config, int e) {
	session.journey.setStepErrored(SPAWNING_KIT_FORK_SUBPROCESS);
	SpawnException ex(OPERATING_SYSTEM_ERROR, session.journey, &config);
	// For EAGAIN on Linux this gives "Cannot fork a new process: Resource temporarily unavailable
	// (errno=11)".
	string message = "Cannot fork a new process: " + string(strerror(e))
		+ " (errno=" + toString(e) + ")";
	ex.setSummary(message);
	ex.setAdvancedProblemDetails(message);
	throw ex.finalize();
}

namespace {

// What a reaper thread needs, copied to the heap because the thread outlives the call that starts
// it. detachProcess() owns the record until the thread exists, and frees it if creation fails;
// after that detachProcessMain() owns it.
struct Reaping {
	pid_t pid;
	std::vector<std::string> loaderSocketDirs;
	uid_t uid;
};

} // namespace

void
DirectSpawner::detachProcess(pid_t pid, const std::vector<std::string> &loaderSocketDirs,
	uid_t uid)
{
	Reaping *reaping = new Reaping();
	reaping->pid = pid;
	reaping->loaderSocketDirs = loaderSocketDirs;
	reaping->uid = uid;
	if (startBackgroundThread(detachProcessMain, reaping) != 0) {
		delete reaping;
	}
}

int
DirectSpawner::startBackgroundThread(void *(*main)(void *), void *arg) {
	size_t stackSize = REAPER_STACK_SIZE;
	if (stackSize < 16 * 1024) {
		stackSize = 16 * 1024;
	}
	// Rounds the size up to whole pages, as some systems reject other stack sizes. The 98304 bytes
	// of REAPER_STACK_SIZE fit 4096-byte pages exactly; with 65536-byte pages the remainder is
	// 32768, so another 32768 are added, giving 131072.
	long pageSize = sysconf(_SC_PAGESIZE);
	if (pageSize > 0 && stackSize % pageSize != 0) {
		stackSize += pageSize - stackSize % pageSize;
	}

	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
	pthread_attr_setstacksize(&attr, stackSize);
	pthread_t thr;
	int ret = pthread_create(&thr, &attr, main, arg);
	pthread_attr_destroy(&attr);
	return ret;
}

void *
DirectSpawner::detachProcessMain(void *arg) {
	qel::this_thread::disable_syscall_interruption dsi;
	std::unique_ptr<Reaping> reaping(static_cast<Reaping *>(arg));
	// Blocks for as long as the process lives. The directories go only afterwards, since the
	// process may use their sockets until it ends.
	qel::syscalls::waitpid(reaping->pid, nullptr, 0);
	for (const std::string &dir: reaping->loaderSocketDirs) {
		removeLoaderSocketDir(dir, reaping->uid);
	}
	return nullptr;
}

} // namespace SpawningKit
