/*
 * A background thread alternates between sleeping and running the tree-touch command in a child
 * process, from construction until the destructor interrupts it. The constructor starts
 * threadMain(), which hands each round to touchUntilItRuns(), and that one leaves its loop once
 * the command could be run. Between fork and exec the child goes through afterFork(), whose
 * helpers build their messages in stack buffers, because allocating memory there could deadlock.
 */
#include "Watchdog/InstanceDirToucher.h"

#include <cerrno>
#include <ctime>
#include <sys/resource.h>
#include <unistd.h>
#include <boost/bind/bind.hpp>

#include <Constants.h>
#include <Exceptions.h>
#include <FileTools/TreeTouch.h>
#include <LoggingKit/Logging.h>
#include <ProcessManagement/Spawn.h>
#include <Utils.h>
#include <Utils/AsyncSignalSafeUtils.h>
#include "Shared/Fundamentals/Initialization.h"

using namespace std;
namespace ASSU = AsyncSignalSafeUtils;

namespace {

const char THREAD_NAME[] = "Server instance dir toucher";
const int LOWEST_PRIORITY = 20;
const size_t MESSAGE_BUFFER_SIZE = 1024;
const char UNKNOWN_ERROR[] = "Unknown error";

// Interruptible.
void
sleepUsec(unsigned long long usec) {
	// The split keeps tv_nsec below one second, as nanosleep() demands: 1500000 becomes 1 s and
	// 500000000 ns.
	struct timespec req;
	req.tv_sec = usec / 1000000;
	req.tv_nsec = (usec % 1000000) * 1000;
	qel::syscalls::nanosleep(&req, nullptr);
}

char *
appendErrorText(char *pos, const char *end, int e) {
	pos = ASSU::appendData(pos, end, ASSU::limitedStrerror(e, UNKNOWN_ERROR));
	pos = ASSU::appendData(pos, end, " (errno=");
	pos = ASSU::appendInteger<int, 10>(pos, end, e);
	return ASSU::appendData(pos, end, ")");
}

void
lowerOwnPriority() {
	char buf[MESSAGE_BUFFER_SIZE];
	const char *end = buf + sizeof(buf);
	// -1 is also a valid nice value, so only errno, cleared beforehand, tells a failure from it.
	errno = 0;
	int priority = getpriority(PRIO_PROCESS, 0);
	if (priority == -1 && errno != 0) {
		int e = errno;
		char *pos = ASSU::appendData(buf, end, "getpriority() failed: ");
		pos = appendErrorText(pos, end, e);
		ASSU::printError(buf, pos - buf);
		return;
	}
	priority++;
	if (priority > LOWEST_PRIORITY) {
		priority = LOWEST_PRIORITY;
	}
	setpriority(PRIO_PROCESS, 0, priority);
}

void
changeDirOrExit(const char *dir) {
	if (chdir(dir) == 0) {
		return;
	}
	int e = errno;
	char buf[MESSAGE_BUFFER_SIZE];
	const char *end = buf + sizeof(buf);
	char *pos = ASSU::appendData(buf, end, "chdir(\"");
	pos = ASSU::appendData(pos, end, dir);
	pos = ASSU::appendData(pos, end, "\") failed: ");
	pos = appendErrorText(pos, end, e);
	ASSU::printError(buf, pos - buf);
	// _exit() skips the exit handlers and stdio buffers inherited from the parent. Returning
	// instead would let the command walk the wrong directory.
	_exit(1);
}

void
restoreOomScore(const char *score) {
	bool isLegacy = false;
	int e = Agent::Fundamentals::tryRestoreOomScore(score, isLegacy);
	if (e == 0) {
		return;
	}
	char buf[MESSAGE_BUFFER_SIZE];
	const char *end = buf + sizeof(buf);
	char *pos = ASSU::appendData(buf, end, "Unable to set OOM score to ");
	pos = ASSU::appendData(pos, end, score);
	pos = ASSU::appendData(pos, end, " (legacy: ");
	pos = ASSU::appendData(pos, end, isLegacy ? "true" : "false");
	pos = ASSU::appendData(pos, end, ") due to error: ");
	pos = appendErrorText(pos, end, e);
	pos = ASSU::appendData(pos, end,
		". Process will remain at inherited OOM score.");
	ASSU::printError(buf, pos - buf);
}

} // namespace


InstanceDirToucher::InstanceDirToucher(const string &_instanceDir, const string &_oomScore,
	const Timing &_timing)
	: instanceDir(_instanceDir),
	  oomScore(_oomScore),
	  timing(_timing)
{
	// Started in the body, when the members that threadMain() reads are already set.
	thread.reset(new qel::thread(boost::bind(&InstanceDirToucher::threadMain, this),
		THREAD_NAME, THREAD_STACK_SIZE));
}

InstanceDirToucher::~InstanceDirToucher() {
	// Joining here, before the members are destroyed, keeps the thread from reading freed strings.
	thread->interrupt_and_join(true);
}

void
InstanceDirToucher::afterFork(const char *dir, const char *score) {
	lowerOwnPriority();
	changeDirOrExit(dir);
	restoreOomScore(score);
	useTreeTouchEnvironment();
}

void
InstanceDirToucher::threadMain() {
	// The loop has no exit of its own: only an exception from the sleep, or one that
	// touchUntilItRuns() does not catch, ends it and with it the thread.
	runAndPrintExceptions([this]() {
		while (true) {
			sleepUsec(timing.intervalUsec);
			touchUntilItRuns();
		}
	}, false);
}

void
InstanceDirToucher::touchUntilItRuns() {
	// Taken before the fork: the child only reads them.
	const char *dir = instanceDir.c_str();
	const char *score = oomScore.c_str();
	while (true) {
		try {
			SubprocessInfo info;
			runCommand(const_cast<const char **>(TREE_TOUCH_COMMAND), info, true, true,
				boost::bind(&InstanceDirToucher::afterFork, dir, score));
			return;
		} catch (const SystemException &e) {
			P_WARN("Could not touch the " CORVANE_PRODUCT_NAME " instance directory ("
				<< e.what() << "). Retrying in 2 minutes...");
			// With the defaults a failed try costs 120 s, instead of the 3600 s that threadMain()
			// waits after a walk that ran.
			sleepUsec(timing.retryUsec);
		}
	}
}
