#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/thread/locks.hpp>

#include <Exceptions.h>
#include <IOTools/MessageIO.h>
#include <LoggingKit/Logging.h>
#include <ProcessManagement/ProcessGroups.h>
#include <SystemTools/ProcessStatus.h>
#include <SystemTools/SystemTime.h>
#include <ProcessManagement/Utils.h>
#include <Utils.h>
#include <Utils/ScopeGuard.h>
#include "Watchdog/AgentWatcher.h"

using namespace std;

namespace Watchdog {

namespace {

typedef boost::lock_guard<boost::mutex> LockGuard;

unsigned long long monotonicMsec() {
	return SystemTime::getMonotonicUsec() / 1000;
}

// A zombie still answers kill(pid, 0) but has ended.
bool isZombie(pid_t pid) {
	char state;
	pid_t sid;
	return readProcessStateAndSession(pid, state, sid) && state == 'Z';
}

void writeChildMessage(int fd, const char *first, const string &second, const string *third) {
	if (third == nullptr) {
		writeArrayMessage(fd, first, second.c_str(), (const char *) nullptr);
	} else {
		writeArrayMessage(fd, first, second.c_str(), third->c_str(), (const char *) nullptr);
	}
}

} // namespace


AgentWatcher::AgentWatcher(const WorkingObjectsPtr &_workingObjects)
	: workingObjects(_workingObjects),
	  pid(0),
	  startupExitWaitMsec(DEFAULT_STARTUP_EXIT_WAIT_MSEC)
	{ }

AgentWatcher::~AgentWatcher() { }

void
AgentWatcher::execProgram() const {
	string exe = getExeFilename();
	execl(exe.c_str(), exe.c_str(), "3", (char *) nullptr);
}


/***** Starting *****/

pid_t
AgentWatcher::start() {
	qel::this_thread::disable_interruption di;
	qel::this_thread::disable_syscall_interruption dsi;
	string exeFilename = getExeFilename();
	FileDescriptorPair fds = createUnixSocketPair(__FILE__, __LINE__);

	pid_t child = fork();
	if (child == -1) {
		int e = errno;
		throw SystemException("Cannot fork a new process", e);
	} else if (child == 0) {
		runChild(fds[1], exeFilename);
	}

	FileDescriptor feedback = fds[0];
	fds[1].close(false);
	// Every failure below leaves no child behind.
	bool reaped = false;
	ScopeGuard guard([child, &reaped]() {
		if (!reaped) {
			killProcessGroupAndWait(child);
		}
	});

	vector<string> reply;
	bool gotReply;
	{
		qel::this_thread::restore_interruption ri(di);
		qel::this_thread::restore_syscall_interruption rsi(dsi);
		sendStartupArgumentsOrThrow(child, feedback);
		gotReply = readStartupReply(feedback, reply);
	}
	if (!gotReply) {
		reaped = true;
		throwStartupDeath(child);
	}
	judgeStartupReply(child, feedback, reply, exeFilename);

	LockGuard l(mutex);
	feedbackFd = feedback;
	pid = child;
	guard.clear();
	return child;
}

// In the child after fork: never returns.
void
AgentWatcher::runChild(int channel, const string &exeFilename) {
	if (channel == 3) {
		fcntl(3, F_SETFD, 0);
	} else if (dup2(channel, 3) == -1) {
		int e = errno;
		try {
			string code = to_string(e);
			writeChildMessage(channel, "system error before exec", "dup2() failed", &code);
		} catch (...) {
			fprintf(stderr, "CorvaneWatchdog: dup2() failed: %s (%d)\n", strerror(e), e);
			fflush(stderr);
		}
		_exit(1);
	}
	resetSignalHandlersAndMask();
	closeAllFileDescriptors(3);
	// A session of its own (and so a process group of its own): the
	// application processes lead groups of their own, but stay in this
	// session, by which whatever the agent leaves behind is found.
	setsid();

	try {
		execProgram();
	} catch (...) {
		fprintf(stderr, "CorvaneWatchdog: execProgram() threw an exception\n");
		fflush(stderr);
		_exit(1);
	}
	int e = errno;
	try {
		writeChildMessage(3, "exec error", to_string(e), nullptr);
	} catch (...) {
		fprintf(stderr, "CorvaneWatchdog: could not execute %s: %s (%d)\n",
			exeFilename.c_str(), strerror(e), e);
		fflush(stderr);
	}
	_exit(1);
}

void
AgentWatcher::sendStartupArgumentsOrThrow(pid_t child, FileDescriptor &fd) {
	try {
		sendStartupArguments(child, fd);
	} catch (const SystemException &e) {
		// An agent that went away early is judged by its reply or its exit.
		if (e.code() != EPIPE && e.code() != ECONNRESET) {
			throw SystemException("Unable to start the " + name()
				+ ": an error occurred while sending startup arguments", e.code());
		}
	}
}

bool
AgentWatcher::readStartupReply(FileDescriptor &fd, vector<string> &reply) {
	try {
		return readArrayMessage(fd, reply);
	} catch (const SystemException &e) {
		if (e.code() == ECONNRESET) {
			return false;
		}
		throw SystemException("Unable to start the " + name()
			+ ": unable to read its startup information", e.code());
	}
}

// The agent closed its channel without a reply: judge it by its exit.
void
AgentWatcher::throwStartupDeath(pid_t child) {
	qel::this_thread::disable_interruption di;
	qel::this_thread::disable_syscall_interruption dsi;
	int status = 0;
	pid_t result = timedWaitPid(child, &status, startupExitWaitMsec);
	string prefix = "Unable to start the " + name() + ": ";
	if (result == 0) {
		killProcessGroupAndWait(child);
		throw RuntimeException(prefix
			+ "it froze and reported an unknown error during its startup");
	} else if (result == -1) {
		throw RuntimeException(prefix
			+ "it seems to have crashed during startup for an unknown reason");
	} else if (!WIFSIGNALED(status)) {
		throw RuntimeException(prefix
			+ "it seems to have crashed during startup for an unknown reason, with exit code "
			+ to_string(WEXITSTATUS(status)));
	} else {
		throw RuntimeException(prefix + "it seems to have been killed with signal "
			+ getSignalName(WTERMSIG(status)) + " during startup");
	}
}

void
AgentWatcher::judgeStartupReply(pid_t child, FileDescriptor &fd, const vector<string> &reply,
	const string &exeFilename)
{
	// A reply shorter than its kind needs is refused without reading past
	// its end.
	if (reply.empty()) {
		throw RuntimeException("The " + name() + " sent an empty startup info message");
	}
	const string &kind = reply[0];
	if (kind == "system error before exec" || kind == "exec error") {
		size_t needed = (kind == "exec error") ? 2 : 3;
		if (reply.size() < needed) {
			throw RuntimeException("The " + name()
				+ " sent an incomplete startup info message '" + kind + "'");
		}
	}
	if (kind == "system error before exec") {
		throw SystemException("Unable to start the " + name() + ": " + reply[1],
			atoi(reply[2].c_str()));
	} else if (kind == "exec error") {
		int e = atoi(reply[1].c_str());
		if (e == ENOENT) {
			throw RuntimeException("Unable to start the " + name()
				+ " because its executable (" + exeFilename + ") doesn't exist. This probably"
				" means that your Halvern Corvane(R) installation is broken or incomplete."
				" Please reinstall Halvern Corvane(R)");
		}
		throw SystemException("Unable to start the " + name() + " because exec(\""
			+ exeFilename + "\") failed", e);
	} else if (!processStartupInfo(child, fd, reply)) {
		throw RuntimeException("The " + name() + " sent an unknown startup info message '"
			+ kind + "'");
	}
}


/***** Watching *****/

void
AgentWatcher::beginWatching() {
	LockGuard l(mutex);
	if (pid == 0) {
		throw RuntimeException("start() hasn't been called yet");
	}
	if (thread != nullptr) {
		throw RuntimeException("Already started watching.");
	}
	AgentWatcherPtr self = shared_from_this();
	thread.reset(new qel::thread([self]() { threadMain(self); }, name(),
		THREAD_STACK_SIZE));
}

void
AgentWatcher::stopWatching(vector<AgentWatcherPtr> &watchers) {
	vector<qel::thread *> threads;
	for (const AgentWatcherPtr &watcher : watchers) {
		LockGuard l(watcher->mutex);
		if (watcher->thread != nullptr) {
			threads.push_back(watcher->thread.get());
		}
	}
	qel::thread::interrupt_and_join_multiple(threads.data(), (unsigned int) threads.size(), true);
	for (const AgentWatcherPtr &watcher : watchers) {
		LockGuard l(watcher->mutex);
		watcher->thread.reset();
	}
}

void
AgentWatcher::threadMain(AgentWatcherPtr self) {
	try {
		while (self->watchOnce()) { }
		return;
	} catch (const qel::thread_interrupted &) {
		return;
	} catch (const qel::tracable_exception &e) {
		self->storeError(e.what(), e.backtrace());
	} catch (const std::exception &e) {
		self->storeError(e.what(), string());
	} catch (...) {
		self->storeError("Unknown error", string());
	}
	self->workingObjects->errorEvent.notify();
}

void
AgentWatcher::storeError(const string &message, const string &backtrace) {
	LockGuard l(mutex);
	errorMessage = message;
	errorBacktrace = backtrace;
}

// One life of the agent: (re)start it when needed, wait for its end and
// judge it. False when the watching is over.
bool
AgentWatcher::watchOnce() {
	pid_t current;
	{
		LockGuard l(mutex);
		current = pid;
	}
	if (current == 0) {
		current = start();
	}

	int status = 0;
	pid_t result = qel::syscalls::waitpid(current, &status, 0);
	int waitErrno = errno;
	if (result == -1 && waitErrno == ECHILD) {
		P_WARN("waitpid() on " << name() << " (pid=" << current
			<< ") returned -1 with errno = ECHILD, falling back to kill polling");
		waitpidUsingKillPolling(current);
	}
	{
		LockGuard l(mutex);
		pid = 0;
	}

	qel::this_thread::disable_interruption di;
	qel::this_thread::disable_syscall_interruption dsi;
	bool restart = judgeOutcome(current, result, status, waitErrno);
	killLeftBehind(current);
	cleanUpAfter(current);
	if (!restart) {
		return false;
	}
	const char *sleepTime = getenv("CORVANE_AGENT_RESTART_SLEEP");
	if (sleepTime != nullptr) {
		sleep((unsigned int) atoi(sleepTime));
	}
	return true;
}

// What the ended agent started in its process group or session (a crashed
// core's application processes) has nobody to manage it and would run on
// forever, holding its sockets: it goes with its agent, at once. The agent
// is reaped already, so its id may name someone else's group by now: the
// process-group ender signals it only while no live process holds the id.
void
AgentWatcher::killLeftBehind(pid_t agentPid) {
	if (endProcessGroup(agentPid, 0)) {
		P_DEBUG("Killed the processes left behind by " << name() << " (pid="
			<< agentPid << ") in its process group");
	}
	endSession(agentPid, 0);
}

void
AgentWatcher::cleanUpAfter(pid_t agentPid) {
	(void) agentPid;
}

// Logs how the agent ended; false when it is not to be restarted. An exit
// with status 0 ends the watchdog too (gracefully): it must not run on
// without its agent. An outcome that waitpid could not tell (ECHILD
// included) counts as a crash.
bool
AgentWatcher::judgeOutcome(pid_t pid, pid_t result, int status, int waitErrno) {
	string who = name() + " (pid=" + to_string(pid) + ")";
	if (result == -1) {
		P_WARN(who << " crashed or killed for an unknown reason (errno = "
			<< strerror(waitErrno) << "), restarting it...");
	} else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
		P_WARN(who << " exited with status 0; shutting down the watchdog");
		workingObjects->exitEvent.notify();
		return false;
	} else if (WIFEXITED(status)) {
		P_WARN(who << " crashed with exit status " << WEXITSTATUS(status)
			<< ", restarting it...");
	} else {
		P_WARN(who << " crashed with signal " << getSignalName(WTERMSIG(status))
			<< ", restarting it...");
	}
	return true;
}


