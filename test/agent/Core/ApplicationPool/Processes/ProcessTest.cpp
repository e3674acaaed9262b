// Processes from spawn results of real forked children and from JSON:
// concurrency, the socket limit, sessions, existence, signals, shutdown,
// forced shutdown and clean-up.
#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Core/ApplicationPool/Process.h>
#include <Core/ApplicationPool/Session.h>
#include <Exceptions.h>
#include <SystemTools/SystemTime.h>
#include <Utils/VariantMap.h>

#include "ProcessFixture.h"

using namespace ApplicationPool2;
using namespace TestSupport;

namespace {

// Checks a process through its life: creation from a spawn result or from JSON, sessions that fill
// and free it, then triggerShutdown(), canCleanup() and cleanup(), in that order. A spawned
// process must be dead before its last reference goes, so tests that spawn one end with those
// calls or with forceTriggerShutdownAndCleanup(). Processes made from JSON alone are simply
// dropped. Where a child's end matters, its exit status or terminating signal shows how the
// shutdown reached it.
class ProcessTest: public ProcessFixture { };

// The accepting sockets' concurrencies in order, and the total expected from them; 0 stands for
// unlimited and -1 for unknown.
struct ConcurrencyCase {
	const char *name;
	std::vector<int> socketConcurrencies;
	int concurrency;
};

// Plain numbers add up, so 2 and 3 give 5. The first 0 or -1 settles the total whatever its
// position: { 2, 0 } and { 0, 2 } both give 0.
TEST_F(ProcessTest, ConcurrencyIsTheSumUntilAnUnlimitedOrUnknownSocket) {
	const ConcurrencyCase cases[] = {
		{ "one socket", { 1 }, 1 },
		{ "2 and 3", { 2, 3 }, 5 },
		{ "2 and unlimited", { 2, 0 }, 0 },
		{ "unlimited and 2", { 0, 2 }, 0 },
		{ "unknown and 2", { -1, 2 }, -1 },
		{ "2 and unknown", { 2, -1 }, -1 },
	};
	for (const ConcurrencyCase &c: cases) {
		SCOPED_TRACE(c.name);
		Json::Value sockets(Json::arrayValue);
		for (int concurrency: c.socketConcurrencies) {
			sockets.append(socketJson("unix:/nonexistent", concurrency));
		}
		// A socket that takes no requests adds nothing.
		sockets.append(socketJson("unix:/nonexistent", 7, false, "preloader"));
		ProcessPtr process = Process::create(&groupInfo, 1, processJson(0, sockets));
		EXPECT_EQ(c.concurrency, process->concurrency);
		// The extra socket of concurrency 7 must be missing from this count as well as from the
		// sum.
		EXPECT_EQ(c.socketConcurrencies.size(), process->socketsAcceptingHttpRequestsCount);
	}
}

TEST_F(ProcessTest, FourAcceptingSocketsAreRefusedAndLeakNothing) {
	SpawningKit::Result result = spawnResult();
	// Copies of the first socket bring the number to four, one above the limit of three.
	while (result.sockets.size() < 4) {
		result.sockets.push_back(result.sockets.front());
	}
	// Counted after the spawn and the copying, so that only descriptors left open by the refused
	// creation can make a difference.
	unsigned int before = openDescriptorCount();
	try {
		makeProcess(result);
		FAIL() << "no exception";
	} catch (const RuntimeException &e) {
		EXPECT_STREQ("The process has too many sockets that accept HTTP requests. "
			"A maximum of 3 is allowed", e.what());
	}
	EXPECT_EQ(before, openDescriptorCount());
}

TEST_F(ProcessTest, AMissingMemberIsRefused) {
	Json::Value json = processJson(0, Json::Value(Json::arrayValue));
	json.removeMember("spawn_start_time");
	EXPECT_THROW(Process::create(&groupInfo, 1, json), VariantMap::MissingKeyException);
	// Here the spawn result is complete, but the empty argument object lacks the creation time
	// that spawnArgs() supplies.
	EXPECT_THROW(Process::create(&groupInfo, 1, spawnResult(), Json::Value(Json::objectValue)),
		VariantMap::MissingKeyException);
}

// Plays the group's part on close: without sessionClosed() the process would go on counting the
// session as open.
void
closeSessionInGroup(Session *session) {
	session->getProcess()->sessionClosed(session);
}

TEST_F(ProcessTest, SessionsFillTheProcessAndFreeIt) {
	ProcessPtr process = spawnProcess();
	EXPECT_EQ(1, process->concurrency);
	EXPECT_EQ(std::string("(pid=") + std::to_string(process->getPid()) + ", group=/app)",
		process->inspect());

	SessionPtr session = process->newSession(1234);
	ASSERT_NE(nullptr, session);
	static_cast<Session *>(session.get())->onClose = closeSessionInGroup;
	EXPECT_EQ(1234u, process->lastUsed);
	EXPECT_TRUE(process->isTotallyBusy());
	// With a concurrency of 1, the one open session leaves no room, and a further request gets
	// null instead of an exception.
	EXPECT_EQ(nullptr, process->newSession());
	EXPECT_FALSE(process->canTriggerShutdown());

	session->close(true, false);
	EXPECT_EQ(0, process->sessions);
	EXPECT_EQ(1u, process->processed);
	// An argument of 0 makes newSession() use the current time. Reading the clock beforehand gives
	// a lower bound for it.
	boost::uint64_t before = SystemTime::getUsec();
	SessionPtr second = process->newSession(0);
	EXPECT_GE(process->lastUsed, before);
	static_cast<Session *>(second.get())->onClose = closeSessionInGroup;
	// Dropping the last reference without close() must run the same callback and free the slot.
	second.reset();
	EXPECT_EQ(0, process->sessions);
	Process::forceTriggerShutdownAndCleanup(process.get());
}

TEST_F(ProcessTest, AnExitedChildIsGoneAndStaysGone) {
	ChildBehaviour exiting;
	exiting.exitAtOnce = true;
	ProcessPtr process = spawnProcess(exiting);
	TestChild &child = lastChild();
	// Waits without reaping, because the zombie check below needs the child's process table entry.
	while (!child.hasExited()) {
		usleep(1000);
	}
	// A zombie until reaped.
	EXPECT_TRUE(isZombieProcess(child.pid()));
	// A zombie still holds its pid, and kill() with signal 0 would succeed on it, so the existence
	// check has to tell it from a running process.
	EXPECT_FALSE(process->osProcessExists());
	child.reap();
	EXPECT_FALSE(process->osProcessExists());
	// Once the child is reaped, the system may give its pid to another process.
	EXPECT_FALSE(process->signalProcess(SIGTERM));
	process->triggerShutdown();
	EXPECT_TRUE(process->canCleanup());
	process->cleanup();
	EXPECT_TRUE(process->isDead());
}

TEST_F(ProcessTest, TriggerShutdownSignalsOnlyAGenericApplication) {
	// Type 3 (started through a wrapper): its stdin is closed, no signal.
	ProcessPtr wrapped = spawnProcess();
	EXPECT_TRUE(wrapped->osProcessExists());
	wrapped->triggerShutdown();
	// An exit status of 0 shows that the child left by itself when its stdin closed; a death by
	// signal would fail WIFEXITED.
	int status = lastChild().reap();
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	// Type 1 (found by its port): SIGTERM as well.
	ChildBehaviour stays;
	// This child outlives the closing of its stdin, so its end can be put down to the signal.
	stays.exitOnStdinEof = false;
	SpawningKit::Result result = spawnResult(stays);
	result.type = SpawningKit::Result::GENERIC;
	ProcessPtr generic = makeProcess(result);
	generic->triggerShutdown();
	lastChild().reap();
	EXPECT_EQ(SIGTERM, lastChild().termSignal());

	for (ProcessPtr process: { wrapped, generic }) {
		EXPECT_TRUE(process->canCleanup());
		process->cleanup();
	}
}

TEST_F(ProcessTest, NoSignalReachesADummyOrAPidBelowTwo) {
	// The pid belongs to a running child, so the refusals below come from the dummy type and not
	// from a missing process.
	TestChild live;
	Json::Value dummy = processJson(live.pid(), Json::Value(Json::arrayValue));
	dummy["type"] = "dummy";
	ProcessPtr process = Process::create(&groupInfo, 1, dummy);
	EXPECT_TRUE(process->isDummy());
	EXPECT_FALSE(process->signalProcess(SIGKILL));
	EXPECT_FALSE(process->osProcessExists());
	EXPECT_FALSE(live.hasExited());

	// A harmless signal, so that a fault would not stop the test run.
	for (int pid: { 0, 1 }) {
		// To kill(), pid 0 means the caller's whole process group, and pid 1 is the init process.
		ProcessPtr low = Process::create(&groupInfo, 1,
			processJson(pid, Json::Value(Json::arrayValue)));
		EXPECT_FALSE(low->signalProcess(SIGCONT)) << "pid " << pid;
		EXPECT_FALSE(low->osProcessExists()) << "pid " << pid;
	}
}

TEST_F(ProcessTest, ForcedShutdownKillsAChildThatIgnoresItsShutdown) {
	ChildBehaviour stubborn;
	// Deaf to both the closed stdin and SIGTERM, the child can be ended only by SIGKILL.
	stubborn.exitOnStdinEof = false;
	stubborn.ignoreSigterm = true;
	SpawningKit::Result result = spawnResult(stubborn);
	result.type = SpawningKit::Result::GENERIC;
	ProcessPtr process = makeProcess(result);
	std::string socketPath = pool.factory->lastSpawner->listeners.back()->path();
	// The unit is microseconds: 0.1 seconds keeps the test short.
	Process::setShutdownGraceUsec(100000);

	Process::forceTriggerShutdownAndCleanup(process.get());
	EXPECT_TRUE(process->isDead());
	lastChild().reap();
	EXPECT_EQ(SIGKILL, lastChild().termSignal());
	struct stat buf;
	EXPECT_EQ(-1, lstat(socketPath.c_str(), &buf)) << "socket file in apps.s removed";
}

TEST_F(ProcessTest, ShutdownTimesOutFromTheSixtiethSecond) {
	ProcessPtr process = spawnProcess();
	// Freezes the clock at the second in which the shutdown starts. At 1000059, 59 seconds have
	// passed and the limit is not reached; at 1000060 it is exactly 60 and counts as expired.
	SystemTime::force(1000000);
	process->triggerShutdown();
	SystemTime::force(1000059);
	EXPECT_FALSE(process->shutdownTimeoutExpired());
	SystemTime::force(1000060);
	EXPECT_TRUE(process->shutdownTimeoutExpired());
	// The real clock must be back before the forced shutdown, which would otherwise run on frozen
	// time.
	SystemTime::release();
	Process::forceTriggerShutdownAndCleanup(process.get());
}

TEST_F(ProcessTest, ATooLongGupidAborts) {
	Json::Value json = processJson(0, Json::Value(Json::arrayValue));
	json["gupid"] = std::string(21, 'g');
	// The statement runs in a child process, so the abort does not end the test run.
	EXPECT_DEATH(Process::create(&groupInfo, 1, json), "GUPID_MAX_SIZE");
}

TEST_F(ProcessTest, ASpawnedProcessMustBeDeadBeforeItIsDestroyed) {
	// The spawn stands inside the death statement, so the parent has no spawned process of its own
	// to shut down.
	EXPECT_DEATH({
		ProcessPtr process = spawnProcess();
		process.reset();
	}, "You must call Process::triggerShutdown\\(\\) and Process::cleanup\\(\\)");
}

} // namespace

