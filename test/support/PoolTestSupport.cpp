/*
 * Gives pool tests real processes and sockets in place of spawned applications. PoolTestContext
 * puts a TestSpawnerFactory into a pool context; a spawner it creates answers spawn() with a new
 * UnixListener's address and a newly forked TestChild's pid and standard input. The child does not
 * serve the socket: the test accepts connections through the listener. Parent and child are joined
 * by two pipes, one feeding the child's standard input and one telling the constructor that the
 * child is ready.
 */
#include <PoolTestSupport.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <boost/thread/lock_guard.hpp>
#include <csignal>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <IOTools/Sockets.h>
#include <StrIntTools/StrIntUtils.h>
#include <SystemTools/SystemTime.h>

namespace TestSupport {

/***** UnixListener *****/

UnixListener::UnixListener(const std::string &path)
	: socketPath(path),
	  fd(createUnixServer(path, 0, true, __FILE__, __LINE__))
	{ }

UnixListener::~UnixListener() {
	refuse();
	::unlink(socketPath.c_str());
}

int
UnixListener::acceptOne() {
	int client = ::accept(fd, nullptr, nullptr);
	if (client == -1) {
		throw std::runtime_error("accept() failed");
	}
	return client;
}

int
UnixListener::acceptOne(int timeoutMsec) {
	struct pollfd pfd;
	pfd.fd = fd;
	pfd.events = POLLIN;
	pfd.revents = 0;
	int ret;
	do {
		ret = ::poll(&pfd, 1, timeoutMsec);
	} while (ret == -1 && errno == EINTR);
	return ret == 1 ? acceptOne() : -1;
}

void
UnixListener::refuse() {
	if (fd != -1) {
		::close(fd);
		// The -1 lets the destructor call this again after a test did, without closing a
		// descriptor number that has been reused.
		fd = -1;
	}
}


/***** TestChild *****/

namespace {

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void
runChild(const ChildBehaviour &behaviour, int stdinReader, int readyWriter) {
	if (behaviour.exitAtOnce) {
		_exit(0);
	}
	// Only the read end as standard input: a write end that another child
	// inherited would keep this one from ever seeing end of file.
	dup2(stdinReader, 0);
	dup2(readyWriter, 1);
	stdinReader = 0;
	readyWriter = 1;
	if (behaviour.ignoreSigterm) {
		signal(SIGTERM, SIG_IGN);
		signal(SIGINT, SIG_IGN);
	} else {
		signal(SIGTERM, SIG_DFL);
		signal(SIGINT, SIG_DFL);
	}
	// The mask is inherited across fork(); a blocked SIGTERM would stay pending instead of ending
	// the child.
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	// Drops the child's own copy of its standard input's write end too, without which the read
	// below would never see end of file.
	close_range(3, ~0U, 0);
	// Ready: the parent may signal it now.
	ssize_t ret;
	do {
		ret = write(1, "R", 1);
	} while (ret == -1 && errno == EINTR);
	close(1);
	char buf[64];
	while (true) {
		ret = read(stdinReader, buf, sizeof(buf));
		if (ret == 0 || (ret == -1 && errno != EINTR)) {
			break;
		}
	}
	if (behaviour.exitOnStdinEof) {
		_exit(0);
	}
	// From here the child ends only by a signal.
	while (true) {
		pause();
	}
}

} // namespace

TestChild::TestChild(const ChildBehaviour &behaviour)
	: reaped(false),
	  status(0)
{
	int fds[2], ready[2];
	if (pipe2(fds, O_CLOEXEC) == -1) {
		throw std::runtime_error("pipe() failed");
	}
	if (pipe2(ready, O_CLOEXEC) == -1) {
		::close(fds[0]);
		::close(fds[1]);
		throw std::runtime_error("pipe() failed");
	}
	childPid = fork();
	if (childPid == -1) {
		::close(fds[0]);
		::close(fds[1]);
		::close(ready[0]);
		::close(ready[1]);
		throw std::runtime_error("fork() failed");
	} else if (childPid == 0) {
		runChild(behaviour, fds[0], ready[1]);
	}
	::close(fds[0]);
	::close(ready[1]);
	stdinWriter.assign(fds[1], __FILE__, __LINE__);
	// Wait until the child has set up its signal handling (or exited).
	char byte;
	// Gives 1 for the "R", or 0 at end of file if the child exited first; the latter needs
	// ready[1] closed in the parent, as above.
	while (::read(ready[0], &byte, 1) == -1 && errno == EINTR) { }
	::close(ready[0]);
}

TestChild::~TestChild() {
	// A reaped pid may belong to another process by now, so it must not be signalled.
	if (!reaped) {
		kill(childPid, SIGKILL);
		reap();
	}
}

int
TestChild::reap() {
	if (!reaped) {
		while (waitpid(childPid, &status, 0) == -1 && errno == EINTR) { }
		reaped = true;
	}
	return status;
}

bool
TestChild::hasExited() const {
	if (reaped) {
		return true;
	}
	siginfo_t info;
	// With WNOHANG, waitid() also returns 0 while the child still runs, so the zeroed si_pid tells
	// the two cases apart. WNOWAIT leaves the zombie for reap().
	info.si_pid = 0;
	return waitid(P_PID, childPid, &info, WEXITED | WNOHANG | WNOWAIT) == 0
		&& info.si_pid == childPid;
}

int
TestChild::termSignal() const {
	return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}


/***** TestSpawner *****/

TestSpawner::TestSpawner(SpawningKit::Context *context, const ChildBehaviour &_behaviour,
	int _concurrency, const std::string &_protocol)
	: SpawningKit::Spawner(context),
	  behaviour(_behaviour),
	  concurrency(_concurrency),
	  protocol(_protocol)
	{ }

TestSpawner::~TestSpawner() { }

SpawningKit::Result
TestSpawner::spawn(const SpawningKit::AppPoolOptions &options) {
	(void) options;
	// Keeps concurrent spawns apart: the back() calls below must mean this call's own listener and
	// child.
	boost::lock_guard<boost::mutex> l(syncher);
	// Numbered across spawners: two groups' sockets never share a path.
	static std::atomic<unsigned int> socketNumber(0);
	// The first spawn in the process gets "apps.s/0.sock", the next "apps.s/1.sock".
	std::string path = context->instanceDir + "/apps.s/"
		+ toString(socketNumber.fetch_add(1)) + ".sock";
	listeners.emplace_back(new UnixListener(path));
	children.emplace_back(new TestChild(behaviour));

	SpawningKit::Result result;
	result.initialize(*context, nullptr);
	result.pid = children.back()->pid();
	result.type = SpawningKit::Result::WRAPPED;
	result.stdinFd = children.back()->stdinWriter;
	result.spawnEndTime = SystemTime::getUsec();
	result.spawnEndTimeMonotonic = SystemTime::getMonotonicUsec();
	SpawningKit::Result::Socket socket;
	socket.address = listeners.back()->address();
	socket.protocol = protocol;
	socket.concurrency = concurrency;
	socket.acceptHttpRequests = true;
	result.sockets.push_back(socket);
	return result;
}


/***** TestSpawnerFactory *****/

TestSpawnerFactory::TestSpawnerFactory(SpawningKit::Context *context)
	: SpawningKit::Factory(context),
	  concurrency(1),
	  protocol("session")
	{ }

SpawningKit::SpawnerPtr
TestSpawnerFactory::create(const SpawningKit::AppPoolOptions &options) {
	(void) options;
	// The spawner copies these settings, so changing them on the factory affects only spawners
	// created later.
	lastSpawner = std::make_shared<TestSpawner>(getContext(), behaviour, concurrency,
		protocol);
	return lastSpawner;
}


/***** PoolTestContext *****/

PoolTestContext::PoolTestContext() {
	// spawn() binds its sockets in this directory, so it must exist before the first one.
	if (mkdir(appSocketsDir().c_str(), 0700) == -1) {
		throw std::runtime_error("Cannot create " + appSocketsDir());
	}
	spawningKit.context->instanceDir = instanceDir.path();
	factory = std::make_shared<TestSpawnerFactory>(spawningKit.context.get());
	context.reset(new ApplicationPool2::Context(false));
	context->spawningKitFactory = factory;
	context->finalize();
}

std::string
PoolTestContext::appSocketsDir() const {
	return instanceDir.path() + "/apps.s";
}

} // namespace TestSupport
