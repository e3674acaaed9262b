// ApplicationPool2::Group: the processes of one application group and the
// checkouts waiting for them. A group routes each checkout to one of its
// processes (or queues it), grows through its spawn loop, moves processes
// between its four lists (enabled, disabling, disabled, detached) and shuts
// down once when the pool detaches it.
//
// Owned by the pool's group table through a GroupPtr; its threads and, while
// it shuts down, `selfPointer` keep it alive as well. Every field but
// `lifeStatus` is guarded by the pool lock; `lifeStatus` is atomic and may
// be read without it. Operations that take an ActionList need the pool lock
// and append what must run after it is released (see Actions.h).
#ifndef _CORVANE_APPLICATION_POOL_GROUP_H_
#define _CORVANE_APPLICATION_POOL_GROUP_H_

#include <atomic>
#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <boost/container/small_vector.hpp>
#include <boost/cstdint.hpp>
#include <boost/thread/condition_variable.hpp>
#include <json/json.h>

#include <Core/ApplicationPool/Actions.h>
#include <Core/ApplicationPool/BasicGroupInfo.h>
#include <Core/ApplicationPool/Context.h>
#include <Core/ApplicationPool/DisableResult.h>
#include <Core/ApplicationPool/ExceptionPtr.h>
#include <Core/ApplicationPool/GetWaiter.h>
#include <Core/ApplicationPool/Options.h>
#include <Core/ApplicationPool/PoolMutex.h>
#include <Core/ApplicationPool/Process.h>
#include <Core/ApplicationPool/ProcessList.h>
#include <Core/ApplicationPool/RestartMethod.h>
#include <Core/SpawningKit/Factory.h>
#include <Core/SpawningKit/Spawner.h>
#include <Hooks.h>
#include <qel/dynamic_thread_group.h>

namespace ApplicationPool2 {

class Pool;
class Group;
class Session;
typedef std::shared_ptr<Group> GroupPtr;

enum SpawnResult {
	SR_OK,
	SR_ALREADY_SPAWNING,
	SR_RESTARTING,
	SR_GROUP_LIMIT,
	SR_POOL_FULL
};

enum AttachResult {
	AR_ATTACHED,
	AR_GROUP_LIMIT,
	AR_POOL_FULL,
	// This group is not waiting for capacity but another one is.
	AR_OTHER_GROUP_WAITING
};

class Group: public std::enable_shared_from_this<Group> {
public:
	enum LifeStatus {
		ALIVE,
		SHUTTING_DOWN,
		SHUT_DOWN
	};

	// `finished`: no later waiter can be routed either. A null process with
	// `finished` false: this one waits for a busy process, later ones may go.
	struct RouteResult {
		Process *process;
		bool finished;

		RouteResult(Process *p = nullptr, bool f = false)
			: process(p),
			  finished(f)
			{ }
	};

	// A checkout result decided under the lock, delivered after it.
	struct GetAction {
		GetCallback callback;
		SessionPtr session;
	};

	struct DisableWaiter {
		ProcessPtr process;
		DisableCallback callback;

		DisableWaiter(const ProcessPtr &p, const DisableCallback &cb)
			: process(p),
			  callback(cb)
			{ }
	};

	static const boost::uint32_t THREAD_STACK_SIZE = 256 * 1024;

	BasicGroupInfo info;
	Pool *pool;

	// ---- Restart bookkeeping (restarts hang on these) ----
	boost::int64_t lastRestartFileMtime;
	boost::int64_t lastRestartFileCheckTime;
	unsigned int restartsInitiated;

	// 1 while the spawn loop works on a process, else 0.
	short processesBeingSpawned;
	std::atomic<boost::uint8_t> lifeStatus;
	bool m_spawning: 1;
	bool m_restarting: 1;
	bool alwaysRestartFileExists: 1;
	// The last spawn loop ended with a spawn error and none started since:
	// the pool spawns for this group again only when requests wait for it,
	// not for its minimum or busy processes (two failing applications would
	// otherwise set each other's spawns off for ever).
	bool m_spawnFailed: 1;

	// ---- Back-off after a failed spawn (GroupSpawnBackoff.cpp) ----
	// Microseconds of the last back-off; 0: the last spawn did not fail.
	// Doubles (up to the pool's maximum) while failures repeat.
	boost::uint64_t spawnBackoffDelay;
	// Monotonic microseconds until which checkouts that would spawn get
	// `spawnBackoffError` instead; 0: none.
	boost::uint64_t spawnBackoffEnd;
	// The failure, as handed to the checkouts of the back-off.
	ExceptionPtr spawnBackoffError;

