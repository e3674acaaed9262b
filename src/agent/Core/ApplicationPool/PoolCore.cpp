// The pool's construction, settings, capacity figures and small services.
#include <cassert>
#include <boost/thread/lock_guard.hpp>

#include <Core/ApplicationPool/BackgroundHooks.h>
#include <Core/ApplicationPool/Pool.h>
#include <Core/SpawningKit/Context.h>
#include <Core/SpawningKit/Factory.h>
#include <Core/SpawningKit/UserSwitchingRules.h>
#include <Exceptions.h>
#include <LoggingKit/Logging.h>

namespace ApplicationPool2 {

using namespace std;

namespace {

// Sets up and tears down the pool's own state, keeps its limits and reports its use. Capacity in
// use is the sum of what the groups report, and comparing it with `max` steers checkout and
// spawning. Changing a limit can set other work going: a higher `max` hands out the new room, and
// a new idle time wakes the garbage collector. Callers that already hold the pool lock use the
// Unlocked methods or pass false for `lock`.
const unsigned int GROUP_TABLE_CELLS = 16;
const unsigned int GROUP_TABLE_KEY_STORAGE = 240;
const size_t PALLOC_BLOCK_SIZE = 16384;

} // namespace

Pool::Pool(Context *_context)
	: max(DEFAULT_MAX),
	  maxIdleTime(DEFAULT_MAX_IDLE_TIME),
	  selfchecking(true),
	  context(_context),
	  lifeStatus(ALIVE),
	  groups(GROUP_TABLE_CELLS, GROUP_TABLE_KEY_STORAGE),
	  palloc(cvn_create_pool(PALLOC_BLOCK_SIZE)),
	  abortLongRunningConnectionsCallback(nullptr)
{
	// A failed first sample is only logged, so the pool still starts. A successful one is what the
	// analytics thread's first pass computes its rates against.
	try {
		systemMetricsCollector.collect(systemMetrics);
	} catch (const RuntimeException &e) {
		P_WARN("Unable to collect system metrics: " << e.what());
	}
}

// destroy() sets SHUT_DOWN as its last change, so it must have run to its end. The palloc is freed
// before the members are destroyed, so their destructors must not use it.
Pool::~Pool() {
	if (lifeStatus != SHUT_DOWN) {
		P_BUG("You must call Pool::destroy() before actually destroying the Pool object!");
	}
	cvn_destroy_pool(palloc);
}

void
Pool::initDebugging() {
	PoolLock l(syncher);
	debugSupport = std::make_shared<DebugSupport>();
}

void
Pool::setMax(unsigned int max) {
	ActionList actions;
	PoolLock l(syncher);
	assert(max > 0);
	fullVerifyInvariants();
	// Lowering the limit detaches nothing here. With 6 places used and `max` cut from 6 to 4, the
	// pool counts as full (6 >= 4) until use drops to 3.
	bool grew = max > this->max;
	this->max = max;
	if (grew) {
		handOnFreedCapacity(actions);
		fullVerifyInvariants();
		l.unlock();
		runAllActions(actions);
	} else {
		fullVerifyInvariants();
	}
}

void
Pool::setMaxIdleTime(unsigned long long microseconds) {
	PoolLock l(syncher);
	maxIdleTime = microseconds;
	// A sleeping collector may be waiting for a deadline based on the old time. A time of 0 ends
	// the collection of idle processes, but not of preloaders.
	wakeupGarbageCollector();
}

void
Pool::setSpawnFailureBackoff(boost::uint64_t initial, boost::uint64_t max) {
	PoolLock l(syncher);
	spawnFailureBackoffInitial = initial;
	spawnFailureBackoffMax = max;
}

void
Pool::endSpawnFailureBackoffs() {
	PoolLock l(syncher);
	StringKeyTable<GroupPtr>::Iterator it(groups);
	while (*it != nullptr) {
		it.getValue()->endSpawnBackoff();
		it.next();
	}
}

void
Pool::enableSelfChecking(bool enabled) {
	PoolLock l(syncher);
	selfchecking = enabled;
}

unsigned int
Pool::capacityUsedUnlocked() const {
	// A shortcut for a single group, with the same result as the loop; an empty table takes the
	// loop and gives 0.
	if (groups.size() == 1) {
		StringKeyTable<GroupPtr>::ConstIterator it(groups);
		return it.getValue()->capacityUsed();
	}
	unsigned int result = 0;
	StringKeyTable<GroupPtr>::ConstIterator it(groups);
	while (*it != nullptr) {
		result += it.getValue()->capacityUsed();
		it.next();
	}
	return result;
}

bool
Pool::atFullCapacityUnlocked() const {
	return capacityUsedUnlocked() >= max;
}

unsigned int
Pool::capacityUsed() const {
	PoolLock l(syncher);
	return capacityUsedUnlocked();
}

bool
Pool::atFullCapacity() const {
	PoolLock l(syncher);
	return atFullCapacityUnlocked();
}

unsigned int
Pool::getProcessCount(bool lock) const {
	PoolLock l(syncher, boost::defer_lock);
	if (lock) {
		l.lock();
	}
	unsigned int result = 0;
	StringKeyTable<GroupPtr>::ConstIterator it(groups);
	while (*it != nullptr) {
		result += it.getValue()->getProcessCount();
		it.next();
	}
	return result;
}

unsigned int
Pool::getGroupCount() const {
	PoolLock l(syncher);
	return groups.size();
}

bool
Pool::isSpawning(bool lock) const {
	PoolLock l(syncher, boost::defer_lock);
	if (lock) {
		l.lock();
	}
	StringKeyTable<GroupPtr>::ConstIterator it(groups);
	while (*it != nullptr) {
		if (it.getValue()->spawning()) {
			return true;
		}
		it.next();
	}
	return false;
}

SpawningKit::Context *
Pool::getSpawningKitContext() const {
	return context->getSpawningKitContext();
}

const RandomGeneratorPtr &
Pool::getRandomGenerator() const {
	return context->getRandomGenerator();
}

// Takes no lock itself; a name without a group gives a null pointer.
GroupPtr
Pool::getGroup(const char *name) {
	GroupPtr *group;
	if (groups.lookup(name, &group)) {
		return *group;
	}
	return GroupPtr();
}

pair<uid_t, gid_t>
Pool::getGroupRunUidAndGids(const StaticString &appGroupName) {
	PoolLock l(syncher);
	GroupPtr *group;
	if (!groups.lookup(appGroupName, &group)) {
		throw RuntimeException("Could not find group: " + appGroupName.toString());
	}
	SpawningKit::UserSwitchingInfo info = SpawningKit::prepareUserSwitching(
		(*group)->options, *context->getWrapperRegistry());
	return make_pair(info.uid, info.gid);
}

bool
Pool::runHookScripts(const char *name,
	const boost::function<void (HookScriptOptions &)> &setup) const
{
	// A hook that is not configured counts as success, and `setup` is then not called. The `::`
	// below is needed because this method hides the global function of the same name.
	HookScriptOptions options;
	if (!prepareConfiguredHook(context, name, options)) {
		return true;
	}
	setup(options);
	return ::runHookScripts(options);
}

// createGroup() also calls this, since a sleeping collector chose its wake-up time without knowing
// the new group's deadlines.
void
Pool::wakeupGarbageCollector() {
	garbageCollectionCond.notify_all();
}

} // namespace ApplicationPool2
