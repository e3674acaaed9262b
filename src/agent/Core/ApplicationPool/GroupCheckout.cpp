// A group's side of a checkout: a session now, a waiter on getWaitlist or a
// queue-full refusal; serving waiters; what happens when a session ends or
// cannot connect.
#include <cassert>
#include <boost/bind/bind.hpp>
#include <boost/container/small_vector.hpp>

#include <Core/ApplicationPool/BackgroundHooks.h>
#include <Core/ApplicationPool/ErrorTransport.h>
#include <Core/ApplicationPool/Group.h>
#include <Core/ApplicationPool/Pool.h>
#include <Core/ApplicationPool/Session.h>
#include <Exceptions.h>
#include <LoggingKit/Logging.h>

namespace ApplicationPool2 {

using namespace std;

namespace {

const char QUEUE_FULL_HOOK[] = "queue_full_error";

} // namespace

SessionPtr
Group::get(const Options &newOptions, const GetCallback &callback,
	ActionList &actions)
{
	assert(isAlive());
	if (!m_restarting) {
		if (needsRestart(newOptions)) {
			restart(newOptions);
		} else {
			mergeOptions(newOptions);
		}
	}
	if (newOptions.noop) {
		return nullProcess->createSessionObject(nullptr);
	}
	// A spawn that failed a moment ago would fail again: checkouts get
	// its error for a while instead of starting a spawn each. (With no
	// enabled process a spawn is always wanted, so `backedOff` is known
	// where it is used below.)
	bool wantSpawn = shouldSpawnForGetAction();
	bool backedOff = wantSpawn && !m_restarting && !m_spawning && spawnBackedOff();
	if (wantSpawn && !backedOff) {
		if (spawn() == SR_POOL_FULL && enabledCount == 0) {
			freeCapacityAndSpawnForGet(actions);
		}
	}

	if (enabledCount > 0) {
		RouteResult result = route(newOptions);
		if (result.process != nullptr) {
			P_DEBUG("Session checked out from process " << result.process->inspect());
			return newSession(result.process, newOptions.currentTime,
				newOptions.callerThread);
		}
		if (pushGetWaiter(newOptions, callback, actions)) {
			P_DEBUG("No session checked out yet: all processes are at full capacity");
		}
		return SessionPtr();
	}

	if (backedOff) {
		answerFromSpawnBackoff(callback, actions);
		return SessionPtr();
	}
	assert(m_spawning || m_restarting || poolAtFullCapacity());
	if (disablingCount > 0 && !m_restarting) {
		Process *process = useNewRouting()
			? findBestProcess(disablingProcesses)
			: findProcessWithLowestBusyness(disablingProcesses);
		if (process != nullptr && !process->isTotallyBusy()) {
			return newSession(process, newOptions.currentTime,
				newOptions.callerThread);
		}
	}
	if (pushGetWaiter(newOptions, callback, actions)) {
		P_DEBUG("No session checked out yet: group is spawning or restarting");
	}
	return SessionPtr();
}

// The pool is full and this group has no enabled process: free idle
// processes of other groups until a spawn starts or none is left. The pool
// may be over a lowered `max`, so one freed process need not be enough;
// without a spawn the checkout waits as a group waiting for capacity.
void
Group::freeCapacityAndSpawnForGet(ActionList &actions) {
	P_INFO("Unable to spawn the the sole process for group " << getName()
		<< " because the max pool size has been reached. Trying "
		<< "to shutdown another idle process to free capacity...");
	while (true) {
		if (poolForceFreeCapacity(this, actions) == nullptr) {
			P_INFO("There are no processes right now that are eligible for "
				"shutdown. Will try again later.");
			return;
		}
		if (spawn() != SR_POOL_FULL) {
			return;
		}
	}
}

SessionPtr
Group::newSession(Process *process, boost::uint64_t now, unsigned int thread) {
	bool wasTotallyBusy = process->isTotallyBusy();
	SessionPtr session = process->newSession(now);
	assert(session != nullptr);
	Session *concrete = static_cast<Session *>(session.get());
	concrete->onInitiateFailure = _onSessionInitiateFailure;
	concrete->onClose = _onSessionClose;
	concrete->thread = thread;
	if (process->enabled == Process::ENABLED) {
		enabledProcessBusynessLevels[process->getIndex()] = process->busyness();
		if (!wasTotallyBusy && process->isTotallyBusy()) {
			nEnabledProcessesTotallyBusy++;
		}
	}
	return session;
}

bool
Group::pushGetWaiter(const Options &newOptions, const GetCallback &callback,
	ActionList &actions)
{
	unsigned int maxSize = newOptions.maxRequestQueueSize;
	if (!testOverflowRequestQueue()
	 && (maxSize == 0 || getWaitlist.size() < maxSize))
	{
		getWaitlist.emplace_back(newOptions, callback);
		return true;
	}

	Pool::queueCallback(callback, SessionPtr(),
		copyException(RequestQueueFullException(maxSize)), actions);
	HookScriptOptions hook;
	if (prepareHookScriptOptions(hook, QUEUE_FULL_HOOK)) {
		actions.push_back(boost::bind(runHookScriptsInBackground, hook));
	}
	return false;
}

namespace {

// The position of the first waiter of `thread` when it may be served
// before the waiters ahead of it: none of those has been passed over
// GET_WAITER_MAX_PASS_OVERS times. -1 otherwise, and when it is first
// anyway.
int
findWaiterToServeFirst(const Group &group, unsigned int thread) {
	if (thread == 0) {
		return -1;
	}
	for (unsigned int i = 0; i < group.getWaitlist.size(); i++) {
		const GetWaiter &waiter = group.getWaitlist[i];
		if (waiter.options.callerThread == thread) {
			return i == 0 ? -1 : (int) i;
		}
		if (waiter.passedOver >= GET_WAITER_MAX_PASS_OVERS) {
			return -1;
		}
	}
	return -1;
}

template<typename Deliver>
bool
serveGetWaiter(Group &group, unsigned int i, const Deliver &deliver, bool &finished) {
	GetWaiter &waiter = group.getWaitlist[i];
	Group::RouteResult result = group.route(waiter.options);
	finished = result.finished;
	if (result.process == nullptr) {
		return false;
	}
	deliver(waiter.callback, group.newSession(result.process, 0,
		waiter.options.callerThread));
	group.getWaitlist.erase(group.getWaitlist.begin() + i);
	return true;
}

// Serves waiters in arrival order: each routable one gets a session and
// leaves the list; a waiter for a busy process is passed over; the scan
// stops when routing says no later waiter can be served either. Before
// that, a waiter of `preferredThread` may go first (see
// findWaiterToServeFirst): its callback then runs on this thread's own
// loop instead of being handed to another one.
template<typename Deliver>
void
serveGetWaiters(Group &group, const Deliver &deliver, unsigned int preferredThread = 0) {
	bool done = false;
	int first = findWaiterToServeFirst(group, preferredThread);
	if (first > 0 && serveGetWaiter(group, first, deliver, done)) {
		for (int i = 0; i < first; i++) {
			group.getWaitlist[i].passedOver++;
		}
	}
	unsigned int i = 0;
	done = false;
	while (!done && i < group.getWaitlist.size()) {
		if (!serveGetWaiter(group, i, deliver, done)) {
			i++;
		}
	}
}

} // namespace

void
Group::assignSessionsToGetWaiters(ActionList &actions) {
	serveGetWaiters(*this, [&actions](const GetCallback &callback, const SessionPtr &session) {
		Pool::queueCallback(callback, session, ExceptionPtr(), actions);
	});
}

void
Group::assignSessionsToGetWaitersQuickly(PoolLock &lock, unsigned int closingThread) {
	if (getWaitlist.empty()) {
		verifyInvariants();
		lock.unlock();
		return;
	}

	boost::container::small_vector<GetAction, 8> served;
	served.reserve(getWaitlist.size());
	serveGetWaiters(*this, [&served](const GetCallback &callback, const SessionPtr &session) {
		GetAction action;
		action.callback = callback;
		action.session = session;
		served.push_back(action);
	}, closingThread);

	verifyInvariants();
	lock.unlock();
	for (const GetAction &action: served) {
		action.callback(action.session, ExceptionPtr());
	}
}

bool
Group::testOverflowRequestQueue() const {
	return pool->debugSupport != nullptr && pool->debugSupport->testOverflowRequestQueue;
}

void
Group::callAbortLongRunningConnectionsCallback(const ProcessPtr &process) {
	if (pool->abortLongRunningConnectionsCallback != nullptr) {
		pool->abortLongRunningConnectionsCallback(process);
	}
}

void
Group::_onSessionClose(Session *session) {
	Process *process = session->getProcess();
	assert(process != NULL);
	process->getGroup()->onSessionClose(process, session);
}

void
Group::_onSessionInitiateFailure(Session *session) {
	Process *process = session->getProcess();
	assert(process != NULL);
	process->getGroup()->onSessionInitiateFailure(process, session);
}

void
Group::onSessionClose(Process *process, Session *session) {
	// Declared before the lock: actions may drop sessions, whose close
	// takes the lock.
	ActionList actions;
	// The close may finish the group's shutdown on another thread.
	GroupPtr self = shared_from_this();
	ProcessPtr processRef(process);
	PoolLock lock(pool->syncher);
	assert(process->isAlive());
	assert(isAlive() || getLifeStatus() == SHUTTING_DOWN);

	P_DEBUG2("Session closed for process " << process->inspect());
	verifyInvariants();

	bool wasTotallyBusy = process->isTotallyBusy();
	process->sessionClosed(session);
	assert(process->isAlive());
	assert(process->enabled == Process::ENABLED
		|| process->enabled == Process::DISABLING
		|| process->enabled == Process::DETACHED);
	if (process->enabled == Process::ENABLED) {
		enabledProcessBusynessLevels[process->getIndex()] = process->busyness();
		if (wasTotallyBusy) {
			assert(nEnabledProcessesTotallyBusy >= 1);
			nEnabledProcessesTotallyBusy--;
		}
	}
	assert(!process->isTotallyBusy());

	bool maxRequestsReached = options.maxRequests > 0
		&& process->processed >= options.maxRequests;
	bool detachForCapacity = !maxRequestsReached
		&& process->sessions == 0
		&& getWaitlist.empty()
		&& (!pool->getWaitlist.empty() || anotherGroupIsWaitingForCapacity());
	bool finishDisabling = process->enabled == Process::DISABLING
		&& process->sessions == 0
		&& enabledCount > 0;

	if (maxRequestsReached || detachForCapacity) {
		if (detachForCapacity) {
			P_DEBUG("Process " << process->inspect() << " is no longer totally "
				"busy; detaching it in order to make room in the pool");
		} else {
			P_DEBUG("Process " << process->inspect() << " has reached its maximum "
				"number of requests (" << options.maxRequests << "); detaching it");
		}
		pool->detachProcessUnlocked(processRef, actions);
	} else if (finishDisabling) {
		removeProcessFromList(processRef, disablingProcesses);
		addProcessToList(processRef, disabledProcesses);
		removeFromDisableWaitlist(processRef, DR_DONE, actions);
		maybeInitiateOobw(process);
	}

	if (maxRequestsReached || detachForCapacity || finishDisabling) {
		pool->fullVerifyInvariants();
		lock.unlock();
		runAllActions(actions);
	} else {
		maybeInitiateOobw(process);
		if (!getWaitlist.empty() && process->enabled == Process::ENABLED) {
			assignSessionsToGetWaitersQuickly(lock, session->thread);
		}
	}
}

void
Group::onSessionInitiateFailure(Process *process, Session *session) {
	(void) session;
	ActionList actions;
	GroupPtr self = shared_from_this();
	ProcessPtr processRef(process);
	PoolLock lock(pool->syncher);
	assert(process->isAlive());
	assert(isAlive() || getLifeStatus() == SHUTTING_DOWN);

	if (process->enabled != Process::DETACHED && !process->isDummy()
	 && !process->osProcessExists())
	{
		// It ended without being asked to (crashed, killed, exited); the
		// analytics collector would have said the same at its next run.
		P_WARN("Process " << process->inspect()
			<< " no longer exists! Detaching it from the pool.");
	} else {
		P_DEBUG("Could not initiate a session with process " << process->inspect()
			<< ", detaching from pool if possible");
	}
	if (!pool->detachProcessUnlocked(processRef, actions)) {
		P_DEBUG("Process was already detached");
	}
	pool->fullVerifyInvariants();
	lock.unlock();
	runAllActions(actions);
}

} // namespace ApplicationPool2
