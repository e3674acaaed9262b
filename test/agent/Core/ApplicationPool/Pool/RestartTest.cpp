// Group restarts: when the restart files ask for one (driven by the
// checkout's current time and the files' modification times), a restart
// of a busy group, overlapping restarts, a restart that meets a shutdown,
// and a restart whose spawner cannot be made.
#include "TestSpawnerPoolFixture.h"

#include <cstdio>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

using namespace PoolTests;
using namespace std;

namespace {

enum FileStep {
	NOTHING,
	// restart.txt gets modification time `mtime` (created when missing).
	TOUCH,
	REMOVE,
	CREATE_ALWAYS,
	REMOVE_ALWAYS
};

// One row of a case. The file change is made first, then needsRestart is asked with `now` as the
// current time. `mtime` matters only for TOUCH and need not agree with `now`: the "throttle 0"
// case stamps 2000 while the checkout's time stays at 1000.
struct Step {
	FileStep file;
	long mtime;
	// Seconds of the checkout's current time.
	long now;
	// The answer expected from needsRestart in this row.
	bool restart;
};

// Creates or empties the file first and stamps it afterwards; the other way round, the write would
// replace the stamp with the real time. A failed ASSERT here leaves only this helper, not the test
// that called it.
void
setMtime(const string &path, long mtime) {
	TestSupport::writeFile(path, "");
	struct timeval times[2];
	times[0].tv_sec = times[1].tv_sec = mtime;
	times[0].tv_usec = times[1].tv_usec = 0;
	ASSERT_EQ(0, utimes(path.c_str(), times));
}

void
applyFileStep(const Step &step, const string &restartDir) {
	switch (step.file) {
	case NOTHING:
		break;
	case TOUCH:
		setMtime(restartDir + "/restart.txt", step.mtime);
		break;
	case REMOVE:
		unlink((restartDir + "/restart.txt").c_str());
		break;
	case CREATE_ALWAYS:
		TestSupport::writeFile(restartDir + "/always_restart.txt", "");
		break;
	case REMOVE_ALWAYS:
		unlink((restartDir + "/always_restart.txt").c_str());
		break;
	}
}

} // namespace

TEST_F(PoolTest, NeedsRestartFollowsTheRestartFilesAndTheThrottle) {
	struct Case {
		const char *name;
		unsigned int throttle;
		// "dir": a plain directory; "file": a regular file in its place;
		// "loop": a symbolic link to itself (neither can be examined).
		const char *restartDir;
		// restart.txt's modification time when the group is made; 0: none.
		long initialMtime;
		// Run in order against one group, so each row builds on what the earlier ones made the
		// group remember.
		vector<Step> steps;
	};
	// In the first case the look at 1000 opens a window of 10 seconds. The touch at 1005 goes
	// unseen at 1005 and at 1009 (9 s after the look), is found at 1010 (exactly 10 s) and is then
	// remembered, so 1011 and later rows answer false.
	const Case cases[] = {
		{ "throttle 10: a touch 5 s after a check waits for the window", 10, "dir", 0, {
			{ NOTHING, 0, 1000, false },
			{ TOUCH, 1005, 1005, false },
			{ NOTHING, 0, 1009, false },
			{ NOTHING, 0, 1010, true },
			{ NOTHING, 0, 1011, false },
			{ NOTHING, 0, 1030, false },
			{ NOTHING, 0, 1050, false } } },
		{ "throttle 0: every checkout looks", 0, "dir", 0, {
			{ NOTHING, 0, 1000, false },
			{ TOUCH, 2000, 1000, true },
			{ NOTHING, 0, 1000, false },
			{ TOUCH, 2001, 1000, true } } },
		{ "present from the start: only recorded", 10, "dir", 500, {
			{ NOTHING, 0, 1000, false },
			{ NOTHING, 0, 1020, false },
			{ NOTHING, 0, 1040, false } } },
		{ "deleted, then re-created with the same time", 10, "dir", 500, {
			{ NOTHING, 0, 1000, false },
			{ REMOVE, 0, 1020, false },
			{ TOUCH, 500, 1040, true },
			{ NOTHING, 0, 1060, false } } },
		{ "always_restart.txt restarts at every checkout", 10, "dir", 0, {
			{ NOTHING, 0, 1000, false },
			{ CREATE_ALWAYS, 0, 1020, true },
			// Inside the window it is looked at again each time.
			{ NOTHING, 0, 1021, true },
			{ REMOVE_ALWAYS, 0, 1022, false },
			{ NOTHING, 0, 1023, false } } },
		{ "a restart directory that is a file counts as missing", 0, "file", 0, {
			{ NOTHING, 0, 1000, false },
			{ NOTHING, 0, 1020, false } } },
		{ "a restart directory that cannot be resolved counts as missing", 0, "loop", 0, {
			{ NOTHING, 0, 1000, false },
			{ NOTHING, 0, 1020, false } } },
	};

	// Numbers both the directory and the group of a case, so that no case inherits files or
	// remembered times from another. It is raised only when the group's name is made, after the
	// directory has used the same number.
	int n = 0;
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		string restartDir = dir.file("restart" + toString(n));
		string kind = c.restartDir;
		if (kind == "dir") {
			ASSERT_EQ(0, mkdir(restartDir.c_str(), 0755));
		} else if (kind == "file") {
			TestSupport::writeFile(restartDir, "");
		} else {
			// Following the link leads back to itself, so a lookup through it fails with an error
			// (ELOOP) instead of reporting a missing file.
			ASSERT_EQ(0, symlink(restartDir.c_str(), restartDir.c_str()));
		}
		// Must come before createGroup: these cases are about a file that already exists when the
		// group is made.
		if (c.initialMtime != 0) {
			setMtime(restartDir + "/restart.txt", c.initialMtime);
		}
		string name = "case" + toString(n++);
		Options o = options(name.c_str());
		o.restartDir = restartDir;
		o.statThrottleRate = c.throttle;
		GroupPtr g;
		{
			// Not through a checkout: the table makes the first look.
			PoolLock l(pool->syncher);
			g = pool->createGroup(o);
		}

		for (const Step &step: c.steps) {
			SCOPED_TRACE("at " + toString(step.now));
			applyFileStep(step, restartDir);
			// The options count in microseconds, so 1005 becomes 1005000000. The cast comes before
			// the multiplication, which keeps the product from overflowing where `long` has 32
			// bits.
			o.currentTime = (boost::uint64_t) step.now * 1000000;
			PoolLock l(pool->syncher);
			// Asking also changes the group: a touch that was reported once is not reported again.
			// Each row must therefore ask exactly once.
			EXPECT_EQ(step.restart, g->needsRestart(o));
		}
	}
}

