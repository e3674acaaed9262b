// Routing within a group, both routings, as one table of hand-built groups;
// and a waiter whose sticky process is busy does not hold up later ones.
#include "PoolFixture.h"

#include <vector>

using namespace PoolTests;
using namespace std;

namespace {

// The state of one hand-built process. A concurrency of 0 means unlimited; otherwise the process
// is totally busy once its sessions reach the concurrency, as with 1 of 1. A sticky id of 0 is
// used where the case is not about stickiness.
struct ProcessSpec {
	unsigned int generation;
	boost::uint64_t spawnStartTime;
	int sessions;
	int concurrency;
	unsigned int stickySessionId;
	bool disabling;
};

struct RouteCase {
	const char *name;
	bool oldRouting;
	vector<ProcessSpec> processes;
	unsigned int stickySessionId;
	// Index into `processes`, -1 for none.
	int expected;
	// Tells apart the cases without a process. The new routing gives true when all are totally
	// busy, but false when only the requested sticky process is. The old routing gives false for a
	// full process and true only when the group has none.
	bool finished;
};

const ProcessSpec IDLE = { 1, 100, 0, 1, 0, false };

// With the default concurrency of 1, a single session already makes the process totally busy.
ProcessSpec
spec(unsigned int generation, boost::uint64_t start, int sessions, int concurrency = 1,
	unsigned int sticky = 0, bool disabling = false)
{
	// Filled by position, so the order must follow the fields of ProcessSpec. Swapping two
	// numbers, such as sessions and concurrency, would still compile.
	ProcessSpec s = { generation, start, sessions, concurrency, sticky, disabling };
	return s;
}

// Without a sticky id, the new routing passes over totally busy processes, then prefers the newer
// generation, then the earlier spawn start, then the lower busyness. When all have unlimited
// concurrency, busyness comes before the start: with 3, 1 and 2 sessions the second wins though
// the first is older. One finite process among them brings back the order by start. The old
// routing ignores the start and takes the lowest busyness, the first in the list on a tie.
const vector<RouteCase> CASES = {
	{ "new: same generation, the earlier spawn start wins although both are idle", false,
	  { spec(1, 200, 0), spec(1, 100, 0) }, 0, 1, false },
	{ "new: the newer generation wins over the older process", false,
	  { spec(1, 100, 0), spec(2, 200, 0) }, 0, 1, false },
	{ "new: on equal generation and start the less busy wins", false,
	  { spec(1, 100, 2, 4), spec(1, 100, 1, 4) }, 0, 1, false },
	{ "new: a free process wins over a totally busy newer one", false,
	  { spec(2, 100, 1), spec(1, 300, 0) }, 0, 1, false },
	{ "new: all totally busy", false,
	  { spec(1, 100, 1), spec(1, 200, 1) }, 0, -1, true },
	{ "new: unlimited concurrency, the least busy wins over the oldest", false,
	  { spec(1, 100, 3, 0), spec(1, 200, 1, 0), spec(1, 300, 2, 0) }, 0, 1, false },
	{ "new: unlimited concurrency, the oldest on a tie", false,
	  { spec(1, 300, 1, 0), spec(1, 100, 1, 0), spec(1, 200, 1, 0) }, 0, 1, false },
	{ "new: unlimited concurrency, the newer generation although busier", false,
	  { spec(1, 100, 0, 0), spec(2, 200, 5, 0), spec(2, 300, 6, 0) }, 0, 1, false },
	{ "new: finite concurrency still takes the oldest although busier", false,
	  { spec(1, 100, 3, 4), spec(1, 200, 0, 4) }, 0, 0, false },
	{ "new: unlimited and finite concurrency, the oldest", false,
	  { spec(1, 100, 3, 4), spec(1, 200, 0, 0) }, 0, 0, false },
	{ "new: sticky id absent, the least busy of unlimited concurrency", false,
	  { spec(1, 100, 2, 0), spec(1, 200, 0, 0) }, 7, 1, false },
	{ "new: sticky id on a busy process waits for it", false,
	  { spec(1, 100, 1, 1, 7), spec(1, 200, 0) }, 7, -1, false },
	{ "new: sticky id on a free process takes it over the best one", false,
	  { spec(1, 100, 0), spec(1, 200, 0, 1, 7) }, 7, 1, false },
	{ "new: an absent sticky id falls back to the best process", false,
	  { spec(1, 200, 0, 1, 5), spec(1, 100, 0) }, 7, 1, false },
	{ "new: only disabling processes, a free one serves", false,
	  { spec(1, 100, 1, 1, 0, true), spec(1, 200, 0, 1, 0, true) }, 0, 1, false },
	{ "new: only disabling processes, all busy", false,
	  { spec(1, 100, 1, 1, 0, true) }, 0, -1, true },
	{ "new: no process at all", false, { }, 0, -1, true },
	{ "old: two idle processes, the first in list order", true,
	  { spec(1, 200, 0), spec(1, 100, 0) }, 0, 0, false },
	{ "old: the lowest busyness", true,
	  { spec(1, 100, 3, 4), spec(1, 100, 1, 4), spec(1, 100, 2, 4) }, 0, 1, false },
	{ "old: the least busy is totally busy", true,
	  { spec(1, 100, 1), spec(1, 200, 1) }, 0, -1, false },
	{ "old: sticky id on a busy process waits for it", true,
	  { spec(1, 100, 0), spec(1, 200, 1, 1, 7) }, 7, -1, false },
	{ "old: sticky id on a free process", true,
	  { spec(1, 100, 0), spec(1, 200, 0, 1, 7) }, 7, 1, false },
	{ "old: an absent sticky id falls back to the lowest busyness", true,
	  { spec(1, 100, 1, 2), spec(1, 200, 0, 2) }, 7, 1, false },
	{ "old: only disabling processes, the least busy serves", true,
	  { spec(1, 100, 1, 2, 0, true), spec(1, 200, 0, 2, 0, true) }, 0, 1, false },
	{ "old: only disabling processes, all busy", true,
	  { spec(1, 100, 1, 1, 0, true) }, 0, -1, false },
	{ "old: no process at all", true, { }, 0, -1, true },
};

// Builds the process from JSON of the kind a spawner reports, without starting an application. The
// session count is then written in directly, before the process joins a list of the group.
ProcessPtr
makeProcess(Group *group, const ProcessSpec &s, int pid) {
	Json::Value json;
	json["pid"] = pid;
	json["gupid"] = "gupid-" + toString(pid);
	json["spawner_creation_time"] = 0;
	// The cast names JsonCpp's own 64-bit type; without it the conversion can be ambiguous where
	// boost::uint64_t is a different integer type.
	json["spawn_start_time"] = (Json::UInt64) s.spawnStartTime;
	json["type"] = "dummy";
	Json::Value socket;
	socket["address"] = "tcp://127.0.0.1:1234";
	socket["protocol"] = "session";
	socket["concurrency"] = s.concurrency;
	socket["accept_http_requests"] = true;
	// Appending to the member, which is still null, turns it into an array.
	json["sockets"].append(socket);
	ProcessPtr process = Process::create(&group->info, s.generation, json);
	process->initializeStickySessionId(s.stickySessionId);
	process->sessions = s.sessions;
	return process;
}

} // namespace

