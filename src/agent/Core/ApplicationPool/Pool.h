// ApplicationPool2::Pool: the application pool as a whole: one Group per
// application group name, the pool-wide process limit `max`, the pool's own
// wait list for checkouts that find neither a group nor room for one, and
// the one lock (`syncher`) that guards the pool, its groups, processes and
// sessions.
//
// Always owned by a PoolPtr (its threads hold one too). The core creates
// one over a finalized Context, calls the setters, and ends with destroy()
// before the last PoolPtr goes. Methods whose name ends in Unlocked, and
// every method taking an ActionList, need the pool lock; the others take it
// themselves unless their comment says otherwise.
#ifndef _CORVANE_APPLICATION_POOL_POOL_H_
#define _CORVANE_APPLICATION_POOL_POOL_H_

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <boost/cstdint.hpp>
#include <boost/function.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <Core/ApplicationPool/Actions.h>
#include <Core/ApplicationPool/Context.h>
#include <Core/ApplicationPool/DisableResult.h>
#include <Core/ApplicationPool/GetWaiter.h>
#include <Core/ApplicationPool/Group.h>
#include <Core/ApplicationPool/PoolMutex.h>
#include <Core/ApplicationPool/Ticket.h>
#include <DataStructures/StringKeyTable.h>
#include <Hooks.h>
#include <MemoryKit/palloc.h>
#include <RandomGenerator.h>
#include <SystemTools/SystemMetricsCollector.h>
#include <Utils/MessageBox.h>
#include <qel/dynamic_thread_group.h>

namespace SpawningKit {
	class Context;
}

namespace ApplicationPool2 {

class Pool;
typedef std::shared_ptr<Pool> PoolPtr;

class Pool: public std::enable_shared_from_this<Pool> {
public:
	enum LifeStatus {
		ALIVE,
		PREPARED_FOR_SHUTDOWN,
		SHUTTING_DOWN,
		SHUT_DOWN
	};

	static const unsigned int DEFAULT_MAX = 6;
	static const boost::uint64_t DEFAULT_MAX_IDLE_TIME = 60000000;

	struct DetachGroupWaitTicket {
		boost::mutex syncher;
		boost::condition_variable cond;
		bool done = false;
	};
	typedef std::shared_ptr<DetachGroupWaitTicket> DetachGroupWaitTicketPtr;

	struct DisableWaitTicket {
		boost::mutex syncher;
		boost::condition_variable cond;
		DisableResult result = DR_PENDING;
		bool done = false;
	};
	typedef std::shared_ptr<DisableWaitTicket> DisableWaitTicketPtr;

	// Test harness hooks only; nothing in normal operation depends on them.
	// Background work sends to `debugger` and waits on `messages`.
	struct DebugSupport {
		MessageBoxPtr debugger;
		MessageBoxPtr messages;
		// Guards `spawnLoopIteration`.
		boost::mutex syncher;
		unsigned int spawnLoopIteration = 0;
		// Switches that tests flip while pool threads read them.
		// Step the spawn loop through the boxes.
		std::atomic<bool> spawning{false};
		// Step the detached processes checker through the boxes.
		std::atomic<bool> detachedProcessesChecker{false};
		std::atomic<bool> oobw{false};
		std::atomic<bool> restarting{false};
		// Refuse every checkout that would wait, as if the queue were full.
		std::atomic<bool> testOverflowRequestQueue{false};

		DebugSupport()
			: debugger(boost::make_shared<MessageBox>()),
			  messages(boost::make_shared<MessageBox>())
			{ }
	};
	typedef std::shared_ptr<DebugSupport> DebugSupportPtr;

	typedef void (*AbortLongRunningConnectionsCallback)(const ProcessPtr &process);

	mutable PoolMutex syncher;
	unsigned int max;
	boost::uint64_t maxIdleTime;
	bool selfchecking;
	Context *context;
	// Garbage collector, analytics collector, group restarters.
	qel::dynamic_thread_group interruptableThreads;
	// Detached processes checkers: waited for, never interrupted.
	qel::dynamic_thread_group nonInterruptableThreads;
	LifeStatus lifeStatus;
	StringKeyTable<GroupPtr> groups;
	cvn_pool_t *palloc;
	// "top-level queue": only while the pool is at full capacity.
	std::vector<GetWaiter> getWaitlist;
	DebugSupportPtr debugSupport;
	SystemMetricsCollector systemMetricsCollector;
	SystemMetrics systemMetrics;
	boost::condition_variable_any garbageCollectionCond;
	AbortLongRunningConnectionsCallback abortLongRunningConnectionsCallback;

	// ======== Core (PoolCore.cpp) ========

	// Collects the system metrics once; starts no thread.
	explicit Pool(Context *context);
	// REQUIRES: destroy() has finished.
	virtual ~Pool();
	Pool(const Pool &) = delete;
	Pool &operator=(const Pool &) = delete;

