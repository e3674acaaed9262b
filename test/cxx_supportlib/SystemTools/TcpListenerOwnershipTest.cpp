#include <gtest/gtest.h>
#include <SystemTools/TcpListenerOwnership.h>

#include <csignal>
#include <string>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

namespace {

// A listener on 127.0.0.1 (or [::]) at `port`, 0 for any; -1 on failure.
int
listenOn(unsigned short port, bool ipv6 = false) {
	int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	int ret;
	if (ipv6) {
		struct sockaddr_in6 addr = sockaddr_in6();
		addr.sin6_family = AF_INET6;
		addr.sin6_port = htons(port);
		addr.sin6_addr = in6addr_any;
		ret = bind(fd, (struct sockaddr *) &addr, sizeof(addr));
	} else {
		struct sockaddr_in addr = sockaddr_in();
		addr.sin_family = AF_INET;
		addr.sin_port = htons(port);
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		ret = bind(fd, (struct sockaddr *) &addr, sizeof(addr));
	}
	if (ret == -1 || listen(fd, 4) == -1) {
		close(fd);
		return -1;
	}
	return fd;
}

unsigned short
portOf(int fd) {
	struct sockaddr_storage addr;
	socklen_t len = sizeof(addr);
	getsockname(fd, (struct sockaddr *) &addr, &len);
	return ntohs(addr.ss_family == AF_INET6 ? ((struct sockaddr_in6 *) &addr)->sin6_port
		: ((struct sockaddr_in *) &addr)->sin_port);
}

enum Holder { ROOT, GRANDCHILD_OF_ROOT, NOT_IN_TREE, NOBODY };

// Forks the tree's root; it, or a child that it forks in turn, listens as
// `holder` says and reports the port through `reportFd`. Holds until killed.
pid_t
forkTree(Holder holder, bool ipv6, int reportFd) {
	pid_t pid = fork();
	if (pid != 0) {
		setpgid(pid, pid);
		return pid;
	}
	setpgid(0, 0);
	if (holder == GRANDCHILD_OF_ROOT && fork() != 0) {
		while (true) {
			pause();
		}
	}
	if (holder == ROOT || holder == GRANDCHILD_OF_ROOT) {
		int fd = listenOn(0, ipv6);
		unsigned short port = fd == -1 ? 0 : portOf(fd);
		if (write(reportFd, &port, sizeof(port)) != sizeof(port)) {
			_exit(1);
		}
	}
	while (true) {
		pause();
	}
}

} // namespace

TEST(TcpListenerOwnershipTest, TellsTheTreesOwnListenerFromAnotherProgramsOrNone) {
	struct Case {
		const char *name;
		Holder holder;
		bool ipv6;
		TcpListenerOwnership expected;
	} cases[] = {
		{ "the root listens", ROOT, false, TCP_LISTENER_IN_PROCESS_TREE },
		{ "the root listens on IPv6", ROOT, true, TCP_LISTENER_IN_PROCESS_TREE },
		{ "a grandchild of the root listens", GRANDCHILD_OF_ROOT, false,
			TCP_LISTENER_IN_PROCESS_TREE },
		{ "a process outside the tree listens", NOT_IN_TREE, false,
			TCP_LISTENER_NOT_IN_PROCESS_TREE },
		// Whoever it was has gone: nothing to tell.
		{ "nobody listens", NOBODY, false, TCP_LISTENER_OWNER_UNKNOWN },
	};
	// A grandchild, orphaned when the tree is killed, comes to us to be reaped.
	ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		int report[2];
		ASSERT_EQ(0, pipe(report));
		pid_t root = forkTree(c.holder, c.ipv6, report[1]);
		close(report[1]);
		unsigned short port = 0;
		int outside = -1;
		if (c.holder == NOT_IN_TREE) {
			// Forked before it listens: the tree does not inherit it.
			outside = listenOn(0);
			port = portOf(outside);
		} else if (c.holder == NOBODY) {
			int gone = listenOn(0);
			port = portOf(gone);
			close(gone);
		} else if (read(report[0], &port, sizeof(port)) != sizeof(port)) {
			port = 0;
		}
		close(report[0]);

		EXPECT_NE(0, port) << "no listener";
		if (port != 0) {
			EXPECT_EQ(c.expected, findTcpListenerOwnership(port, root));
		}
		if (outside != -1) {
			EXPECT_EQ(TCP_LISTENER_IN_PROCESS_TREE, findTcpListenerOwnership(port, getpid()));
			close(outside);
		}
		kill(-root, SIGKILL);
		while (waitpid(-root, nullptr, 0) > 0) {
		}
	}
	prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(TcpListenerOwnershipTest, ParsesTheListenersOfOnePortFromATable) {
	const std::string table =
		"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt"
		"   uid  timeout inode\n"
		"   0: 0100007F:1388 00000000:0000 0A 00000000:00000000 00:00000000 00000000"
		"     0        0 111 1 0000000000000000 100 0 0 10 0\n"
		"   1: 0100007F:1388 0100007F:D431 01 00000000:00000000 00:00000000 00000000"
		"     0        0 222 1 0000000000000000 20 4 30 10 -1\n"
		"   2: 00000000:1389 00000000:0000 0A 00000000:00000000 00:00000000 00000000"
		"     0        0 333 1 0000000000000000 100 0 0 10 0\n"
		"   3: 00000000000000000000000000000000:1388 00000000000000000000000000000000:0000"
		" 0A 00000000:00000000 00:00000000 00000000  1000        0 444 1 0 100 0 0 10 0\n"
		"   4: garbage\n";
	// Port 5000 (0x1388): the listeners, not the connection; IPv6 too.
	EXPECT_EQ((std::set<unsigned long long> { 111, 444 }), parseTcpListenerInodes(table, 5000));
	EXPECT_EQ((std::set<unsigned long long> { 333 }), parseTcpListenerInodes(table, 5001));
	EXPECT_TRUE(parseTcpListenerInodes(table, 5002).empty());
	EXPECT_TRUE(parseTcpListenerInodes("", 5000).empty());
}