/***** Ending *****/

bool
AgentWatcher::signalShutdown() {
	LockGuard l(mutex);
	if (pid == 0) {
		return false;
	}
	qel::this_thread::disable_interruption di;
	qel::this_thread::disable_syscall_interruption dsi;
	killAndDontWait(pid);
	return true;
}

bool
AgentWatcher::sendSignal(int signo) {
	LockGuard l(mutex);
	if (pid == 0) {
		return false;
	}
	qel::this_thread::disable_interruption di;
	qel::this_thread::disable_syscall_interruption dsi;
	qel::syscalls::kill(pid, signo);
	return true;
}

bool
AgentWatcher::forceShutdown() {
	LockGuard l(mutex);
	if (pid == 0) {
		return false;
	}
	killProcessGroupAndWait(pid);
	// The watcher thread is stopped by now, so nobody else removes what
	// the agent left on disk: an agent that ended without its own clean-up
	// (killed here, or gone by a forced path) would leave it for good.
	cleanUpAfter(pid);
	pid = 0;
	return true;
}

string
AgentWatcher::getErrorMessage() const {
	LockGuard l(mutex);
	return errorMessage;
}

string
AgentWatcher::getErrorBacktrace() const {
	LockGuard l(mutex);
	return errorBacktrace;
}

FileDescriptor
AgentWatcher::getFeedbackFd() const {
	LockGuard l(mutex);
	return feedbackFd;
}

