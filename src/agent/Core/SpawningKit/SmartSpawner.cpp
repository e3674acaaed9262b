// SmartSpawner: construction, the spawn as a whole, clean-up and the
// preloader's diagnostics on spawn errors.
#include <Core/SpawningKit/SmartSpawner.h>

#include <cerrno>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <sys/syscall.h>

#include <Core/SpawningKit/Handshake/Perform.h>
#include <Core/SpawningKit/Handshake/Prepare.h>
#include <LoggingKit/Logging.h>
#include <SystemTools/SystemTime.h>
#include <Utils.h>
#include <Utils/ScopeGuard.h>
#include <qel/interruption.h>
#include <qel/syscalls.h>

namespace SpawningKit {

using namespace std;

namespace {

// How long the kill guard waits for a killed forked process to end. A
// SIGKILLed process ends at once unless it is stuck in the kernel; the
// guard must not hang the spawning thread for good either way.
const int KILLED_PROCESS_WAIT_MSEC = 5000;

// Runs in the constructor's initializer list, so a command that is too short throws before the
// options are copied and before the spawner exists.
string
checkedCommandString(const vector<string> &command) {
	string result = SmartSpawner::createCommandString(command);
	if (command.size() < 2) {
		throw ArgumentException("preloaderCommand must have at least 2 elements");
	}
	return result;
}

} // anonymous namespace

// No preloader is started here. A `pid` of -1 means that none runs, and the first spawn() starts
// one.
SmartSpawner::SmartSpawner(Context *_context, const vector<string> &preloaderCommand,
	const AppPoolOptions &_options)
	: Spawner(_context),
	  preloaderCommandString(checkedCommandString(preloaderCommand)),
	  preloaderAnnotations(16, 240),
	  options(_options.copyAndPersist()),
	  pid(-1),
	  lastUsedTime(SystemTime::getUsec()),
	  preloaderExitTimeoutMsec(DEFAULT_PRELOADER_EXIT_TIMEOUT_MSEC)
	{ }

SmartSpawner::~SmartSpawner() {
	try {
		// Waits for a running spawn or clean-up to let go before the preloader is stopped.
		// Exceptions end in the catch block because a destructor must not let them out.
		boost::lock_guard<boost::mutex> l(syncher);
		stopPreloader();
	} catch (const std::exception &e) {
		P_WARN("Error stopping the preloader of " << options.appRoot << ": " << e.what());
	}
}

void
SmartSpawner::setConfigFromAppPoolOptions(Config *config, Json::Value &extraArgs,
	const AppPoolOptions &options)
{
	Spawner::setConfigFromAppPoolOptions(config, extraArgs, options);
	config->spawnMethod = "smart";
}

Result
SmartSpawner::spawn(const AppPoolOptions &options) {
	TRACE_POINT();
	// The preloader has loaded one particular application, so forking it cannot serve another type
	// or root.
	if (options.appType != this->options.appType) {
		P_BUG("Expected options.appType to be " << this->options.appType
			<< ", got " << options.appType);
	}
	if (options.appRoot != this->options.appRoot) {
		P_BUG("Expected options.appRoot to be " << this->options.appRoot
			<< ", got " << options.appRoot);
	}
	P_DEBUG("Spawning new process: appRoot=" << options.appRoot);
	possiblyRaiseInternalError(options);
	{
		// Stamped before the wait for `syncher`, so a spawn that is still queued behind another
		// already counts as use. The lock is released again first, which keeps lastUsed() from
		// waiting for a whole spawn.
		boost::lock_guard<boost::mutex> l(simpleFieldSyncher);
		lastUsedTime = SystemTime::getUsec();
	}

	boost::lock_guard<boost::mutex> l(syncher);
	// Stands outside the try blocks below: an error from the preloader's own start leaves as it
	// is, without the dumps of a preloader that never came up.
	if (!preloaderStarted()) {
		startPreloader();
	}

	Config config;
	Json::Value extraArgs;
	try {
		setConfigFromAppPoolOptions(&config, extraArgs, options);
	} catch (const std::exception &originalException) {
		// No session exists yet at this point, so the error gets a journey of its own with the
		// preparation step marked as failed.
		Journey journey(SPAWN_THROUGH_PRELOADER, true);
		journey.setStepErrored(SPAWNING_KIT_PREPARATION, true);
		SpawnException e(originalException, journey, &config);
		addPreloaderEnvDumps(e);
		throw e.finalize();
	}

	HandshakeSession session(*context, config, SPAWN_THROUGH_PRELOADER);
	session.journey.setStepInProgress(SPAWNING_KIT_PREPARATION);
	// Passed by reference and moved forward by internalSpawn() as the work advances, so the last
	// catch block can blame the step that was running when a general exception came.
	JourneyStep stepToMarkAsErrored = SPAWNING_KIT_PREPARATION;
	try {
		return internalSpawn(options, config, session, extraArgs, stepToMarkAsErrored);
	} catch (SpawnException &e) {
		// A SpawnException already carries its journey and step; only the preloader's diagnostics
		// are added, and the plain rethrow keeps the same object.
		addPreloaderEnvDumps(e);
		throw;
	} catch (const qel::thread_interrupted &) {
		// The interruption leaves as itself (the guards have killed the
		// forked process; the session removes the work directory).
		throw;
	} catch (const std::exception &originalException) {
		session.journey.setStepErrored(stepToMarkAsErrored, true);
		SpawnException e(originalException, session.journey, &config);
		addPreloaderEnvDumps(e);
		throw e.finalize();
	}
}

Result
SmartSpawner::internalSpawn(const AppPoolOptions &options, Config &config,
	HandshakeSession &session, const Json::Value &extraArgs,
	JourneyStep &stepToMarkAsErrored)
{
	TRACE_POINT();
	HandshakePrepare prepare(session, extraArgs);
	prepare.execute();
	// The FIFOs have to exist before the fork command is sent, because the opener threads and the
	// forked process open them by name.
	createStdChannelFifos(session);
	prepare.finalize();
	session.journey.setStepPerformed(SPAWNING_KIT_PREPARATION);

	ForkResult forkResult = invokeForkCommand(session, stepToMarkAsErrored);
	// From here on any exception, interruption included, kills the forked process. The guard holds
	// only the descriptor's number, so `forkResult` must be declared before it: it is then
	// destroyed after the guard, and the pidfd is still open when the guard uses it.
	ScopeGuard guard(boost::bind(killForkedProcess, (int) forkResult.pidFd), false);
	P_DEBUG("Process forked for appRoot=" << options.appRoot << ": PID " << forkResult.pid);

	session.journey.setStepPerformed(SPAWNING_KIT_PROCESS_RESPONSE_FROM_PRELOADER);
	session.journey.setStepInProgress(PRELOADER_PREPARATION);
	session.journey.setStepInProgress(SPAWNING_KIT_HANDSHAKE_PERFORM);
	// Set before the handshake starts, so that its failures are not put down to the preloader's
	// response.
	stepToMarkAsErrored = SPAWNING_KIT_HANDSHAKE_PERFORM;

	HandshakePerform(session, forkResult.pid, forkResult.stdinFd,
		forkResult.stdoutAndErrFd, options.appLogFile.toString()).execute();
	// The handshake has succeeded and the process is to live on. Clearing the guard any earlier
	// would leave a process running after a failed handshake.
	guard.clear();
	session.journey.setStepPerformed(SPAWNING_KIT_HANDSHAKE_PERFORM);
	if (!config.debugWorkDir) {
		// Removing it in line would cost more than the fork itself.
		session.workDir->removeInBackground();
	}
	P_DEBUG("Process spawning done: appRoot=" << options.appRoot
		<< ", pid=" << forkResult.pid);
	return session.result;
}

bool
SmartSpawner::cleanable() const {
	return true;
}

void
SmartSpawner::cleanup() {
	{
		// Clean-up counts as a use too. This lock ends before `syncher` is taken; taking `syncher`
		// while holding it would reverse the lock order and could deadlock with a spawn.
		boost::lock_guard<boost::mutex> l(simpleFieldSyncher);
		lastUsedTime = SystemTime::getUsec();
	}
	boost::lock_guard<boost::mutex> l(syncher);
	stopPreloader();
}

boost::uint64_t
SmartSpawner::lastUsed() const {
	boost::lock_guard<boost::mutex> l(simpleFieldSyncher);
	return lastUsedTime;
}

pid_t
SmartSpawner::getPreloaderPid() const {
	boost::lock_guard<boost::mutex> l(simpleFieldSyncher);
	return pid;
}

string
SmartSpawner::getPreloaderSocketAddress() const {
	// The copy for the caller is made while the lock is still held, so a preloader being started
	// or stopped cannot change the string halfway.
	boost::lock_guard<boost::mutex> l(simpleFieldSyncher);
	return socketAddress;
}

string
SmartSpawner::createCommandString(const vector<string> &command) {
	string result;
	for (const string &element: command) {
		if (!result.empty()) {
			result.append(1, ' ');
		}
		result.append(escapeShell(element));
	}
	return result;
}

// Takes `simpleFieldSyncher` itself, so callers must not hold it; spawn() calls this while holding
// `syncher`, which fits the lock order.
void
SmartSpawner::addPreloaderEnvDumps(SpawnException &e) const {
	boost::lock_guard<boost::mutex> l(simpleFieldSyncher);
	e.setPreloaderPid(pid);
	e.setPreloaderEnvvars(preloaderEnvvars);
	e.setPreloaderUserInfo(preloaderUserInfo);
	e.setPreloaderUlimits(preloaderUlimits);
	// What the forked process reported about itself takes precedence. Without it, the preloader's
	// values are the closest substitute, since the process began as a copy of the preloader.
	if (e.getSubprocessEnvvars().empty()) {
		e.setSubprocessEnvvars(preloaderEnvvars);
	}
	if (e.getSubprocessUserInfo().empty()) {
		e.setSubprocessUserInfo(preloaderUserInfo);
	}
	if (e.getSubprocessUlimits().empty()) {
		e.setSubprocessUlimits(preloaderUlimits);
	}
	StringKeyTable<string>::ConstIterator it(preloaderAnnotations);
	while (*it != nullptr) {
		e.setAnnotation(it.getKey(), it.getValue(), false);
		it.next();
	}
}

// Runs from the guard while an exception may be unwinding the stack, so interruption is disabled
// for its whole length. A pidfd of -1 means there is no process to kill.
void
SmartSpawner::killForkedProcess(int pidFd) {
	qel::this_thread::disable_syscall_interruption dsi;
	if (pidFd == -1) {
		return;
	}
	// The result is not needed: if the process has already ended, its pidfd is readable and the
	// poll below returns at once.
	syscall(SYS_pidfd_send_signal, pidFd, SIGKILL, nullptr, 0);
	// A pidfd becomes readable when its process has ended, also for a
	// process that is not our child (the preloader reaps it).
	struct pollfd pfd;
	pfd.fd = pidFd;
	pfd.events = POLLIN;
	pfd.revents = 0;
	// Only a signal that interrupts poll() repeats the wait; the end of the process, the timeout
	// or another error finishes it.
	while (poll(&pfd, 1, KILLED_PROCESS_WAIT_MSEC) == -1 && errno == EINTR) { }
}

void
SmartSpawner::doClosedir(DIR *dir) {
	closedir(dir);
}

} // namespace SpawningKit