TEST_F(PoolTest, RoutingTable) {
	int caseNumber = 0;
	for (const RouteCase &c: CASES) {
		SCOPED_TRACE(c.name);
		string name = "routing-" + toString(caseNumber++);
		GroupPtr g = pool->findOrCreateGroup(options(name.c_str()));
		vector<ProcessPtr> processes;
		{
			PoolLock l(pool->syncher);
			// The switch belongs to the context and not to the group, so it is set for each case
			// and put back to false before the lock is released.
			context->oldRouting = c.oldRouting;
			// Counts up within a case, so that its processes differ in pid and in the gupid made
			// from it.
			int pid = 1000;
			for (const ProcessSpec &s: c.processes) {
				ProcessPtr p = makeProcess(g.get(), s, pid++);
				g->addProcessToList(p, s.disabling ? g->disablingProcesses : g->enabledProcesses);
				// Keeps the order of the table whichever list the process went to, so that
				// `expected` can index it.
				processes.push_back(p);
			}
			Options request = options(name.c_str());
			request.stickySessionId = c.stickySessionId;
			Group::RouteResult result = g->route(request);
			Process *expected = c.expected == -1 ? nullptr : processes[c.expected].get();
			EXPECT_EQ(expected, result.process);
			EXPECT_EQ(c.finished, result.finished);
			// Let the group go away cleanly.
			for (const ProcessPtr &p: processes) {
				// These sessions were only written in, so no closing would ever bring the count
				// down, and a detached process stays until its last session is gone.
				p->sessions = 0;
			}
			context->oldRouting = false;
		}
		EXPECT_TRUE(pool->detachGroupByName(name));
	}
}

// Two processes each hold one session, and one waiter is queued for each. The one queued second is
// served first, because its process becomes free first.
TEST_F(PoolTest, AWaiterForABusyStickyProcessDoesNotBlockLaterOnes) {
	Options o = options();
	// Minimum and maximum are both 2, so no third process can be spawned to serve the waiters.
	o.minProcesses = 2;
	o.maxProcesses = 2;
	Checkout &first = getSession(o);
	Checkout &second = getSession(o);
	ASSERT_TRUE(settled("app", 2));
	Options toFirst = options();
	toFirst.stickySessionId = first.session()->getStickySessionId();
	Options toSecond = options();
	toSecond.stickySessionId = second.session()->getStickySessionId();
	// With equal ids both waiters would want the same process, and the test would show nothing.
	ASSERT_NE(toFirst.stickySessionId, toSecond.stickySessionId);

	// Queued ahead of the other on purpose: it is the waiter that must not block the one behind
	// it.
	Checkout &waitsForFirst = get(toFirst);
	Checkout &waitsForSecond = get(toSecond);
	EXPECT_FALSE(waitsForFirst.called());
	// Read before the release, while the checkout still has its session.
	pid_t secondPid = second.pid();
	second.release();
	ASSERT_TRUE(waitsForSecond.waitCalled());
	EXPECT_EQ(secondPid, waitsForSecond.pid());
	// The free process was not given to this waiter, although it was first in the queue: it waits
	// for its own.
	EXPECT_FALSE(waitsForFirst.called());
	pid_t firstPid = first.pid();
	first.release();
	ASSERT_TRUE(waitsForFirst.waitCalled());
	EXPECT_EQ(firstPid, waitsForFirst.pid());
}