	// The spawn loop and out-of-band work threads.
	qel::dynamic_thread_group interruptableThreads;
	std::string restartFile;
	std::string alwaysRestartFile;
	// For "noop" checkouts; made by initialize().
	ProcessPtr nullProcess;
	bool detachedProcessesCheckerActive;
	boost::condition_variable_any detachedProcessesCheckerCond;
	Action shutdownCallback;
	// Holds the group from shutdown() to finishShutdown().
	GroupPtr selfPointer;

	// Persisted; per-request fields cleared; "api_key" and "group_uuid" set.
	Options options;
	std::string uuid;

	int enabledCount;
	int disablingCount;
	int disabledCount;
	int nEnabledProcessesTotallyBusy;
	ProcessList enabledProcesses;
	ProcessList disablingProcesses;
	ProcessList disabledProcesses;
	ProcessList detachedProcesses;
	// busyness() of each enabled process, in list order.
	std::vector<int> enabledProcessBusynessLevels;
	std::deque<GetWaiter> getWaitlist;
	std::deque<DisableWaiter> disableWaitlist;
	// Set exactly while ALIVE.
	SpawningKit::SpawnerPtr spawner;

	// ======== Life (GroupLife.cpp) ========

	// Throws what the spawner factory throws for the options (an unknown
	// spawn method); no group is made then. Spawns nothing.
	Group(Pool *pool, const Options &options);
	~Group();
	Group(const Group &) = delete;
	Group &operator=(const Group &) = delete;

	// Makes the null process. The pool calls it right after construction.
	void initialize();
	// REQUIRES: ALIVE, empty getWaitlist. Detaches everything; `callback`
	// (may be empty) runs once the last detached process is gone.
	void shutdown(const Action &callback, ActionList &actions);
	bool shutdownCanFinish() const;
	// REQUIRES: SHUTTING_DOWN.
	void finishShutdown(ActionList &actions);

	bool isAlive() const { return getLifeStatus() == ALIVE; }
	LifeStatus getLifeStatus() const {
		return (LifeStatus) lifeStatus.load(std::memory_order_seq_cst);
	}
	const std::string &getName() const { return info.name; }
	const BasicGroupInfo &getInfo() const { return info; }
	const ApiKey &getApiKey() const { return info.apiKey; }
	Pool *getPool() const { return pool; }
	Context *getContext() const { return info.context; }
	const ResourceLocator &getResourceLocator() const;
	const WrapperRegistry::Registry &getWrapperRegistry() const;

	static ApiKey generateApiKey(const Pool *pool);
	static std::string generateUuid(const Pool *pool);
	void resetOptions(const Options &newOptions, Options *destination = nullptr);
	// Takes the four options that follow every request.
	void mergeOptions(const Options &options);
	bool restarting() const { return m_restarting; }
	// REQUIRES: ALIVE.
	void cleanupSpawner(ActionList &actions);
	static void doCleanupSpawner(SpawningKit::SpawnerPtr spawner);
	static void interruptAndJoinAllThreads(GroupPtr group);

	// ======== Checkout (GroupCheckout.cpp) ========

	// A session now, or empty when the checkout was queued or refused (its
	// callback then runs later or through `actions`). REQUIRES: ALIVE.
	SessionPtr get(const Options &options, const GetCallback &callback,
		ActionList &actions);
	// A session for the event-loop thread `thread` (Options::callerThread).
	SessionPtr newSession(Process *process, boost::uint64_t now = 0,
		unsigned int thread = 0);
	// True when queued; a refusal queues the queue-full callback and hook.
	bool pushGetWaiter(const Options &options, const GetCallback &callback,
		ActionList &actions);
	void assignSessionsToGetWaiters(ActionList &actions);
	// Releases `lock`, then calls the served callbacks itself. A session
	// that just closed on `closingThread` (0: none) first serves the first
	// waiter of that thread, unless an earlier waiter has been passed over
	// GET_WAITER_MAX_PASS_OVERS times; the others in arrival order.
	void assignSessionsToGetWaitersQuickly(PoolLock &lock, unsigned int closingThread = 0);
	bool testOverflowRequestQueue() const;
	void callAbortLongRunningConnectionsCallback(const ProcessPtr &process);

	// Session hooks: called without the pool lock; take it themselves.
	static void _onSessionClose(Session *session);
	static void _onSessionInitiateFailure(Session *session);
	void onSessionClose(Process *process, Session *session);
	void onSessionInitiateFailure(Process *process, Session *session);

