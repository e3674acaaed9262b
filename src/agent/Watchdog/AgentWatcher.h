// The supervisor of one agent process of the watchdog.
//
// start() runs the agent as a child with descriptor 3 connected to the
// watchdog through a Unix socket pair (the agent's feedback channel), sends
// it its start-up data and judges its first reply. beginWatching() then
// watches it from a thread of its own (named after the agent): an agent that
// dies is logged and started again the same way. An agent that exits with
// status 0 is not restarted; its watcher wakes the watchdog's `exitEvent`,
// since the watchdog must not run on without it. A failed restart stores
// its error and wakes `errorEvent`.
//
// Subclasses say which program to run and how to talk to it. Always owned
// through a shared pointer; the watcher thread holds one while it runs. One
// mutex guards the fields; the first start() runs on the main thread,
// restarts on the watcher thread.
#ifndef _CORVANE_WATCHDOG_AGENT_WATCHER_H_
#define _CORVANE_WATCHDOG_AGENT_WATCHER_H_

#include <memory>
#include <string>
#include <vector>
#include <sys/types.h>
#include <boost/thread/mutex.hpp>
#include <json/json.h>

#include <FileDescriptor.h>
#include <qel/thread.h>
#include "Watchdog/WorkingObjects.h"

namespace Watchdog {

class AgentWatcher;
typedef std::shared_ptr<AgentWatcher> AgentWatcherPtr;

class AgentWatcher: public std::enable_shared_from_this<AgentWatcher> {
public:
	static constexpr unsigned int THREAD_STACK_SIZE = 262144;
	// How long an agent that closed its channel during start-up may take
	// to exit before it counts as frozen.
	static constexpr unsigned long long DEFAULT_STARTUP_EXIT_WAIT_MSEC = 5000;

	explicit AgentWatcher(const WorkingObjectsPtr &workingObjects);
	virtual ~AgentWatcher();
	AgentWatcher(const AgentWatcher &) = delete;
	AgentWatcher &operator=(const AgentWatcher &) = delete;

	// The agent's display name, in every message and as the thread's name.
	virtual std::string name() const = 0;
	// Adds the agent's members to the start-up report.
	virtual void reportAgentStartupResult(Json::Value &report) = 0;

	// Starts the agent and returns its pid once it replied successfully.
	// Throws on every failure; the child's process group is then killed
	// and the child reaped.
	pid_t start();
	// Starts the watcher thread. Throws RuntimeException when start() has
	// not run or the thread exists.
	void beginWatching();
	// Interrupts and joins the threads of all `watchers` at once.
	static void stopWatching(std::vector<AgentWatcherPtr> &watchers);
	// SIGTERM to the agent, without waiting. False when there is none.
	bool signalShutdown();
	// `signo` to the agent. False when there is none.
	bool sendSignal(int signo);
	// SIGKILL to the agent's process group, then waits for it and removes
	// what it left on disk (cleanUpAfter). False when there is none.
	bool forceShutdown();

	std::string getErrorMessage() const;
	std::string getErrorBacktrace() const;
	FileDescriptor getFeedbackFd() const;
	pid_t getPid() const;

	// Test seam: the wait for an agent that closed its channel during
	// start-up.
	void setStartupExitWaitMsec(unsigned long long msec) { startupExitWaitMsec = msec; }

	static void killAndDontWait(pid_t pid);
	// SIGKILL to the group `pid` (to `pid` alone when that fails), then waits
	// for it: by waitpid, or by kill polling when it is not our child.
	static void killProcessGroupAndWait(pid_t pid);
	// Polls a non-blocking waitpid every 10 ms; 0 on time-out.
	static pid_t timedWaitPid(pid_t pid, int *status, unsigned long long timeoutMsec);
	// Probes `pid` every 20 ms until it is gone; a zombie counts as gone.
	static void waitpidUsingKillPolling(pid_t pid);

protected:
	WorkingObjectsPtr workingObjects;

	virtual std::string getExeFilename() const = 0;
	// Replaces the process image; returns only when exec failed (errno set).
	virtual void execProgram() const;
	virtual void sendStartupArguments(pid_t pid, FileDescriptor &fd) = 0;
	virtual bool processStartupInfo(pid_t pid, FileDescriptor &fd,
		const std::vector<std::string> &args) = 0;
	// Removes what the ended agent `agentPid` left on disk, after its
	// process group was killed: before it is started again, and when the
	// watchdog ends it for good. Does nothing by default; never throws.
	virtual void cleanUpAfter(pid_t agentPid);

private:
	mutable boost::mutex mutex;
	std::unique_ptr<qel::thread> thread;
	pid_t pid;
	std::string errorMessage;
	std::string errorBacktrace;
	FileDescriptor feedbackFd;
	unsigned long long startupExitWaitMsec;

	void runChild(int channel, const std::string &exeFilename);
	void sendStartupArgumentsOrThrow(pid_t child, FileDescriptor &fd);
	bool readStartupReply(FileDescriptor &fd, std::vector<std::string> &reply);
	void throwStartupDeath(pid_t child);
	void judgeStartupReply(pid_t child, FileDescriptor &fd,
		const std::vector<std::string> &reply, const std::string &exeFilename);

	static void threadMain(AgentWatcherPtr self);
	bool watchOnce();
	bool judgeOutcome(pid_t pid, pid_t result, int status, int waitErrno);
	void killLeftBehind(pid_t agentPid);
	void storeError(const std::string &message, const std::string &backtrace);
};

} // namespace Watchdog

#endif /* _CORVANE_WATCHDOG_AGENT_WATCHER_H_ */
