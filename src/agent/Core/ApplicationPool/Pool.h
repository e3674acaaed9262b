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
#include <ostream>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>
#include <boost/cstdint.hpp>
#include <boost/function.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <json/json.h>

#include <Core/ApplicationPool/Actions.h>
#include <Core/ApplicationPool/Context.h>
#include <Core/ApplicationPool/DisableResult.h>
#include <Core/ApplicationPool/GetWaiter.h>
#include <Core/ApplicationPool/Group.h>
#include <Core/ApplicationPool/PoolMutex.h>
#include <Core/ApplicationPool/ProcessList.h>
#include <Core/ApplicationPool/RestartMethod.h>
#include <Core/ApplicationPool/Ticket.h>
#include <DataStructures/StringKeyTable.h>
#include <Hooks.h>
#include <MemoryKit/palloc.h>
#include <RandomGenerator.h>
#include <Shared/ApiKey.h>
#include <SystemTools/ProcessMetricsCollector.h>
#include <SystemTools/SystemMetricsCollector.h>
#include <Utils/MessageBox.h>
#include <Utils/VariantMap.h>
#include <qel/condition_variable.h>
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
	// Microseconds.
	static const boost::uint64_t DEFAULT_SPAWN_FAILURE_BACKOFF_INITIAL = 1000000;
	static const boost::uint64_t DEFAULT_SPAWN_FAILURE_BACKOFF_MAX = 60000000;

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

	// ======== Option records of the administrative calls ========
	//
	// Each begins with the caller's authentication. Flags built from an API
	// request's query are true only for the value "true"; the API server
	// then copies the caller's uid and key (and its rights) in.

	struct AuthenticationOptions {
		// (uid_t) -1: no uid.
		uid_t uid;
		ApiKey apiKey;
		// Full administrative rights: the caller may read secrets (group
		// API keys, process sockets). Only the core's API server sets it.
		bool maySeeSecrets;

		AuthenticationOptions()
			: uid((uid_t) -1),
			  maySeeSecrets(false)
			{ }
	};

	struct RestartOptions: public AuthenticationOptions {
		// Handed to the group's restart unchanged.
		RestartMethod method;

		RestartOptions()
			: method(RM_DEFAULT)
			{ }
	};

	// The text report.
	struct InspectOptions: public AuthenticationOptions {
		bool colorize;
		bool verbose;

		InspectOptions()
			: colorize(false),
			  verbose(false)
			{ }

		explicit InspectOptions(const VariantMap &query)
			: colorize(query.getBool("colorize", false, false)),
			  verbose(query.getBool("verbose", false, false))
			{ }

		// Sees every group, and no secret: for the core's own state dumps.
		static InspectOptions makeAuthorized() {
			InspectOptions result;
			result.apiKey = ApiKey::makeSuper();
			return result;
		}
	};

	// The XML report.
	struct ToXmlOptions: public AuthenticationOptions {
		// API keys, the pool's wait list and the processes' sockets; only
		// together with maySeeSecrets.
		bool secrets;

		ToXmlOptions()
			: secrets(false)
			{ }

		explicit ToXmlOptions(const VariantMap &query)
			: secrets(query.getBool("secrets", false, false))
			{ }

		// Sees every group, and no secret: for the core's own state dumps.
		static ToXmlOptions makeAuthorized() {
			ToXmlOptions result;
			result.apiKey = ApiKey::makeSuper();
			return result;
		}
	};

	// The JSON reports.
	struct ToJsonOptions: public AuthenticationOptions {
		// Read by none of the JSON reports.
		bool secrets;
		// Only the groups named in groupFilter are reported.
		bool hasGroupFilter;
		StringKeyTable<bool> groupFilter;

		ToJsonOptions()
			: secrets(false),
			  hasGroupFilter(false)
			{ }

		explicit ToJsonOptions(const VariantMap &query)
			: secrets(query.getBool("secrets", false, false)),
			  hasGroupFilter(false)
			{ }
	};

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
		// Not 0: the monotonic time (microseconds) that spawn back-offs
		// read instead of the clock.
		std::atomic<boost::uint64_t> spawnBackoffClock{0};

		DebugSupport()
			: debugger(boost::make_shared<MessageBox>()),
			  messages(boost::make_shared<MessageBox>())
			{ }
	};
	typedef std::shared_ptr<DebugSupport> DebugSupportPtr;

	// ======== Garbage collection state ========

	// One pass of the garbage collector.
	struct GarbageCollectorState {
		// Microseconds, read once at the start of the pass.
		boost::uint64_t now;
		// The earliest future deadline seen; 0: none.
		boost::uint64_t nextGcRunTime;
		// Run after the pool lock is released.
		ActionList actions;
		// Whether the pass detached a process (its capacity must be handed on).
		bool detachedAny;

		explicit GarbageCollectorState(boost::uint64_t _now)
			: now(_now),
			  nextGcRunTime(0),
			  detachedAny(false)
			{ }
	};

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
	// Waited on with `syncher`; waits are interruption points.
	qel::condition_variable_any garbageCollectionCond;
	AbortLongRunningConnectionsCallback abortLongRunningConnectionsCallback;
	// ---- Out-of-band work ----
	// Microseconds that one out-of-band work request may take (connect,
	// write, wait for the answer). Set before processes request the work.
	boost::uint64_t oobwRequestTimeout = 60000000;
	// ---- Back-off after a failed spawn (Group::beginSpawnBackoff) ----
	// Microseconds; an initial back-off of 0 backs off never.
	boost::uint64_t spawnFailureBackoffInitial = DEFAULT_SPAWN_FAILURE_BACKOFF_INITIAL;
	boost::uint64_t spawnFailureBackoffMax = DEFAULT_SPAWN_FAILURE_BACKOFF_MAX;

	// ======== Core (PoolCore.cpp) ========

	// Collects the system metrics once; starts no thread.
	explicit Pool(Context *context);
	// REQUIRES: destroy() has finished.
	virtual ~Pool();
	Pool(const Pool &) = delete;
	Pool &operator=(const Pool &) = delete;

	// Under the pool lock: starts the analytics collector, then the garbage
	// collector (both interrupted and joined by destroy()).
	void initialize();
	void initDebugging();
	// REQUIRES: max > 0. A higher value serves waiters; a lower one stops
	// nothing.
	void setMax(unsigned int max);
	void setMaxIdleTime(unsigned long long microseconds);
	// Microseconds; takes effect at the next failed spawn. A maximum below
	// the initial back-off counts as the initial one.
	void setSpawnFailureBackoff(boost::uint64_t initial, boost::uint64_t max);
	// Every group's back-off ends: its next checkout spawns again.
	void endSpawnFailureBackoffs();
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
	// Wherever capacity may have become free (a process detached, a spawn
	// loop ended, a restart, a group gone, a higher `max`) or an idle
	// process may have appeared: the pool's own waiters first, then groups
	// waiting for capacity, then groups wanting more processes; while the
	// pool is still full and requests wait, idle processes of other groups
	// are freed for them. Before any self-check and before the lock is
	// released: a waiter left beside free room would wait for ever.
	void handOnFreedCapacity(ActionList &actions);
	// The pool's own wait list, or a group waiting for capacity.
	bool someoneWaitsForCapacity() const;
	// Appends an action that calls `callback` with the session or error.
	static void queueCallback(const GetCallback &callback, const SessionPtr &session,
		const ExceptionPtr &e, ActionList &actions);
	template<typename Queue>
	static void assignExceptionToGetWaiters(Queue &waitlist,
		const ExceptionPtr &exception, ActionList &actions);

	// ======== Giving up a wait (PoolWaiterRemoval.cpp) ========

	// Without the pool lock. The checkout whose callback carries `userData`
	// stops waiting, on the pool's list or any group's: its caller is gone.
	// Its callback is still called once, with a GetAbortedException, before
	// this returns. False when no such checkout waits (it was answered
	// already).
	virtual bool removeGetWaiter(const void *userData);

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

	// ======== Authorisation and finding (PoolAuthorization.cpp, PoolFinding.cpp) ========

	// True for uid 0 and the agent's effective uid (without the lock), else
	// when some group's processes run as `uid`.
	bool authorizeByUid(uid_t uid, bool lock = true) const;
	// True for the super key, else when a group has this key.
	bool authorizeByApiKey(const ApiKey &key, bool lock = true) const;
	// Compares every group's key in constant time; the first in table order
	// that equals `key`, or empty.
	GroupPtr findGroupByApiKey(const StaticString &key, bool lock = true) const;
	// Per group in table order its enabled, disabling and disabled
	// processes; detached ones are not included.
	ProcessList getProcesses(bool lock = true) const;
	ProcessPtr findProcessByGupid(const StaticString &gupid, bool lock = true) const;
	ProcessPtr findProcessByPid(pid_t pid, bool lock = true) const;

	// ======== State reports (PoolInspect.cpp, PoolXml.cpp, PoolJson.cpp) ========
	//
	// Each shows only the groups the caller is authorised for, and throws
	// SecurityException "Operation unauthorized" for a caller not authorised
	// for the pool. Secrets (API keys, sockets) only for a caller with
	// maySeeSecrets; environment variable values never.

	// The text report. With `lock` false the caller holds the pool lock (or,
	// for a crash dump, accepts a report that mixes moments).
	std::string inspect(const InspectOptions &options, bool lock = true) const;
	void inspectProcessList(const InspectOptions &options, std::ostream &stream,
		const Group *group, const ProcessList &processes) const;
	static const char *maybeColorize(const InspectOptions &options, const char *color);
	static const char *maybePluralize(unsigned int count, const char *singular,
		const char *plural);

	// The XML report; `lock` as for inspect().
	std::string toXml(const ToXmlOptions &options, bool lock = true) const;

	// One member per reported group, named after it. Take the pool lock.
	Json::Value inspectConfigInAdminPanelFormat(const ToJsonOptions &options) const;
	Json::Value inspectPropertiesInAdminPanelFormat(const ToJsonOptions &options) const;
	// The configuration form of one setting: an "ephemeral" entry when the
	// value differs from the default (type included), then a "default"
	// entry unless the default is null.
	static Json::Value makeSingleValueJsonConfigFormat(const Json::Value &value,
		const Json::Value &defaultValue = Json::Value());
	// Exactly one "ephemeral" entry, also for the empty string.
	static Json::Value makeSingleStrValueJsonConfigFormat(const StaticString &value);
	static Json::Value makeSingleStrValueJsonConfigFormat(const StaticString &value,
		const StaticString &defaultValue);
	// [] for the empty string, else one "ephemeral" entry.
	static Json::Value makeSingleNonEmptyStrValueJsonConfigFormat(const StaticString &value);

	// ======== Detaching processes (PoolDetaching.cpp) ========
	// The authorising forms throw SecurityException "Operation unauthorized"
	// (changing nothing) unless the caller is authorised for the process's
	// group. Callers acting for an API client use those only.

	// Without the pool lock; may block until the group's processes are gone.
	bool detachGroupByApiKey(const StaticString &key);
	// No rights checked. Without the pool lock. False when the process was
	// no longer alive.
	bool detachProcess(const ProcessPtr &process);
	// False for an unknown (or detached) pid.
	bool detachProcess(pid_t pid, const AuthenticationOptions &options);
	// False for an unknown (or detached) gupid.
	bool detachProcess(const std::string &gupid, const AuthenticationOptions &options);

	// ======== Restarting and disabling (PoolRestarting.cpp, PoolDisabling.cpp) ========

	// Without the pool lock. True when the group exists, also when a
	// restart under way made this one unnecessary. SecurityException
	// "Operation unauthorized" when the caller may not restart it.
	bool restartGroupByName(const StaticString &name, const RestartOptions &options);
	// Restarts every group of that root the caller is authorised for (also
	// one already restarting) and counts them; others are skipped quietly.
	unsigned int restartGroupsByAppRoot(const StaticString &appRoot,
		const RestartOptions &options);
	// No rights checked; without the pool lock. DR_ALREADY_DISABLED for an
	// unknown gupid. May block until the process's last session closed.
	DisableResult disableProcess(const StaticString &gupid);

	// ======== Garbage collection (PoolGarbageCollection.cpp) ========

	// REQUIRES: the pool lock. Starts "Pool garbage collector".
	void initializeGarbageCollection();
	// The collector thread's main loop.
	static void garbageCollect(PoolPtr self);
	// One pass, without the pool lock; returns the microseconds to sleep.
	boost::uint64_t realGarbageCollect();
	// The steps of a pass; they require the pool lock.
	void garbageCollectProcessesInGroup(GarbageCollectorState &state, Group *group);
	void checkWhetherProcessCanBeGarbageCollected(GarbageCollectorState &state,
		Group *group, const ProcessPtr &process, ProcessList &candidates);
	void maybeCleanPreloader(GarbageCollectorState &state, Group *group);
	static void maybeUpdateNextGcRuntime(GarbageCollectorState &state,
		boost::uint64_t time);

	// ======== Analytics collection (PoolAnalytics.cpp) ========

	// REQUIRES: the pool lock. Starts "Pool analytics collector".
	void initializeAnalyticsCollection();
	// The collector thread's main loop.
	static void collectAnalytics(PoolPtr self);
	// One pass, without the pool lock, measuring with `ps` and /proc.
	// Not interruptible.
	void realCollectAnalytics();
	// The same pass with the given measuring (tests hand in a collector with
	// a fixed `psOutput`, or a system-metrics step that fails).
	void realCollectAnalytics(const ProcessMetricsCollector &processMetricsCollector,
		const boost::function<void (SystemMetrics &)> &collectSystemMetrics);
	// After a pass: logs it and returns the microseconds to the system
	// clock's next 5-second mark.
	static boost::uint64_t analyticsSleepTime();
	static void collectPids(const ProcessList &processes, std::vector<pid_t> &pids);
	// Stores measured figures; appends processes whose OS process is gone
	// (not dummies) to `processesToDetach`.
	static void updateProcessMetrics(const ProcessList &processes,
		const ProcessMetricMap &allMetrics, ProcessList &processesToDetach);

	// ======== Shutdown (PoolShutdown.cpp) ========

	// REQUIRES: ALIVE; without the pool lock. Offers every process to
	// abortLongRunningConnectionsCallback (under the lock) and sets its
	// group's "min_processes" to 0. Checkouts still work afterwards.
	void prepareForShutdown();

	// ======== Self-checks (PoolSelfChecks.cpp) ========

	void verifyInvariants() const;
	void verifyExpensiveInvariants() const;
	void fullVerifyInvariants() const;

private:
	// Authorised for the pool as a whole (PoolReportAccess.cpp).
	bool reportAuthorized(const AuthenticationOptions &options) const;
	// Throws SecurityException "Operation unauthorized" unless authorised.
	void requireReportAuthorization(const AuthenticationOptions &options) const;
	static bool reportsGroup(const Group &group, const AuthenticationOptions &options);
	Json::Value inspectGroupsInAdminPanelFormat(const ToJsonOptions &options,
		void (Group::*inspectGroup)(Json::Value &) const) const;
	void writeXmlGroups(std::ostream &stream, const ToXmlOptions &options,
		bool secrets) const;

	// Authorised for the group by uid or by API key.
	static bool authorizedForGroup(const Group *group, const AuthenticationOptions &options);
	// With `lock` held: false for no process; throws when unauthorised;
	// else detaches it, releasing `lock` before the actions run.
	bool detachAuthorizedProcess(const ProcessPtr &process,
		const AuthenticationOptions &options, PoolLock &lock);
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
