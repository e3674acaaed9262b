// Real processes and sockets for the application-pool tests: a Unix
// listener the test runs, forked children with a chosen behaviour, and a
// spawner factory whose results carry the listener's address and the pid
// of a child it forked. Nothing relies on a fixed TCP port; everything a
// test starts is ended and reaped when its owner goes away.
#ifndef _CORVANE_TEST_POOL_TEST_SUPPORT_H_
#define _CORVANE_TEST_POOL_TEST_SUPPORT_H_

#include <memory>
#include <string>
#include <vector>
#include <sys/types.h>
#include <boost/thread/mutex.hpp>

#include <Core/ApplicationPool/Context.h>
#include <Core/SpawningKit/Factory.h>
#include <Core/SpawningKit/Result.h>
#include <Core/SpawningKit/Spawner.h>
#include <FileDescriptor.h>
#include <SpawningKitTestContext.h>
#include <TestSupport.h>

namespace TestSupport {

// A listening Unix socket at `path` (replacing a stale socket there),
// closed and unlinked when the object dies.
class UnixListener {
public:
	explicit UnixListener(const std::string &path);
	~UnixListener();
	UnixListener(const UnixListener &) = delete;
	UnixListener &operator=(const UnixListener &) = delete;

	const std::string &path() const { return socketPath; }
	// "unix:" + path
	std::string address() const { return "unix:" + socketPath; }
	// Accepts one pending connection (blocking); the caller owns it.
	int acceptOne();
	// The same, waiting at most `timeoutMsec`; -1 when none came.
	int acceptOne(int timeoutMsec);
	// Stops listening but keeps the socket file: connects are refused.
	void refuse();

private:
	std::string socketPath;
	int fd;
};

// What a forked child does.
struct ChildBehaviour {
	// Exit with status 0 at end of file on standard input; otherwise keep
	// running after it.
	bool exitOnStdinEof;
	// Ignore SIGTERM (and SIGINT).
	bool ignoreSigterm;
	// Exit at once with status 0 (becoming a zombie until reaped).
	bool exitAtOnce;

	ChildBehaviour()
		: exitOnStdinEof(true),
		  ignoreSigterm(false),
		  exitAtOnce(false)
		{ }
};

// A forked child. `stdinWriter` is the write end of its standard input.
// The destructor kills (SIGKILL) and reaps it unless reap() already did.
class TestChild {
public:
	explicit TestChild(const ChildBehaviour &behaviour = ChildBehaviour());
	~TestChild();
	TestChild(const TestChild &) = delete;
	TestChild &operator=(const TestChild &) = delete;

	pid_t pid() const { return childPid; }
	FileDescriptor stdinWriter;

	// Blocks until the child has ended; its wait status.
	int reap();
	// Whether the child has exited (as a zombie or reaped), without reaping.
	bool hasExited() const;
	// The signal that ended it, 0 when it exited normally. REQUIRES: reaped.
	int termSignal() const;
	bool isReaped() const { return reaped; }

private:
	pid_t childPid;
	bool reaped;
	int status;
};

// A spawner that forks a TestChild for each spawn and listens for it on
// "<instanceDir>/apps.s/<n>.sock" (n counts the spawns of all spawners, so
// that no two share a socket); the result carries that socket (the
// chosen protocol, "session" by default, and concurrency, accepting
// requests), the child's pid and its standard input. Children and listeners live as long as the
// spawner.
class TestSpawner: public SpawningKit::Spawner {
public:
	TestSpawner(SpawningKit::Context *context, const ChildBehaviour &behaviour,
		int concurrency, const std::string &protocol = "session");
	~TestSpawner();

	virtual SpawningKit::Result spawn(const SpawningKit::AppPoolOptions &options) override;

	// The children and listeners made so far, in spawn order.
	std::vector<std::unique_ptr<TestChild>> children;
	std::vector<std::unique_ptr<UnixListener>> listeners;

private:
	boost::mutex syncher;
	ChildBehaviour behaviour;
	int concurrency;
	std::string protocol;
};

typedef std::shared_ptr<TestSpawner> TestSpawnerPtr;

// A factory that hands out TestSpawners (and remembers the last).
class TestSpawnerFactory: public SpawningKit::Factory {
public:
	explicit TestSpawnerFactory(SpawningKit::Context *context);

	virtual SpawningKit::SpawnerPtr create(const SpawningKit::AppPoolOptions &options) override;

	ChildBehaviour behaviour;
	int concurrency;
	// Of the socket of every spawn result.
	std::string protocol;
	TestSpawnerPtr lastSpawner;
};

typedef std::shared_ptr<TestSpawnerFactory> TestSpawnerFactoryPtr;

// A finalized pool context over a spawning context whose instance
// directory (with apps.s) is a fresh temporary directory, with a
// TestSpawnerFactory.
class PoolTestContext {
public:
	TempDir instanceDir;
	SpawningKitTestContext spawningKit;
	TestSpawnerFactoryPtr factory;
	std::unique_ptr<ApplicationPool2::Context> context;

	PoolTestContext();
	// "<instanceDir>/apps.s"
	std::string appSocketsDir() const;
};

} // namespace TestSupport

#endif