	unsigned int getProcessCount() const {
		return enabledCount + disablingCount + disabledCount;
	}
	unsigned int capacityUsed() const {
		return enabledCount + disablingCount + disabledCount + processesBeingSpawned;
	}
	bool processLowerLimitsSatisfied() const {
		return capacityUsed() >= options.minProcesses;
	}
	bool processUpperLimitsReached() const {
		return options.maxProcesses != 0 && capacityUsed() >= options.maxProcesses;
	}
	bool allEnabledProcessesAreTotallyBusy() const {
		return enabledCount > 0 && nEnabledProcessesTotallyBusy == enabledCount;
	}
	bool isWaitingForCapacity() const {
		return enabledProcesses.empty() && processesBeingSpawned == 0
			&& !m_restarting && !getWaitlist.empty();
	}
	bool garbageCollectable(boost::uint64_t now) const {
		(void) now;
		return false;
	}

	// ======== Routing (GroupRouting.cpp) ========

	RouteResult route(const Options &options) const;
	bool useNewRouting() const;
	static Process *findBestProcess(const ProcessList &list);
	Process *findBestProcessPreferringStickySessionId(unsigned int id) const;
	static Process *findProcessWithLowestBusyness(const ProcessList &list);
	Process *findEnabledProcessWithLowestBusyness() const;
	Process *findProcessWithStickySessionIdOrLowestBusyness(unsigned int id) const;
	Process *findProcessWithStickySessionId(unsigned int id) const;

	// ======== Spawning (GroupSpawning.cpp) ========

	// REQUIRES: ALIVE. Not held back by a spawn back-off: a checkout tests
	// spawnBackedOff() itself, and the pool's other reasons to spawn (a
	// group's minimum, waiters left without a process, a disable) are no
	// request retrying a failing application.
	SpawnResult spawn();
	bool spawning() const { return m_spawning; }
	bool spawnFailed() const { return m_spawnFailed; }
	bool allowSpawn() const;
	bool shouldSpawn() const;
	bool shouldSpawnForGetAction() const;
	unsigned int generateStickySessionId() const;
	ProcessPtr createNullProcessObject();
	// `options`: the spawn loop's own copy, which names the output
	// watcher's log file and user (read outside the pool lock).
	// `generation`: the restart generation the spawn loop started in (read
	// under the lock then; the spawning thread must not read the member).
	ProcessPtr createProcessObject(const SpawningKit::Spawner &spawner,
		const SpawningKit::Result &result, const Options &options,
		unsigned int generation);
	bool poolAtFullCapacity() const;

	// ---- Back-off after a failed spawn (GroupSpawnBackoff.cpp) ----
	// Whether checkouts now get the last spawn error instead of a spawn.
	// Reads the monotonic clock only during a back-off.
	bool spawnBackedOff() const;
	// After a failed spawn: the next back-off begins (none when the pool's
	// initial back-off is 0) and `error`, when it is a spawn error, learns
	// when the next attempt will be made. Returns the error for the
	// requests that waited for the spawn.
	ExceptionPtr beginSpawnBackoff(const ExceptionPtr &error);
	// A spawn succeeded, the group restarts or the configuration changed.
	void endSpawnBackoff();
	// Gives the checkout the back-off's error, through `actions`.
	void answerFromSpawnBackoff(const GetCallback &callback, ActionList &actions);

	ProcessPtr poolForceFreeCapacity(const Group *exclude, ActionList &actions);
	void wakeUpGarbageCollector();
	Group *findOtherGroupWaitingForCapacity() const;
	bool anotherGroupIsWaitingForCapacity() const {
		return findOtherGroupWaitingForCapacity() != nullptr;
	}

	// ======== Process lists (GroupProcessLists.cpp) ========

	void addProcessToList(const ProcessPtr &process, ProcessList &destination);
	void removeProcessFromList(const ProcessPtr &process, ProcessList &source);
	AttachResult attach(const ProcessPtr &process, ActionList &actions);
	// Quiet (one debug line) for a DETACHED process or a group not ALIVE.
	void detach(const ProcessPtr &process, ActionList &actions);
	void detachAll(ActionList &actions);
	void startCheckingDetachedProcesses(bool immediately);
	bool prepareHookScriptOptions(HookScriptOptions &options, const char *name);
	// Queue an action that starts the hook on a detached "Hook: <name>"
	// thread; the process's values are copied now.
	void queueAttachHooks(const ProcessPtr &process, ActionList &actions);
	void queueDetachHooks(const ProcessPtr &process, ActionList &actions);
	void setupAttachOrDetachHook(const ProcessPtr &process,
		HookScriptOptions &options) const;

	// ======== Disabling (GroupDisabling.cpp) ========

