// Ending what a process left in its group or session: real processes, one
// of them ignoring SIGTERM.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <ProcessManagement/ProcessGroups.h>
#include <SystemTools/ProcessStatus.h>

#include "TestSupport.h"

namespace {

const boost::uint64_t GRACE_USEC = 300000;

bool
alive(pid_t pid) {
	char state;
	pid_t sid;
	return readProcessStateAndSession(pid, state, sid) && state != 'Z';
}

// A child that leads a group (or, with `session`, a session) of its own
// and forks two members that sleep: one ends at SIGTERM, one ignores it.
// The leader itself exits at once. Returns the leader's pid (reaped) and
// the members' pids through the pipe.
pid_t
startGroup(bool session, pid_t members[2]) {
	int fds[2];
	EXPECT_EQ(0, pipe(fds));
	pid_t leader = fork();
	if (leader == 0) {
		if (session) {
			setsid();
		} else {
			setpgid(0, 0);
		}
		for (int i = 0; i < 2; i++) {
			pid_t member = fork();
			if (member == 0) {
				if (i == 1) {
					signal(SIGTERM, SIG_IGN);
				}
				close(fds[1]);
				while (true) {
					pause();
				}
			}
			if (write(fds[1], &member, sizeof(member)) != sizeof(member)) {
				_exit(1);
			}
		}
		_exit(0);
	}
	close(fds[1]);
	for (int i = 0; i < 2; i++) {
		EXPECT_EQ((ssize_t) sizeof(pid_t), read(fds[0], &members[i], sizeof(pid_t)));
	}
	close(fds[0]);
	waitpid(leader, nullptr, 0);
	return leader;
}

TEST(ProcessGroupsTest, TheRestOfAGroupEndsAfterItsLeader) {
	pid_t members[2];
	pid_t leader = startGroup(false, members);
	EXPECT_TRUE(alive(members[0]) && alive(members[1]));
	endProcessGroup(leader, GRACE_USEC);
	// Orphans: init reaps them.
	EXPECT_TRUE(TestSupport::waitUntil([&]() {
		return !alive(members[0]) && !alive(members[1]);
	}, 5000));
}

TEST(ProcessGroupsTest, TheEndInTheBackgroundReturnsAtOnce) {
	pid_t members[2];
	pid_t leader = startGroup(false, members);
	endProcessGroupInBackground(leader, GRACE_USEC);
	EXPECT_TRUE(waitForProcessGroupEnds(5000000));
	EXPECT_TRUE(TestSupport::waitUntil([&]() {
		return !alive(members[0]) && !alive(members[1]);
	}, 5000));
	// Our own group and the low ids are never signalled.
	endProcessGroup(getpgrp(), GRACE_USEC);
	endProcessGroup(1, GRACE_USEC);
	EXPECT_TRUE(waitForProcessGroupEnds(0));
}

TEST(ProcessGroupsTest, ASessionEndsWithEveryMember) {
	pid_t members[2];
	pid_t leader = startGroup(true, members);
	std::vector<pid_t> found = listSessionMembers(leader);
	std::sort(found.begin(), found.end());
	std::vector<pid_t> expected(members, members + 2);
	std::sort(expected.begin(), expected.end());
	EXPECT_EQ(expected, found);
	endSession(leader, GRACE_USEC);
	EXPECT_TRUE(TestSupport::waitUntil([&]() {
		return listSessionMembers(leader).empty();
	}, 5000));
}

// A live process that leads a group and a session under its own pid, as a
// new process does that was given the id of an ended application's leader.
pid_t
startLiveLeader() {
	pid_t leader = fork();
	if (leader == 0) {
		setsid();
		while (true) {
			pause();
		}
	}
	EXPECT_TRUE(TestSupport::waitUntil([&]() {
		char state;
		pid_t sid;
		return readProcessStateAndSession(leader, state, sid) && sid == leader;
	}, 5000));
	return leader;
}

TEST(ProcessGroupsTest, AnIdThatALiveProcessHoldsAgainIsLeftAlone) {
	pid_t leader = startLiveLeader();
	endProcessGroup(leader, GRACE_USEC);
	endProcessGroupInBackground(leader, GRACE_USEC);
	EXPECT_TRUE(waitForProcessGroupEnds(5000000));
	endSession(leader, GRACE_USEC);
	endSession(leader, 0);
	int status;
	EXPECT_EQ(0, waitpid(leader, &status, WNOHANG));
	kill(leader, SIGKILL);
	waitpid(leader, nullptr, 0);
}

} // namespace