// The restart is held at its last stage through the debugging messages, so that the group can be
// examined halfway, with one session still open on the old process.
TEST_F(PoolTest, ARestartOfABusyGroupLetsOldProcessesFinishAndServesWaitersAnew) {
	string restartDir = dir.file("restart");
	ASSERT_EQ(0, mkdir(restartDir.c_str(), 0755));
	Options o = options();
	o.restartDir = restartDir;
	o.statThrottleRate = 10;
	// 1000 seconds. The later checkout at 1020 lies outside the window of 10 seconds and so looks
	// at the files again.
	o.currentTime = 1000000000ULL;
	Checkout &busy = getSession(o);
	GroupPtr g = group();
	// Kept from before the restart, because the process then leaves enabledProcesses and is still
	// examined at the end.
	ProcessPtr old;
	string oldUuid, apiKey;
	{
		PoolLock l(pool->syncher);
		old = g->enabledProcesses[0];
		oldUuid = g->uuid;
		apiKey = g->options.apiKey.toString();
		EXPECT_EQ(0u, g->restartsInitiated);
	}

	// Has to be on before the checkout that sets off the restart; the restarter then reports
	// "About to end restarting" and waits for "Finish restarting".
	pool->debugSupport->restarting = true;
	setMtime(restartDir + "/restart.txt", 1005);
	o.currentTime = 1020000000ULL;
	// Uses get and not getSession, as this checkout cannot be answered until the restart is
	// allowed to end.
	Checkout &first = get(o);
	ASSERT_TRUE(receive("About to end restarting"));
	{
		PoolLock l(pool->syncher);
		EXPECT_TRUE(g->restarting());
		EXPECT_EQ(1u, g->restartsInitiated);
		EXPECT_EQ(Process::DETACHED, old->enabled);
		EXPECT_EQ(1, old->sessions);
		EXPECT_EQ(1u, g->getWaitlist.size());
		// A restart gives the group a new uuid, which its options must repeat, while the API key
		// stays the same.
		EXPECT_NE(oldUuid, g->uuid);
		EXPECT_EQ(g->uuid, g->options.groupUuid.toString());
		EXPECT_EQ(apiKey, g->options.apiKey.toString());
	}

	// During the restart: no merge, no look at the files, no new restart.
	setMtime(restartDir + "/restart.txt", 1100);
	// Outside a restart this checkout would have consequences: 1200 is far beyond the window that
	// began at 1020, restart.txt has a new time, and maxRequests differs from the group's.
	Options during = o;
	during.currentTime = 1200000000ULL;
	during.maxRequests = 77;
	Checkout &second = get(during);
	{
		PoolLock l(pool->syncher);
		EXPECT_EQ(2u, g->getWaitlist.size());
		EXPECT_EQ(0u, g->options.maxRequests);
		// Still the time of the look that started the restart; 1200 here would mean that the files
		// were examined again.
		EXPECT_EQ(1020, g->lastRestartFileCheckTime);
		EXPECT_EQ(1u, g->restartsInitiated);
	}
	EXPECT_FALSE(first.called());
	EXPECT_FALSE(second.called());

	send("Finish restarting");
	ASSERT_TRUE(receive("Restarting done"));
	ASSERT_TRUE(first.waitCalled());
	ASSERT_TRUE(second.waitCalled());
	EXPECT_EQ("", first.errorMessage());
	EXPECT_EQ("", second.errorMessage());
	EXPECT_NE(old->getPid(), first.pid());
	EXPECT_NE(old->getPid(), second.pid());
	{
		PoolLock l(pool->syncher);
		EXPECT_FALSE(g->restarting());
		EXPECT_EQ(1u, g->restartsInitiated);
		for (const ProcessPtr &p: g->enabledProcesses) {
			EXPECT_EQ(1u, p->generation);
		}
		// The old process stays listed because `busy` still has its session.
		EXPECT_EQ(1u, g->detachedProcesses.size());
	}

	// The old process goes once its last session has closed.
	busy.release();
	EXPECT_TRUE(eventually([&]() { return g->detachedProcesses.empty(); }));
	EXPECT_TRUE(old->isDead());
	EXPECT_TRUE(logContains("Restart of group app done"));
}

