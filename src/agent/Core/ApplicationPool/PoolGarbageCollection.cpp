// The pool's garbage collector: a thread that detaches processes idle for
// longer than `maxIdleTime` (keeping each group's "min_processes") and
// stops preloaders idle for their group's "max_preloader_idle_time". It
// sleeps until the earliest deadline a pass saw, or until woken.
#include <algorithm>
#include <chrono>
#include <boost/bind/bind.hpp>

#include <Core/ApplicationPool/CollectorSleepText.h>
#include <Core/ApplicationPool/Pool.h>
#include <LoggingKit/Logging.h>
#include <SystemTools/SystemTime.h>

namespace ApplicationPool2 {

using namespace std;

namespace {

const boost::uint32_t COLLECTOR_STACK_SIZE = 256 * 1024;
// The wait before the first pass, unless woken earlier.
const boost::uint64_t FIRST_WAIT_USEC = 5000000;
// The sleep after a pass that found no deadline while nothing is ever idle.
const boost::uint64_t NOTHING_TO_COLLECT_SLEEP_USEC = 600000000;
// The pause after a failed pass, so that a persistent error does not make
// the collector take the pool lock in a loop.
const boost::uint64_t ERROR_PAUSE_USEC = 5000000;
// Longer waits are cut (a pass more does no harm) so that the deadline
// stays within the clock's range.
const boost::uint64_t MAX_WAIT_USEC = 24ull * 3600 * 1000000;

// REQUIRES: the pool lock, through `lock`.
void
waitForWakeup(Pool *pool, PoolLock &lock, boost::uint64_t usec) {
	pool->garbageCollectionCond.wait_for(lock,
		chrono::microseconds(std::min(usec, MAX_WAIT_USEC)));
}

} // namespace

void
Pool::initializeGarbageCollection() {
	interruptableThreads.create_thread(
		boost::bind(garbageCollect, shared_from_this()),
		"Pool garbage collector",
		COLLECTOR_STACK_SIZE);
}

void
Pool::garbageCollect(PoolPtr self) {
	try {
		{
			PoolLock l(self->syncher);
			waitForWakeup(self.get(), l, FIRST_WAIT_USEC);
		}
		while (!qel::this_thread::interruption_requested()) {
			try {
				boost::uint64_t sleepTime = self->realGarbageCollect();
				PoolLock l(self->syncher);
				waitForWakeup(self.get(), l, sleepTime);
			} catch (const qel::thread_interrupted &) {
				throw;
			} catch (const qel::tracable_exception &e) {
				P_WARN("ERROR: " << e.what() << "\n  Backtrace:\n" << e.backtrace());
				qel::this_thread::sleep_for(chrono::microseconds(ERROR_PAUSE_USEC));
			}
		}
	} catch (const qel::thread_interrupted &) {
		P_DEBUG("Garbage collector thread interrupted");
	}
}

boost::uint64_t
Pool::realGarbageCollect() {
	GarbageCollectorState state(0);
	PoolLock l(syncher);
	state.now = SystemTime::getUsec();
	P_DEBUG("Garbage collection time...");
	verifyInvariants();

	vector<GroupPtr> groupsToExamine;
	groupsToExamine.reserve(groups.size());
	StringKeyTable<GroupPtr>::Iterator it(groups);
	while (*it != nullptr) {
		groupsToExamine.push_back(it.getValue());
		it.next();
	}
	for (const GroupPtr &group: groupsToExamine) {
		if (maxIdleTime > 0) {
			garbageCollectProcessesInGroup(state, group.get());
		}
		group->verifyInvariants();
		maybeCleanPreloader(state, group.get());
	}
	if (state.detachedAny) {
		handOnFreedCapacity(state.actions);
	}
	verifyInvariants();

	boost::uint64_t sleepTime;
	if (state.nextGcRunTime != 0 && state.nextGcRunTime > state.now) {
		sleepTime = state.nextGcRunTime - state.now;
	} else if (maxIdleTime != 0) {
		sleepTime = maxIdleTime;
	} else {
		sleepTime = NOTHING_TO_COLLECT_SLEEP_USEC;
	}
	l.unlock();

	P_DEBUG("Garbage collection done; next garbage collect in "
		<< sleepTimeText(sleepTime) << " sec");
	runAllActions(state.actions);
	state.actions.clear();
	return sleepTime;
}

void
Pool::garbageCollectProcessesInGroup(GarbageCollectorState &state, Group *group) {
	ProcessList candidates;
	for (const ProcessPtr &process: group->enabledProcesses) {
		checkWhetherProcessCanBeGarbageCollected(state, group, process, candidates);
	}
	for (const ProcessPtr &process: candidates) {
		if (group->getProcessCount() <= group->options.minProcesses) {
			break;
		}
		P_DEBUG("Garbage collect idle process: " << process->inspect()
			<< ", group=" << group->getName());
		group->detach(process, state.actions);
		state.detachedAny = true;
	}
}

void
Pool::checkWhetherProcessCanBeGarbageCollected(GarbageCollectorState &state,
	Group *group, const ProcessPtr &process, ProcessList &candidates)
{
	assert(maxIdleTime > 0);
	boost::uint64_t deadline = process->lastUsed + maxIdleTime;
	if (process->sessions == 0 && state.now >= deadline) {
		if (candidates.capacity() == 0) {
			candidates.reserve(group->enabledCount);
		}
		candidates.push_back(process);
	} else {
		maybeUpdateNextGcRuntime(state, deadline);
	}
}

void
Pool::maybeCleanPreloader(GarbageCollectorState &state, Group *group) {
	boost::int64_t maxPreloaderIdleTime = group->options.getMaxPreloaderIdleTime();
	if (!group->spawner->cleanable() || maxPreloaderIdleTime == 0) {
		return;
	}
	boost::uint64_t deadline = group->spawner->lastUsed()
		+ (boost::uint64_t) maxPreloaderIdleTime * 1000000;
	if (state.now < deadline) {
		maybeUpdateNextGcRuntime(state, deadline);
	} else {
		P_DEBUG("Garbage collect idle spawner: group=" << group->getName());
		group->cleanupSpawner(state.actions);
	}
}

void
Pool::maybeUpdateNextGcRuntime(GarbageCollectorState &state, boost::uint64_t time) {
	if (state.nextGcRunTime == 0 || time < state.nextGcRunTime) {
		state.nextGcRunTime = time;
	}
}

} // namespace ApplicationPool2