	// DR_DONE, DR_ALREADY_DISABLED and DR_ERROR are final and the callback
	// is not called; after DR_PENDING it is called once, after the lock.
	DisableResult disable(const ProcessPtr &process, const DisableCallback &callback);
	void enable(const ProcessPtr &process, ActionList &actions);
	void removeFromDisableWaitlist(const ProcessPtr &process, DisableResult result,
		ActionList &actions);
	void clearDisableWaitlist(DisableResult result, ActionList &actions);
	void enableAllDisablingProcesses(ActionList &actions);

	// ======== Restart (GroupRestart.cpp) ========

	// Whether the restart files ask for a restart now; may update the
	// restart-file fields. False during a restart.
	bool needsRestart(const Options &options);
	// Detaches every process and makes a new spawner on a "Group
	// restarter: " thread. REQUIRES: ALIVE; the caller tests restarting().
	void restart(const Options &options, RestartMethod method = RM_DEFAULT);

	// ======== Out-of-band work (GroupOobw.cpp) ========

	// Takes the pool lock itself.
	void requestOOBW(const ProcessPtr &process);
	bool oobwAllowed() const;
	bool shouldInitiateOobw(Process *process) const;
	void maybeInitiateOobw(Process *process);
	void initiateOobw(const ProcessPtr &process);
	// The disable callback of initiateOobw(); takes the pool lock itself.
	void lockAndMaybeInitiateOobw(const ProcessPtr &process, DisableResult result,
		GroupPtr self);
	void initiateNextOobwRequest();

	// ======== Authorisation (GroupAuthorization.cpp) ========

	// True for uid 0, else when the group's processes run as `uid` (the
	// user switching rules over the group's options). A group whose user
	// cannot be resolved authorises no uid but 0.
	bool authorizeByUid(uid_t uid) const;
	// True for the super key or the group's own key.
	bool authorizeByApiKey(const ApiKey &key) const;

	// ======== Reports (GroupXml.cpp, GroupAdminPanelJson.cpp) ========
	// Under the pool lock.

	// The inside of one "group" element. Secrets: the API key, the "api_key"
	// option and the processes' sockets.
	void inspectXml(std::ostream &stream, bool includeSecrets) const;
	// Sets one member of `result` (an object) per setting, in the
	// configuration form; environment variable values as "[FILTERED]".
	void inspectConfigInAdminPanelFormat(Json::Value &result) const;
	// Sets "path", "startup_file", "start_command", "type", "user", "group".
	void inspectPropertiesInAdminPanelFormat(Json::Value &result) const;

	// ======== Self-checks (GroupSelfChecks.cpp) ========

	bool selfCheckingEnabled() const;
	void verifyInvariants() const;
	void verifyExpensiveInvariants() const;
	bool verifyNoRequestsOnGetWaitlistAreRoutable() const;

private:
	static void spawnThreadMain(GroupPtr self, SpawningKit::SpawnerPtr spawner,
		Options options, unsigned int restartsInitiated);
	void spawnThreadRealMain(const SpawningKit::SpawnerPtr &spawner,
		const Options &options, unsigned int restartsInitiated);
	// One locked section of the spawn loop; true when the loop is done.
	bool finishSpawnIteration(const ProcessPtr &process, const ExceptionPtr &error,
		bool &attached, ActionList &actions);
	bool debugSpawnLoopIteration();
	void freeCapacityAndSpawnForGet(ActionList &actions);
	void detachedProcessesCheckerMain(GroupPtr self);
	// One pass of the checker; true when it stopped.
	bool checkDetachedProcessesOnce(ActionList &actions);
	// After a detach or refused attach: enabledCount 0 with disabling
	// processes must either spawn or give them back to routing.
	void keepDisablingProcessesServed(ActionList &actions);
	void initializeRestartFilePaths();

	// ---- Restart ----
	static void finalizeRestart(GroupPtr self, Options oldOptions, Options newOptions,
		RestartMethod method, SpawningKit::FactoryPtr factory,
		unsigned int restartsInitiated, ActionList actions);
	// Steps of finalizeRestart under the pool lock.
	void installRestartSpawner(const Options &newOptions,
		SpawningKit::SpawnerPtr &newSpawner, ActionList &actions);
	void failRestart(const ExceptionPtr &error, ActionList &actions);

	// ---- Out-of-band work ----
	static void spawnThreadOOBWRequest(GroupPtr self, ProcessPtr process,
		std::string description);
	// The network exchange of the request, without the pool lock.
	void performOobwRequest(const ProcessPtr &process, Socket *socket);
	// The process's out-of-band work ends: back to OOBW_NOT_ACTIVE, and
	// back into routing when the work took it out of ENABLED.
	void endOobw(const ProcessPtr &process, ActionList &actions);
};

} // namespace ApplicationPool2

#endif