// The second restart starts while the first is held just before its end, so the first finds itself
// outdated when it resumes.
TEST_F(TestSpawnerPoolTest, OverlappingRestartsInstallOnlyTheNewestSpawner) {
	GroupPtr g = pool->findOrCreateGroup(options());
	pool->debugSupport->restarting = true;
	string uuids[2];
	for (int i = 0; i < 2; i++) {
		{
			PoolLock l(pool->syncher);
			g->restart(options());
			// Read under the same lock as the restart, so it is the uuid of this restart. The
			// factory files its spawners by that uuid, which later tells the two apart.
			uuids[i] = g->uuid;
		}
		ASSERT_TRUE(receive("About to end restarting"));
	}
	// One message for each of the two restarters being held.
	send("Finish restarting");
	send("Finish restarting");
	ASSERT_TRUE(receive("Restarting aborted"));
	ASSERT_TRUE(receive("Restarting done"));

	EXPECT_TRUE(logContains("Restart of group app aborted because a new restart "
		"was initiated concurrently"));
	// The aborted restarter dropped its spawner; the newest is installed.
	EXPECT_TRUE(eventually([&]() { return factory->madeFor(uuids[0]).expired(); }));
	PoolLock l(pool->syncher);
	// Both restarts count as initiated, although only one was completed.
	EXPECT_EQ(2u, g->restartsInitiated);
	EXPECT_FALSE(g->restarting());
	EXPECT_EQ(factory->madeFor(uuids[1]).lock(), g->spawner);
}

TEST_F(TestSpawnerPoolTest, ARestartOfAGroupShutDownMeanwhileLeavesNothingBehind) {
	GroupPtr g = pool->findOrCreateGroup(options());
	pool->debugSupport->restarting = true;
	string uuid;
	{
		PoolLock l(pool->syncher);
		g->restart(options());
		uuid = g->uuid;
	}
	ASSERT_TRUE(receive("About to end restarting"));
	// The group is detached while the restarter is held, so the restarter meets the shutdown only
	// when it resumes.
	ASSERT_TRUE(pool->detachGroupByName("app"));
	send("Finish restarting");

	EXPECT_TRUE(eventually([&]() {
		return logContains("Group app is shutting down, so aborting restart");
	}));
	EXPECT_TRUE(eventually([&]() { return factory->madeFor(uuid).expired(); }));
	EXPECT_EQ(0u, pool->getGroupCount());
	// Means something only after the wait for the abort message above: by then the restarter has
	// taken its decision.
	EXPECT_FALSE(logContains("Restart of group app done"));
}

// An unknown spawn method used to leave the group restarting for ever,
// queueing every later checkout.
TEST_F(PoolTest, ARestartWhoseSpawnerCannotBeMadeEndsAndKeepsTheOldSpawner) {
	Checkout &busy = getSession(options());
	GroupPtr g = group();
	SpawningKit::SpawnerPtr oldSpawner;
	pool->debugSupport->restarting = true;
	{
		PoolLock l(pool->syncher);
		oldSpawner = g->spawner;
		Options smart = options();
		// The method is unknown in this spelling, so making the spawner fails inside the restart
		// and not in this call.
		smart.spawnMethod = "Smart";
		g->restart(smart);
	}
	ASSERT_TRUE(receive("About to end restarting"));
	// Both arrive during the restart and are queued. Its failure has to answer them with the
	// error, or they would wait on.
	Checkout &w1 = get(options());
	Checkout &w2 = get(options());
	send("Finish restarting");
	ASSERT_TRUE(receive("Restarting failed"));

	ASSERT_TRUE(w1.waitCalled());
	ASSERT_TRUE(w2.waitCalled());
	EXPECT_EQ("Unknown spawn method 'Smart'", w1.errorMessage());
	EXPECT_EQ("Unknown spawn method 'Smart'", w2.errorMessage());
	{
		PoolLock l(pool->syncher);
		EXPECT_FALSE(g->restarting());
		EXPECT_EQ(oldSpawner, g->spawner);
		// The failed restart must not leave "Smart" in the group's options beside the old spawner.
		EXPECT_EQ("dummy", g->options.spawnMethod.toString());
	}
	EXPECT_TRUE(logContains("Cannot restart group app: Unknown spawn method 'Smart'"));

	// The group is still usable: a later checkout gets a session and not the error of the restart.
	Checkout &next = getSession(options());
	EXPECT_NE(nullptr, next.session());
	(void) busy;
}
