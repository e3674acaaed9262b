// The handshake's watchers seen from outside: they never reap the process,
// none is left running after the handshake gives up, and a chosen port
// counts as ready only when the process (or its child) is the one listening.
#include "DirectFixture.h"

#include <csignal>
#include <grp.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <Core/SpawningKit/Handshake/Perform.h>
#include <Core/SpawningKit/Handshake/Prepare.h>
#include <Core/SpawningKit/Handshake/Session.h>
#include <StrIntTools/StrIntUtils.h>

using namespace std;
using namespace SpawningKit;

namespace DirectTest {

class HandshakeWatchTest: public DirectFixture {
protected:
	Config config;

	HandshakeWatchTest() {
		config.appGroupName = "handshake-watch";
		config.appRoot = "/tmp";
		config.startCommand = "true";
		config.user = "root";
		config.group = "root";
		config.startTimeoutMsec = 90000;
	}

	unique_ptr<HandshakeSession> prepared() {
		unique_ptr<HandshakeSession> session(new HandshakeSession(*context, config,
			SPAWN_DIRECTLY));
		session->journey.setStepInProgress(SPAWNING_KIT_PREPARATION);
		HandshakePrepare(*session, Json::Value()).execute();
		session->journey.setStepPerformed(SPAWNING_KIT_PREPARATION);
		session->journey.setStepInProgress(SPAWNING_KIT_HANDSHAKE_PERFORM);
		return session;
	}

	static pid_t forkChild(bool exitAtOnce) {
		pid_t pid = fork();
		if (pid == 0) {
			if (exitAtOnce) {
				_exit(3);
			}
			while (true) {
				pause();
			}
		}
		return pid;
	}

	// A socket listening on 127.0.0.1:`port`; -1 on failure. Async-signal-safe.
	static int listenOn(unsigned int port) {
		int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		struct sockaddr_in addr = sockaddr_in();
		addr.sin_family = AF_INET;
		addr.sin_port = htons(port);
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (fd == -1 || bind(fd, (struct sockaddr *) &addr, sizeof(addr)) == -1
		 || listen(fd, 16) == -1)
		{
			if (fd != -1) {
				close(fd);
			}
			return -1;
		}
		return fd;
	}

	enum Listener { PROCESS_LISTENS, ITS_CHILD_LISTENS, NOBODY_IN_IT_LISTENS };

	// A generic application's process: listens on `port` itself or through a
	// child of its own, or never (then exits with 1 after `exitAfterUsec`,
	// like an application whose bind failed, unless that is 0). Leads a
	// process group of its own, which its child joins.
	static pid_t forkApp(Listener listener, unsigned int port, useconds_t exitAfterUsec) {
		pid_t pid = fork();
		if (pid != 0) {
			setpgid(pid, pid);
			return pid;
		}
		setpgid(0, 0);
		if (listener == PROCESS_LISTENS) {
			if (listenOn(port) == -1) {
				_exit(2);
			}
		} else if (listener == ITS_CHILD_LISTENS) {
			if (fork() == 0) {
				if (listenOn(port) == -1) {
					_exit(2);
				}
				while (true) {
					pause();
				}
			}
		} else if (exitAfterUsec > 0) {
			usleep(exitAfterUsec);
			_exit(1);
		}
		while (true) {
			pause();
		}
	}
};

TEST_F(HandshakeWatchTest, AnEarlyExitLeavesTheChildWaitable) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	unique_ptr<HandshakeSession> session = prepared();
	pid_t pid = forkChild(true);
	try {
		HandshakePerform(*session, pid).execute();
		ADD_FAILURE() << "no SpawnException";
	} catch (const SpawnException &e) {
		EXPECT_EQ("The application process exited prematurely.", e.getSummary());
		EXPECT_EQ("(not available)", e.getStdoutAndErrData());
	}
	int status = 0;
	EXPECT_EQ(pid, waitpid(pid, &status, WNOHANG)) << "the watcher reaped the child";
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
}

TEST_F(HandshakeWatchTest, ATimeoutLeavesNoWatcherThread) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	int threadsBefore = countThreads();
	unique_ptr<HandshakeSession> session = prepared();
	session->timeoutUsec = 300000;
	// Never opens the finish FIFO: its watcher stays blocked in open()
	// until the handshake gives up.
	pid_t pid = forkChild(false);
	try {
		HandshakePerform(*session, pid).execute();
		ADD_FAILURE() << "no SpawnException";
	} catch (const SpawnException &e) {
		EXPECT_EQ(TIMEOUT_ERROR, e.getErrorCategory());
		EXPECT_EQ(SPAWNING_KIT_HANDSHAKE_PERFORM, e.getJourney().getFirstFailedStep());
	}
	EXPECT_EQ(threadsBefore, TestSupport::settledThreadCount(threadsBefore));
	int status;
	EXPECT_EQ(0, waitpid(pid, &status, WNOHANG)) << "the child should still run";
	kill(pid, SIGKILL);
	EXPECT_EQ(pid, waitpid(pid, &status, 0));
}

TEST_F(HandshakeWatchTest, AChosenPortIsReadyOnlyThroughTheProcessOwnListener) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	struct Case {
		const char *name;
		Listener listener;
		bool otherProgramListens;
		useconds_t exitAfterUsec;
		const char *outcome;
	} cases[] = {
		{ "the process listens", PROCESS_LISTENS, false, 0, "ready" },
		{ "a child of the process listens", ITS_CHILD_LISTENS, false, 0, "ready" },
		// Another program took the port before the application's bind,
		// which fails: it must not be taken for the application.
		{ "another program listens, the process exits", NOBODY_IN_IT_LISTENS, true,
			300000, "The application process exited prematurely." },
		{ "another program listens, the process stays", NOBODY_IN_IT_LISTENS, true,
			0, "timeout" },
	};
	config.genericApp = true;
	// The listening child, orphaned when the group is killed, comes to us
	// to be reaped.
	ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		unique_ptr<HandshakeSession> session = prepared();
		session->timeoutUsec = 1500000;
		unsigned int port = session->expectedStartPort;
		pid_t pid = forkApp(c.listener, port, c.exitAfterUsec);
		// Opened after the fork, so that the application does not inherit it.
		int other = c.otherProgramListens ? listenOn(port) : -1;
		EXPECT_EQ(c.otherProgramListens, other != -1);
		string outcome;
		try {
			Result result = HandshakePerform(*session, pid).execute();
			outcome = "ready";
			EXPECT_EQ(1u, result.sockets.size());
			if (!result.sockets.empty()) {
				EXPECT_EQ("tcp://127.0.0.1:" + toString(port), result.sockets[0].address);
			}
		} catch (const SpawnException &e) {
			outcome = e.getErrorCategory() == TIMEOUT_ERROR ? "timeout" : e.getSummary();
		}
		EXPECT_EQ(c.outcome, outcome);
		if (c.otherProgramListens) {
			EXPECT_NE(string::npos, logSinceStart().find("127.0.0.1:" + toString(port)
				+ " accepts connections, but not through the application process (PID "
				+ toString(pid) + ")"));
			close(other);
		}
		// The whole process group: the listening child too.
		kill(-pid, SIGKILL);
		int reaped = 0;
		while (waitpid(-pid, nullptr, 0) > 0) {
			reaped++;
		}
		EXPECT_EQ(c.listener == ITS_CHILD_LISTENS ? 2 : 1, reaped);
	}
	prctl(PR_SET_CHILD_SUBREAPER, 0);
}

} // namespace DirectTest
