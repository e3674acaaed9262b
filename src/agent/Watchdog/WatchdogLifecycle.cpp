/*
 * Starts the agents, waits in one select() loop and takes everything down again, with a LifeCycle
 * object passed from step to step. Signal handlers only write a byte to an event descriptor; the
 * loop wakes up and does the work. A failed agent start stops the agents, cleans up and exits
 * within this process, while cleanupAgentsInBackground hands the same work to a forked process.
 * Flags in the working objects record which clean-up steps are done or handed over, so that they
 * are not repeated.
 */
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <Exceptions.h>
#include <FileTools/PathManip.h>
#include <IOTools/MessageIO.h>
#include <LoggingKit/Logging.h>
#include <SystemTools/SystemTime.h>
#include <qel/tracable_exception.h>
#include "Shared/ApiServerUtils/LogReopening.h"
#include "Shared/Fundamentals/Initialization.h"
#include "Watchdog/CleanupPids.h"
#include "Watchdog/ApiServerLoop.h"
#include "Watchdog/InstanceRegistry.h"
#include "Watchdog/ProcessPreparation.h"
#include "Watchdog/StarterChannel.h"
#include "Watchdog/WatchdogInitialization.h"
#include "Watchdog/WatchdogLifecycle.h"

using namespace std;

namespace Watchdog {

namespace {

const int FEEDBACK_FD = 3;

unsigned long long monotonicMsec() {
	return SystemTime::getMonotonicUsec() / 1000;
}

// Does nothing but write(), which is async-signal-safe. It has no null check, unlike
// operatorSignalHandler, because it is installed only once the working objects are in use.
void terminationHandler(int) {
	char c = 'x';
	ssize_t ignored = write(workingObjects->exitEvent.writerFd(), &c, 1);
	(void) ignored;
}

// Before the working objects exist there is nothing to do: the log was
// just opened, and no core runs.
void operatorSignalHandler(int signo) {
	WorkingObjects *wo = workingObjects;
	if (wo != nullptr) {
		// The signal number travels as the byte itself, so one event serves both signals and
		// handleOperatorSignals can tell them apart.
		char c = (char) signo;
		ssize_t ignored = write(wo->operatorSignalEvent.writerFd(), &c, 1);
		(void) ignored;
	}
}

void setSignalHandlers(std::initializer_list<int> signals, void (*handler)(int)) {
	struct sigaction action;
	memset(&action, 0, sizeof(action));
	action.sa_handler = handler;
	// Restarts interrupted calls such as read(), but select() still fails with EINTR, which the
	// waiting loop therefore handles itself.
	action.sa_flags = SA_RESTART;
	sigemptyset(&action.sa_mask);
	for (int signo : signals) {
		sigaction(signo, &action, nullptr);
	}
}

void setTerminationHandlers(void (*handler)(int)) {
	setSignalHandlers({ SIGINT, SIGTERM }, handler);
}

// Does not return. The error is reported before the slower shutdown, and the agents are stopped
// before cleanup removes the instance directory they use.
void failStart(LifeCycle &lc, const std::exception &e) {
	reportStartupError(e);
	forceAllAgentsShutdown(lc);
	cleanup(lc);
	exit(1);
}

// Compares with the recorded watchdogPid and not getpid(), because this also runs in the forked
// clean-up process, whose own pid is different. The flag is set even when the file was left alone,
// so the question is settled once.
void deletePidFile(LifeCycle &lc) {
	const Json::Value path = lc.config["watchdog_pid_file"];
	if (path.isNull() || lc.wo->pidFileDeleted
	 || !lc.config["watchdog_pid_file_autodelete"].asBool())
	{
		return;
	}
	// A watchdog started meanwhile on the same paths keeps its file.
	if (readPidFile(path.asString()) == lc.wo->watchdogPid) {
		unlink(path.asString().c_str());
	}
	lc.wo->pidFileDeleted = true;
}

// Pids read before the fork take precedence over the files, which may have changed or gone by now.
void killCleanupPidsOnce(LifeCycle &lc) {
	if (lc.wo->cleanupPidsKilled) {
		return;
	}
	if (lc.cleanupPidsPreRead) {
		killCleanupPids(lc.preReadCleanupPids);
	} else {
		killCleanupPids(readCleanupPids(lc.wo->cleanupPidfiles, lc.startUid));
	}
	lc.wo->cleanupPidsKilled = true;
}

// HUP: what the reopen-logs endpoints of the watchdog and of the core do
// together (the core reopens its logs on SIGHUP). QUIT: the core's state
// dump, passed on.
void handleOperatorSignals(LifeCycle &lc) {
	// Signals that arrived together are merged: the bytes 1, 1, 3 (HUP, HUP, QUIT) cause one
	// reopening and one QUIT. A failed read gives -1 and the loop does not run; bytes beyond 64
	// stay readable and wake the next select().
	char signals[64];
	ssize_t count = read(lc.wo->operatorSignalEvent.fd(), signals, sizeof(signals));
	bool hangup = false, quit = false;
	for (ssize_t i = 0; i < count; i++) {
		hangup = hangup || signals[i] == SIGHUP;
		quit = quit || signals[i] == SIGQUIT;
	}
	if (hangup) {
		P_NOTICE("Received SIGHUP: reopening the log files of the watchdog and the core");
		string body;
		if (ApiServerUtils::reopenLogFile(body) != 200) {
			P_WARN("Cannot reopen the watchdog's log file: " << body);
		}
	}
	if (quit) {
		P_NOTICE("Received SIGQUIT: passing it on to the core, which logs its state");
	}
	for (const AgentWatcherPtr &watcher : lc.watchers) {
		if (hangup) {
			watcher->sendSignal(SIGHUP);
		}
		if (quit) {
			watcher->sendSignal(SIGQUIT);
		}
	}
}

bool logWatcherError(LifeCycle &lc) {
	for (const AgentWatcherPtr &watcher : lc.watchers) {
		string message = watcher->getErrorMessage();
		if (message.empty()) {
			continue;
		}
		string backtrace = watcher->getErrorBacktrace();
		P_ERROR("Error in " << watcher->name() << " watcher:\n  " << message << "\n"
			<< (backtrace.empty() ? string() : backtrace + "\n"));
		return true;
	}
	return false;
}

// The clean-up process: waits until every agent has closed its channel (or
// the limit passed), then kills their process groups.
void waitForAgentsToExit(LifeCycle &lc) {
	int maxFd = -1;
	for (const AgentWatcherPtr &watcher : lc.watchers) {
		maxFd = std::max(maxFd, (int) watcher->getFeedbackFd());
	}
	P_DEBUG("Waiting until all agent processes have exited...");
	unsigned long long begin = monotonicMsec();
	int result = 0;
	bool timedOut = false;
	// With one watcher, a select() that times out gives 0 and the loop goes on; once the agent's
	// channel is readable it gives 1 and the loop ends. The limit is checked between rounds, so it
	// can be overrun by about one round.
	while (result != -1 && result < (int) lc.watchers.size()) {
		if (monotonicMsec() - begin >= lc.wo->timing.cleanupLimitMsec) {
			timedOut = true;
			break;
		}
		fd_set fds;
		FD_ZERO(&fds);
		for (const AgentWatcherPtr &watcher : lc.watchers) {
			int fd = watcher->getFeedbackFd();
			if (fd != -1) {
				FD_SET(fd, &fds);
			}
		}
		struct timeval timeout = { 0, 10000 };
		result = select(maxFd + 1, &fds, nullptr, nullptr, &timeout);
		if (result > 0 && result < (int) lc.watchers.size()) {
			// Channels that are already closed make select() return at once, so without this pause
			// the loop would spin while waiting for the others.
			usleep(10000);
		}
	}
	if (result == -1 || timedOut) {
		P_WARN("Some Halvern Corvane(R) agent processes did not exit in time, forcefully"
			" shutting down all.");
	} else {
		P_DEBUG("All Halvern Corvane(R) agent processes have exited. Forcing all"
			" subprocesses to shut down.");
	}
}

// Overwrites the process's argument strings in place, so argv must not be used afterwards. The
// title has 32 characters: an area of 100 bytes takes all of it, one of 20 bytes only the first 19
// and a final zero.
void setCleanupTitle(LifeCycle &lc) {
	static const char TITLE[] = "CorvaneWatchdog (cleaning up...)";
	if (lc.argArea == nullptr || lc.argAreaSize == 0) {
		return;
	}
	memset(lc.argArea, 0, lc.argAreaSize);
	// The last byte stays the end of the string.
	memcpy(lc.argArea, TITLE, std::min(sizeof(TITLE) - 1, lc.argAreaSize - 1));
}

// Runs in the forked child and never returns. It ends with _exit() so that exit handlers and
// buffered output inherited from the parent are not run or written a second time.
void runCleanupProcess(LifeCycle &lc) {
	try {
		setCleanupTitle(lc);
		P_DEBUG("Sending SIGTERM to all agent processes");
		for (const AgentWatcherPtr &watcher : lc.watchers) {
			watcher->signalShutdown();
		}
		waitForAgentsToExit(lc);
		P_DEBUG("Sending SIGKILL to all agent processes");
		for (const AgentWatcherPtr &watcher : lc.watchers) {
			watcher->forceShutdown();
		}
		cleanup(lc);
		_exit(0);
	} catch (const std::exception &e) {
		P_CRIT("An exception occurred during cleaning up: " << e.what());
	} catch (...) {
		P_CRIT("An unknown exception occurred during cleaning up");
	}
	_exit(1);
}

} // namespace


// Counts the bytes of the argument strings as far as they lie directly behind one another,
// terminators included: "./wd" and "-c" give 5 + 3 = 8. It stops at the first gap, so
// setCleanupTitle never writes outside the strings.
size_t
measureArgArea(int argc, char *argv[]) {
	if (argc < 1 || argv[0] == nullptr) {
		return 0;
	}
	size_t size = strlen(argv[0]) + 1;
	for (int i = 1; i < argc && argv[i] == argv[0] + size; i++) {
		size += strlen(argv[i]) + 1;
	}
	return size;
}

void
reportStartupError(const std::exception &e) {
	if (Agent::Fundamentals::feedbackFdAvailable()) {
		try {
			writeArrayMessage(FEEDBACK_FD, "Watchdog startup error", e.what(),
				(const char *) nullptr);
		} catch (const std::exception &) {
			// The starter is gone; nobody is left to tell.
		}
		return;
	}
	logError(e);
}

void
logError(const std::exception &e) {
	const qel::tracable_exception *traced = dynamic_cast<const qel::tracable_exception *>(&e);
	// An error that passed no trace point has no backtrace to show.
	if (traced != nullptr && traced->backtrace() != qel::format_backtrace({})) {
		P_CRIT("ERROR: " << e.what() << "\n" << traced->backtrace() << "\n");
	} else {
		P_CRIT("ERROR: " << e.what());
	}
	tellStarter(string("ERROR: ") + e.what());
}

void
installOperatorSignalHandlers() {
	setSignalHandlers({ SIGHUP, SIGQUIT }, operatorSignalHandler);
}

// Starts the agents one after the other; the first failure ends the whole process through
// failStart, including agents that are already running.
void
startAgents(LifeCycle &lc) {
	for (const AgentWatcherPtr &watcher : lc.watchers) {
		P_DEBUG("Starting agent: " << watcher->name());
		try {
			watcher->start();
		} catch (const std::exception &e) {
			failStart(lc, e);
		}
	}
}

void
beginWatchingAgents(LifeCycle &lc) {
	for (const AgentWatcherPtr &watcher : lc.watchers) {
		try {
			watcher->beginWatching();
		} catch (const std::exception &e) {
			failStart(lc, e);
		}
	}
}

void
reportStartupResult(LifeCycle &lc) {
	Json::Value report(Json::objectValue);
	report["instance_dir"] = lc.wo->instanceDir->getPath();
	for (const AgentWatcherPtr &watcher : lc.watchers) {
		watcher->reportAgentStartupResult(report);
	}
	string text = report.toStyledString();
	if (Agent::Fundamentals::feedbackFdAvailable()) {
		writeArrayMessage(FEEDBACK_FD, "Agents information", (const char *) nullptr);
		writeScalarMessage(FEEDBACK_FD, text);
	}
	if (lc.wo->startupReportFile != -1) {
		writeExact(lc.wo->startupReportFile, text.data(), (unsigned int) text.size());
		int fd = lc.wo->startupReportFile;
		// Cleared before closing, so that an exception from the close cannot lead to a second
		// close of the same number.
		lc.wo->startupReportFile = -1;
		safelyClose(fd);
		P_LOG_FILE_DESCRIPTOR_CLOSE(fd);
	}
}

// The directory is finalized before it is published, so whoever follows the current instance finds
// a complete one. The registry lock is held until this method returns.
void
finalizeInstanceDir(LifeCycle &lc) {
	lockInstanceDir(*lc.wo);
	lc.wo->instanceDir->finalizeCreation();
	RegistryLock registryLock(extractDirName(lc.wo->instanceDir->getPath()));
	publishCurrentInstance(lc.wo->instanceDir->getPath());
}

// Returns true for an exit event or the byte 'c' from the starter. A watcher error, a failed
// select(), another byte or end-of-file on the feedback channel gives false.
bool
waitForStarterProcessOrWatchers(LifeCycle &lc) {
	startApiServerLoop(*lc.wo);
	setTerminationHandlers(terminationHandler);
	// Serving, and a TERM from now on ends the watchdog gracefully.
	reportReadyToStarter();
	bool feedback = Agent::Fundamentals::feedbackFdAvailable();
	fd_set fds;
	int result;
	bool signalsOnly;
	do {
		FD_ZERO(&fds);
		if (feedback) {
			FD_SET(FEEDBACK_FD, &fds);
		}
		FD_SET(lc.wo->errorEvent.fd(), &fds);
		FD_SET(lc.wo->exitEvent.fd(), &fds);
		FD_SET(lc.wo->operatorSignalEvent.fd(), &fds);
		int maxFd = std::max({ lc.wo->errorEvent.fd(), lc.wo->exitEvent.fd(),
			lc.wo->operatorSignalEvent.fd(), FEEDBACK_FD });
		result = select(maxFd + 1, &fds, nullptr, nullptr, nullptr);
		signalsOnly = result > 0 && FD_ISSET(lc.wo->operatorSignalEvent.fd(), &fds);
		// `fds` is valid only when result > 0. If the operator event was the only one ready the
		// loop waits again; if others were ready too, the signals are handled first and the loop
		// then ends.
		if (signalsOnly) {
			handleOperatorSignals(lc);
			signalsOnly = result == 1;
		}
	} while ((result == -1 && errno == EINTR) || signalsOnly);
	if (result == -1) {
		int e = errno;
		P_ERROR("select() failed: " << strerror(e));
		return false;
	}
	// From here a second SIGINT or SIGTERM ends the process at once.
	setTerminationHandlers(SIG_DFL);
	P_DEBUG("Stopping API server");
	stopApiServerLoop(*lc.wo);

	// A watcher error wins when an exit request is ready at the same time.
	if (FD_ISSET(lc.wo->errorEvent.fd(), &fds)) {
		logWatcherError(lc);
		return false;
	} else if (FD_ISSET(lc.wo->exitEvent.fd(), &fds)) {
		return true;
	} else {
		char byte = 0;
		ssize_t size;
		do {
			size = read(FEEDBACK_FD, &byte, 1);
		} while (size == -1 && errno == EINTR);
		return size == 1 && byte == 'c';
	}
}

// Waits a fixed pause between the two signals and does not check whether the agents have already
// exited.
void
forceAllAgentsShutdown(LifeCycle &lc) {
	P_DEBUG("Sending SIGTERM to all agent processes");
	for (const AgentWatcherPtr &watcher : lc.watchers) {
		watcher->signalShutdown();
	}
	usleep((useconds_t) lc.wo->timing.forcedShutdownPauseUsec);
	P_DEBUG("Sending SIGKILL to all agent processes");
	for (const AgentWatcherPtr &watcher : lc.watchers) {
		watcher->forceShutdown();
	}
}

// The pids are read before the fork, so the child has them in its own copy of `lc`. The flags are
// set only after the fork: the child still sees them unset and does the work, while a later
// cleanup() in the parent skips it. detach() likewise leaves the directory to the child.
void
cleanupAgentsInBackground(LifeCycle &lc) {
	qel::this_thread::disable_interruption di;
	qel::this_thread::disable_syscall_interruption dsi;
	if (!lc.wo->cleanupPidsKilled && !lc.cleanupPidsPreRead) {
		lc.preReadCleanupPids = readCleanupPids(lc.wo->cleanupPidfiles, lc.startUid);
		lc.cleanupPidsPreRead = true;
	}
	pid_t pid = fork();
	if (pid == -1) {
		int e = errno;
		throw SystemException("fork() failed", e);
	} else if (pid == 0) {
		runCleanupProcess(lc);
	}
	if (lc.wo->instanceDir != nullptr) {
		lc.wo->instanceDir->detach();
	}
	// The clean-up process signals the pids and removes the pid file.
	lc.wo->cleanupPidsKilled = true;
	lc.wo->pidFileDeleted = true;
}

// Withdraws the instance from the registry before destroying it, so that the registry does not
// point to a half-removed directory. Repeated calls are harmless: the directory pointer is reset
// and the last two steps check their flags.
void
cleanup(LifeCycle &lc) {
	if (lc.wo->instanceDir != nullptr && lc.wo->instanceDir->isOwner()) {
		{
			RegistryLock registryLock(extractDirName(lc.wo->instanceDir->getPath()));
			withdrawCurrentInstance(lc.wo->instanceDir->getPath());
		}
		lc.wo->instanceDir->destroy();
	}
	lc.wo->instanceDir.reset();
	killCleanupPidsOnce(lc);
	deletePidFile(lc);
}

} // namespace Watchdog
