// Keeps the instance directory fresh while the watchdog runs.
//
// Cleaners of temporary directories remove what has not changed for a long
// time; the instance directory usually lives in /tmp. Once an interval
// (an hour) the toucher's thread, "Server instance dir toucher", runs
//   /usr/bin/find . -exec /usr/bin/touch -c -h {} +
// inside the directory: each name reaches touch whole (no shell, no word
// splitting), nothing is created and symbolic links are touched themselves,
// never their targets. "apps.s" is writable by every application user, so
// anything in it may be a trap. When the command cannot be run (fork or
// wait fails) a warning is logged and it is retried after a shorter pause
// until it runs; its exit status is not examined.
//
// Owned by the watchdog's main thread, which creates it after the instance
// directory and destroys it at shutdown.
#ifndef _CORVANE_WATCHDOG_INSTANCE_DIR_TOUCHER_H_
#define _CORVANE_WATCHDOG_INSTANCE_DIR_TOUCHER_H_

#include <memory>
#include <string>
#include <qel/thread.h>

class InstanceDirToucher {
public:
	struct Timing {
		// From one walk to the next (and from construction to the first).
		unsigned long long intervalUsec;
		// After a walk that could not be run.
		unsigned long long retryUsec;

		Timing()
			: intervalUsec(3600ull * 1000000),
			  retryUsec(120ull * 1000000)
			{ }
	};

	static constexpr unsigned int THREAD_STACK_SIZE = 262144;

	// Starts the thread at once. `instanceDir` is the directory to walk;
	// `oomScore` the score the walk's processes get back (the watchdog's
	// "oom_score" for its agents; empty keeps the inherited one).
	InstanceDirToucher(const std::string &instanceDir, const std::string &oomScore,
		const Timing &timing = Timing());
	// Interrupts the thread, also inside system calls (a running walk is
	// killed and reaped), and waits for it to end.
	~InstanceDirToucher();
	InstanceDirToucher(const InstanceDirToucher &) = delete;
	InstanceDirToucher &operator=(const InstanceDirToucher &) = delete;

	// What the walk's child does between fork and exec: lowers its own
	// priority by one (nice at most 20), changes into `instanceDir`
	// (exits with status 1 when it cannot) and restores `oomScore`. Only
	// async-signal-safe steps; its messages go to standard error as they
	// are. Exposed for the tests.
	static void afterFork(const char *instanceDir, const char *oomScore);

private:
	const std::string instanceDir;
	const std::string oomScore;
	const Timing timing;
	std::unique_ptr<qel::thread> thread;

	void threadMain();
	void touchUntilItRuns();
};

typedef std::shared_ptr<InstanceDirToucher> InstanceDirToucherPtr;

#endif /* _CORVANE_WATCHDOG_INSTANCE_DIR_TOUCHER_H_ */
