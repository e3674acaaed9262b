// Taking processes out of routing and back: what disable answers at once,
// how a deferred disable is answered later, and enable.
#include "PoolFixture.h"

#include <functional>
#include <vector>

using namespace PoolTests;
using namespace std;

namespace {

// The answers that disable callbacks got, from whichever thread.
class DisableAnswers {
public:
	DisableCallback callback() {
		return [this](const ProcessPtr &, DisableResult result) {
			boost::lock_guard<boost::mutex> l(mutex);
			results.push_back(result);
		};
	}

	vector<DisableResult> get() {
		boost::lock_guard<boost::mutex> l(mutex);
		return results;
	}

private:
	boost::mutex mutex;
	vector<DisableResult> results;
};

} // namespace

TEST_F(PoolTest, DisableAndEnableTable) {
	struct Setup {
		unsigned int minProcesses;
		unsigned int maxProcesses;
		// The process to disable holds the test's session; otherwise the
		// session is closed first.
		bool busy;
	};
	struct Case {
		const char *name;
		Setup setup;
		// Number of disable calls on the process.
		int disables;
		DisableResult immediate;
		// What happens next, under the pool lock; may queue actions.
		function<void (Group &, const ProcessPtr &, Checkout &, ActionList &)> then;
		// Under the pool lock: true once the answers can be expected.
		function<bool (Group &)> settle;
		vector<DisableResult> answers;
		Process::EnabledStatus finalState;
	};
	auto nothing = [](Group &, const ProcessPtr &, Checkout &, ActionList &) { };
	auto noWait = [](Group &) { return true; };
	auto enable = [](Group &g, const ProcessPtr &p, Checkout &, ActionList &actions) {
		g.enable(p, actions);
	};
	auto detach = [](Group &g, const ProcessPtr &p, Checkout &, ActionList &actions) {
		g.getPool()->detachProcessUnlocked(p, actions);
	};
	auto replaced = [](Group &g) { return g.enabledCount == 1 && g.disabledCount == 1; };

	const Case cases[] = {
		{ "idle process beside an enabled one", { 2, 0, false }, 1, DR_DONE,
			nothing, noWait, {}, Process::DISABLED },
		{ "sole process: a replacement is spawned first", { 1, 0, false }, 1, DR_PENDING,
			nothing, replaced, { DR_DONE }, Process::DISABLED },
		{ "sole process at the group limit", { 1, 1, false }, 1, DR_ERROR,
			nothing, noWait, {}, Process::ENABLED },
		{ "two waiters on a busy process are answered alike", { 2, 0, true }, 2, DR_PENDING,
			nullptr, noWait, { DR_DONE, DR_DONE }, Process::DISABLED },
		{ "enable of a DISABLING process cancels", { 2, 0, true }, 1, DR_PENDING,
			enable, noWait, { DR_CANCELLED }, Process::ENABLED },
		{ "enable of a DISABLED process answers nobody", { 2, 0, false }, 1, DR_DONE,
			enable, noWait, {}, Process::ENABLED },
		{ "a DISABLED process is already disabled", { 2, 0, false }, 2, DR_ALREADY_DISABLED,
			nothing, noWait, {}, Process::DISABLED },
		{ "a detach answers the waiters", { 2, 0, true }, 1, DR_PENDING,
			detach, noWait, { DR_ALREADY_DISABLED }, Process::DETACHED },
	};

	// Room for every case's group.
	pool->setMax(20);
	int n = 0;
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		string name = "case" + toString(n++);
		Options o = options(name.c_str());
		o.minProcesses = c.setup.minProcesses;
		o.maxProcesses = c.setup.maxProcesses;
		Checkout &busy = getSession(o);
		ASSERT_TRUE(settled(name.c_str(), (int) c.setup.minProcesses));
		GroupPtr g = group(name.c_str());
		if (!c.setup.busy) {
			// The thread that delivered the session may hold it a little
			// longer.
			busy.release();
			ASSERT_TRUE(eventually([&]() {
				for (const ProcessPtr &p: g->enabledProcesses) {
					if (p->sessions > 0) {
						return false;
					}
				}
				return true;
			}));
		}
		DisableAnswers answers;
		ProcessPtr process;
		ActionList actions;
		{
			PoolLock l(pool->syncher);
			for (const ProcessPtr &p: g->enabledProcesses) {
				if ((p->sessions > 0) == c.setup.busy) {
					process = p;
				}
			}
			ASSERT_NE(nullptr, process);
			DisableResult result = DR_PENDING;
			for (int i = 0; i < c.disables; i++) {
				result = g->disable(process, answers.callback());
			}
			EXPECT_EQ(c.immediate, result);
			if (c.then) {
				c.then(*g, process, busy, actions);
			}
		}
		if (!c.then) {
			// The last session of the disabling process closes.
			busy.release();
		}
		runAllActions(actions);
		ASSERT_TRUE(eventually([&]() { return c.settle(*g); }));
		EXPECT_TRUE(eventually([&]() { return answers.get().size() >= c.answers.size(); }));
		EXPECT_EQ(c.answers, answers.get());
		PoolLock l(pool->syncher);
		EXPECT_EQ(c.finalState, process->enabled);
	}
	EXPECT_TRUE(logContains("Cannot disable sole enabled process in group case2 because "
		"spawning is not allowed according to the current configuration options"));
}