	void initDebugging();
	// REQUIRES: max > 0. A higher value serves waiters; a lower one stops
	// nothing.
	void setMax(unsigned int max);
	void setMaxIdleTime(unsigned long long microseconds);
	void enableSelfChecking(bool enabled);

	unsigned int capacityUsedUnlocked() const;
	bool atFullCapacityUnlocked() const;
	unsigned int capacityUsed() const;
	bool atFullCapacity() const;
	unsigned int getProcessCount(bool lock = true) const;
	unsigned int getGroupCount() const;
	bool isSpawning(bool lock = true) const;
	Context *getContext() const { return context; }
	// Virtual, as asyncGet: the request controller's tests answer checkouts
	// with sessions and errors of their own.
	virtual SpawningKit::Context *getSpawningKitContext() const;
	const RandomGeneratorPtr &getRandomGenerator() const;
	// Without the lock (the caller holds it).
	GroupPtr getGroup(const char *name);
	// RuntimeException "Could not find group: " + name.
	std::pair<uid_t, gid_t> getGroupRunUidAndGids(const StaticString &appGroupName);
	// Runs the hook's scripts on this thread; true without such a hook.
	bool runHookScripts(const char *name,
		const boost::function<void (HookScriptOptions &)> &setup) const;
	void wakeupGarbageCollector();

	// ======== Checkout (PoolCheckout.cpp) ========

	// The callback is called exactly once (GetCallback.h). With `lockNow`
	// false the caller holds the pool lock and passes its own action list,
	// to which every action (the callback included) is appended.
	virtual void asyncGet(const Options &options, const GetCallback &callback,
		bool lockNow = true, ActionList *callerActions = nullptr);
	// Without the pool lock. Rethrows the checkout's error in its own type.
	SessionPtr get(const Options &options, Ticket *ticket);
	// Without the pool lock. Spawns nothing.
	GroupPtr findOrCreateGroup(const Options &options);

	Group *findMatchingGroup(const Options &options) const;
	// Throws what the group's constructor throws; nothing is entered then.
	GroupPtr createGroup(const Options &options);
	// An empty pointer when the group cannot be made; the checkout's
	// callback then gets the error through `actions`.
	GroupPtr createGroupAndAsyncGetFromIt(const Options &options,
		const GetCallback &callback, ActionList &actions);
	void forceDetachGroup(const GroupPtr &group, const Action &callback,
		ActionList &actions);
	ProcessPtr findOldestIdleProcess(const Group *exclude = nullptr) const;
	ProcessPtr findBestProcessToTrash() const;
	ProcessPtr forceFreeCapacity(const Group *exclude, ActionList &actions);
	// False (nothing done) for a process not alive, already DETACHED, or in
	// a group that is not ALIVE.
	bool detachProcessUnlocked(const ProcessPtr &process, ActionList &actions);
	void possiblySpawnMoreProcessesForExistingGroups();
	void assignSessionsToGetWaiters(ActionList &actions);
	// Appends an action that calls `callback` with the session or error.
	static void queueCallback(const GetCallback &callback, const SessionPtr &session,
		const ExceptionPtr &e, ActionList &actions);
	template<typename Queue>
	static void assignExceptionToGetWaiters(Queue &waitlist,
		const ExceptionPtr &exception, ActionList &actions);

	// ======== Administration and shutdown (PoolAdmin.cpp) ========

	// Without the pool lock. Waits until the group's processes are gone.
	bool detachGroupByName(const HashedStaticString &name);
	// REQUIRES: ALIVE or PREPARED_FOR_SHUTDOWN; without the pool lock and
	// not on a pool thread.
	void destroy();

	static void syncDetachGroupCallback(const DetachGroupWaitTicketPtr &ticket);
	static void waitDetachGroupCallback(const DetachGroupWaitTicketPtr &ticket);
	static void syncDisableProcessCallback(const ProcessPtr &process,
		DisableResult result, const DisableWaitTicketPtr &ticket);

	// ======== Self-checks (PoolSelfChecks.cpp) ========

	void verifyInvariants() const;
	void verifyExpensiveInvariants() const;
	void fullVerifyInvariants() const;

private:
	void serveNewGroupOnFullPool(const Options &options,
		const GetCallback &callback, ActionList &actions);
	void failPoolWaiters(const std::string &message, ActionList &actions);
};

template<typename Queue>
void
Pool::assignExceptionToGetWaiters(Queue &waitlist, const ExceptionPtr &exception,
	ActionList &actions)
{
	while (!waitlist.empty()) {
		queueCallback(waitlist.front().callback, SessionPtr(), exception, actions);
		waitlist.erase(waitlist.begin());
	}
}

} // namespace ApplicationPool2

#endif