// A process made from a spawn hands its output pipe to a watcher, which
// forwards the lines to the log file named in the spawn arguments; without
// a reader the pipe would fill and the application block on its writes.
TEST_F(ProcessTest, OutputPipeIsReadIntoTheLogFile) {
	std::string user;
	uid_t owner = geteuid();
	// Root runs the watcher's file access as the test account; any other user keeps the empty user
	// name and its own uid.
	if (geteuid() == 0) {
		struct passwd *pw = getpwnam("cvn_test_a");
		if (pw == nullptr) {
			GTEST_SKIP() << "the test account cvn_test_a is missing";
		}
		user = "cvn_test_a";
		owner = pw->pw_uid;
	}
	TestSupport::TempDir dir;
	// The file is opened as its user, who must be able to reach it.
	chmod(dir.path().c_str(), 0755);
	std::string logFile = dir.file("app.log");
	int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
	ASSERT_NE(-1, fd);
	// Mode 0644 lets only the owner write, so the file must belong to the user who will open it.
	ASSERT_EQ(0, fchown(fd, owner, (gid_t) -1));
	close(fd);

	int fds[2];
	ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
	SpawningKit::Result result = spawnResult();
	// Puts the test's pipe in place of the spawn's output, which leaves the write end in the
	// test's hands.
	result.stdoutAndErrFd = FileDescriptor(fds[0], __FILE__, __LINE__);
	Json::Value args = spawnArgs();
	args["user"] = user;
	args["log_file"] = logFile;
	ProcessPtr process = Process::create(&groupInfo, 1, result, args);

	// The text comes to 200,011 bytes, while a Linux pipe holds 65,536 by default.
	std::string text(200000, 'x');
	text += "\nlast line\n";
	// More than a pipe holds: this only completes while someone reads.
	ASSERT_EQ((ssize_t) text.size(), write(fds[1], text.data(), text.size()));
	close(fds[1]);
	bool seen = false;
	// The lines reach the file in the watcher's own time, so this polls up to 300 times at 10 ms,
	// about 3 seconds.
	for (int i = 0; i < 300 && !seen; i++) {
		seen = TestSupport::readFile(logFile).find("last line\n") != std::string::npos;
		if (!seen) {
			usleep(10000);
		}
	}
	EXPECT_TRUE(seen);
	Process::forceTriggerShutdownAndCleanup(process.get());
}
