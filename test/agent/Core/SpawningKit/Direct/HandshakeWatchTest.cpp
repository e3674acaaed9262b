// The handshake's watchers seen from outside: they never reap the process,
// and none is left running after the handshake gives up.
#include "DirectFixture.h"

#include <csignal>
#include <grp.h>
#include <sys/wait.h>

#include <Core/SpawningKit/Handshake/Perform.h>
#include <Core/SpawningKit/Handshake/Prepare.h>
#include <Core/SpawningKit/Handshake/Session.h>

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
	EXPECT_EQ(threadsBefore, countThreads());
	int status;
	EXPECT_EQ(0, waitpid(pid, &status, WNOHANG)) << "the child should still run";
	kill(pid, SIGKILL);
	EXPECT_EQ(pid, waitpid(pid, &status, 0));
}

} // namespace DirectTest