pid_t
AgentWatcher::getPid() const {
	LockGuard l(mutex);
	return pid;
}

void
AgentWatcher::killAndDontWait(pid_t pid) {
	qel::this_thread::disable_interruption di;
	qel::this_thread::disable_syscall_interruption dsi;
	qel::syscalls::kill(pid, SIGTERM);
}

// SIGKILL to `pid`'s group, or else to `pid` alone, tried three times: true
// once sent, or when the process is gone already.
static bool
sendKill(pid_t pid) {
	for (unsigned int i = 0; i < 3; i++) {
		if (qel::syscalls::killpg(pid, SIGKILL) == 0 || qel::syscalls::kill(pid, SIGKILL) == 0
		 || errno == ESRCH)
		{
			return true;
		}
	}
	return false;
}

void
AgentWatcher::killProcessGroupAndWait(pid_t pid) {
	qel::this_thread::disable_interruption di;
	qel::this_thread::disable_syscall_interruption dsi;
	if (sendKill(pid)) {
		int status;
		if (qel::syscalls::waitpid(pid, &status, 0) == -1 && errno == ECHILD) {
			// Not our child (the clean-up process): wait until it is gone.
			waitpidUsingKillPolling(pid);
		}
	} else {
		// Waiting for a process that lives on would never end.
		int e = errno;
		P_ERROR("Cannot kill process " << pid << " and its group: " << strerror(e)
			<< " (errno=" << e << ")");
	}
	// The groups of the agent's applications, in its session.
	endSession(pid, APP_PROCESS_GROUP_GRACE_USEC);
}

pid_t
AgentWatcher::timedWaitPid(pid_t pid, int *status, unsigned long long timeoutMsec) {
	unsigned long long begin = monotonicMsec();
	while (true) {
		pid_t result = waitpid(pid, status, WNOHANG);
		if (result != 0) {
			return result;
		}
		if (monotonicMsec() - begin >= timeoutMsec) {
			return 0;
		}
		usleep(10000);
	}
}

void
AgentWatcher::waitpidUsingKillPolling(pid_t pid) {
	while (kill(pid, 0) == 0 && !isZombie(pid)) {
		usleep(20000);
	}
}

} // namespace Watchdog
