// The four process lists of a group and the moves between them: attaching
// a spawned process, detaching processes, the detached processes checker
// that sees detached processes to their end, and the attach and detach
// hooks.
#include <cassert>
#include <csignal>
#include <boost/bind/bind.hpp>
#include <boost/chrono.hpp>

#include <Core/ApplicationPool/BackgroundHooks.h>
#include <Core/ApplicationPool/Group.h>
#include <Core/ApplicationPool/Pool.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/StrIntUtils.h>
#include <qel/interruption.h>

namespace ApplicationPool2 {

using namespace std;

namespace {

const char ATTACH_HOOK[] = "attached_process";
const char DETACH_HOOK[] = "detached_process";
// Upper bound on the pause between two passes; a notify on the checker's condition variable ends
// it sooner.
const unsigned int CHECKER_INTERVAL_MSEC = 100;

} // namespace

// Puts a process that is in no list at the end of `destination` and makes its state, its index and
// the group's counters agree with that list. It does not undo the old membership: callers first
// use removeProcessFromList, or empty the old list and reset its counters themselves as detachAll
// does.
void
Group::addProcessToList(const ProcessPtr &process, ProcessList &destination) {
	destination.push_back(process);
	process->setIndex(destination.size() - 1);
	if (&destination == &enabledProcesses) {
		process->enabled = Process::ENABLED;
		enabledCount++;
		// Kept parallel to enabledProcesses: routing finds the smallest entry here and uses its
		// position as an index into the process list, so both must grow together.
		enabledProcessBusynessLevels.push_back(process->busyness());
		if (process->isTotallyBusy()) {
			nEnabledProcessesTotallyBusy++;
		}
	} else if (&destination == &disablingProcesses) {
		process->enabled = Process::DISABLING;
		disablingCount++;
	} else if (&destination == &disabledProcesses) {
		assert(process->sessions == 0);
		process->enabled = Process::DISABLED;
		disabledCount++;
	} else if (&destination == &detachedProcesses) {
		// Detaching only marks the process. It is still alive and may have sessions; the checker
		// triggers its shutdown later.
		assert(process->isAlive());
		process->enabled = Process::DETACHED;
		if (!options.abortWebsocketsOnProcessShutdown && options.appType == "nodejs") {
			process->signalProcess(SIGINT);
		}
		callAbortLongRunningConnectionsCallback(process);
	} else {
		P_BUG("Unknown destination list");
	}
}

// The reverse of addProcessToList, for one process. `process->enabled` must still name the list it
// leaves, because it selects the counter to lower. That state is left as it was, so it is stale
// until addProcessToList sets the new one.
void
Group::removeProcessFromList(const ProcessPtr &processRef, ProcessList &source) {
	// `processRef` may be the list's own element.
	ProcessPtr process = processRef;
	unsigned int index = process->getIndex();
	assert(index < source.size() && source[index] == process);
	source.erase(source.begin() + index);
	process->setIndex(-1);

	switch (process->enabled) {
	case Process::ENABLED:
		assert(&source == &enabledProcesses);
		enabledCount--;
		if (process->isTotallyBusy()) {
			nEnabledProcessesTotallyBusy--;
		}
		break;
	case Process::DISABLING:
		assert(&source == &disablingProcesses);
		disablingCount--;
		break;
	case Process::DISABLED:
		assert(&source == &disabledProcesses);
		disabledCount--;
		break;
	case Process::DETACHED:
		assert(&source == &detachedProcesses);
		break;
	default:
		P_BUG("Unknown 'enabled' state " << (int) process->enabled);
	}

	// Everything behind the gap moved down one place. Removing index 1 of four processes turns the
	// old indexes 2 and 3 into 1 and 2; without this the next removal would fail the index
	// assertion above.
	for (unsigned int i = index; i < source.size(); i++) {
		source[i]->setIndex(i);
	}
	if (&source == &enabledProcesses) {
		enabledProcessBusynessLevels.clear();
		for (const ProcessPtr &p: enabledProcesses) {
			enabledProcessBusynessLevels.push_back(p->busyness());
		}
		enabledProcessBusynessLevels.shrink_to_fit();
	}
}

// Makes a spawned process available for checkouts, or refuses it. On any result but AR_ATTACHED
// nothing has been changed and the process is in no list, so it remains the caller's to deal with.
AttachResult
Group::attach(const ProcessPtr &process, ActionList &actions) {
	assert(process->getGroup() == nullptr || process->getGroup() == this);
	assert(process->isAlive());
	assert(isAlive());

	if (processUpperLimitsReached()) {
		return AR_GROUP_LIMIT;
	} else if (poolAtFullCapacity()) {
		return AR_POOL_FULL;
	} else if (!isWaitingForCapacity() && anotherGroupIsWaitingForCapacity()) {
		return AR_OTHER_GROUP_WAITING;
	}

	process->initializeStickySessionId(generateStickySessionId());
	// -1 leaves the process's own concurrency alone. An override has to come before
	// addProcessToList, which counts the process as totally busy or not at that moment.
	if (options.forceMaxConcurrentRequestsPerProcess != -1) {
		process->forceMaxConcurrency(options.forceMaxConcurrentRequestsPerProcess);
	}
	P_DEBUG("Attaching process " << process->inspect());
	addProcessToList(process, enabledProcesses);

	// With an enabled process present, pending disables can complete for processes without
	// sessions. One process may have several waiters: given waiters for A, A and B, where A is
	// idle and B has 2 sessions, the first moves A to the disabled list, the second finds it there
	// already, both get DR_DONE, and only B's waiter remains.
	deque<DisableWaiter> remaining;
	for (const DisableWaiter &waiter: disableWaitlist) {
		const ProcessPtr &p = waiter.process;
		assert(p->enabled == Process::DISABLING || p->enabled == Process::DISABLED);
		if (p->sessions > 0) {
			remaining.push_back(waiter);
			continue;
		}
		if (p->enabled == Process::DISABLING) {
			P_DEBUG("Disabling DISABLING process " << p->inspect()
				<< "; disable command succeeded immediately");
			removeProcessFromList(p, disablingProcesses);
			addProcessToList(p, disabledProcesses);
		} else {
			P_DEBUG("Disabling (already disabled) DISABLING process " << p->inspect()
				<< "; disable command succeeded immediately");
		}
		// Queued, not called: a callback such as lockAndMaybeInitiateOobw takes the pool lock
		// itself, so the caller runs the actions after releasing it.
		actions.push_back(boost::bind(waiter.callback, p, DR_DONE));
	}
	disableWaitlist = remaining;

	wakeUpGarbageCollector();
	queueAttachHooks(process, actions);
	return AR_ATTACHED;
}

void
Group::detach(const ProcessPtr &processRef, ActionList &actions) {
	// `processRef` may be an element of the list it leaves.
	ProcessPtr process = processRef;
	assert(process->getGroup() == this);
	assert(process->isAlive());
	if (process->enabled == Process::DETACHED || !isAlive()) {
		P_DEBUG("Detaching process " << process->inspect()
			<< ", which was already being detached");
		return;
	}
	P_DEBUG("Detaching process " << process->inspect());

	switch (process->enabled) {
	case Process::ENABLED:
	case Process::DISABLING:
		assert(enabledCount > 0 || disablingCount > 0);
		if (process->enabled == Process::ENABLED) {
			removeProcessFromList(process, enabledProcesses);
		} else {
			removeProcessFromList(process, disablingProcesses);
			// Whoever waited for this disable must still get an answer. Out-of-band work, for one,
			// treats any result but DR_DONE as a reason to abort.
			removeFromDisableWaitlist(process, DR_ALREADY_DISABLED, actions);
		}
		break;
	// Only DISABLED gets here, since DETACHED returned above.
	default:
		assert(!disabledProcesses.empty());
		removeProcessFromList(process, disabledProcesses);
		break;
	}

	addProcessToList(process, detachedProcesses);
	startCheckingDetachedProcesses(false);
	queueDetachHooks(process, actions);
	keepDisablingProcessesServed(actions);
}

// A group whose last enabled process went while others are still being
// disabled would leave their disables (and checkouts) hanging: spawn a
// replacement when allowed, else give the disabling processes back.
void
Group::keepDisablingProcessesServed(ActionList &actions) {
	// A spawn already under way is enough: when its process is attached, attach goes through the
	// disable waitlist.
	if (enabledCount != 0 || disablingCount == 0 || processesBeingSpawned > 0) {
		return;
	}
	if (!allowSpawn() || spawn() != SR_OK) {
		enableAllDisablingProcesses(actions);
	}
}

// Moves whole lists at once. Each list is swapped empty before its processes are added to the
// detached one, so removeProcessFromList is never involved and the counters and busyness levels
// have to be reset by hand below.
void
Group::detachAll(ActionList &actions) {
	assert(isAlive());
	P_DEBUG("Detaching all processes in group " << getName());
	ProcessList *lists[] = { &enabledProcesses, &disablingProcesses, &disabledProcesses };
	for (ProcessList *list: lists) {
		ProcessList processes;
		processes.swap(*list);
		for (const ProcessPtr &process: processes) {
			addProcessToList(process, detachedProcesses);
		}
	}
	enabledProcessBusynessLevels.clear();
	enabledCount = 0;
	disablingCount = 0;
	disabledCount = 0;
	nEnabledProcessesTotallyBusy = 0;
	clearDisableWaitlist(DR_ALREADY_DISABLED, actions);
	startCheckingDetachedProcesses(false);
}

void
Group::startCheckingDetachedProcesses(bool immediately) {
	if (detachedProcessesCheckerActive) {
		if (immediately) {
			detachedProcessesCheckerCond.notify_all();
		}
		return;
	}
	P_DEBUG("Starting detached processes checker");
	pool->nonInterruptableThreads.create_thread(
		boost::bind(&Group::detachedProcessesCheckerMain, this, shared_from_this()),
		"Detached processes checker: " + getName(),
		THREAD_STACK_SIZE);
	// Set after the thread exists, so a create_thread that throws does not leave the group
	// believing it has a checker. The caller must hold the pool lock: the new thread needs it
	// before it asserts this flag.
	detachedProcessesCheckerActive = true;
}

// Repeats passes until one reports that it stopped. The `self` argument keeps the group alive for
// as long as the thread runs.
void
Group::detachedProcessesCheckerMain(GroupPtr self) {
	(void) self;
	Pool::DebugSupportPtr debug = pool->debugSupport;
	if (debug != nullptr && debug->detachedProcessesChecker) {
		debug->debugger->send("About to start detached processes checker");
		debug->messages->recv("Proceed with starting detached processes checker");
	}

	while (true) {
		ActionList actions;
		PoolLock lock(pool->syncher);
		bool stopped = checkDetachedProcessesOnce(actions);
		if (stopped) {
			lock.unlock();
			runAllActions(actions);
			return;
		}
		// Gives up the pool lock while waiting, so sessions can end and further processes can be
		// detached between passes.
		detachedProcessesCheckerCond.wait_for(lock,
			boost::chrono::milliseconds(CHECKER_INTERVAL_MSEC));
	}
}

// One pass, under the pool lock.
bool
Group::checkDetachedProcessesOnce(ActionList &actions) {
	assert(detachedProcessesCheckerActive);
	// Ends the checker even if detached processes are still listed.
	if (getLifeStatus() == SHUT_DOWN || qel::this_thread::interruption_requested()) {
		P_DEBUG("Stopping detached processes checker");
		detachedProcessesCheckerActive = false;
		return true;
	}

	if (!detachedProcesses.empty()) {
		P_DEBUG2("Checking whether any of the " << detachedProcesses.size()
			<< " detached processes have exited...");
		ProcessList gone;
		// A process advances at most one stage per pass: one that is idle now gets its shutdown
		// triggered, and is cleaned up in a later pass at the earliest.
		for (const ProcessPtr &process: detachedProcesses) {
			switch (process->getLifeStatus()) {
			case Process::ALIVE:
				if (process->canTriggerShutdown()) {
					P_DEBUG("Detached process " << process->inspect()
						<< " has 0 active sessions now. Triggering shutdown.");
					process->triggerShutdown();
					assert(process->getLifeStatus() == Process::SHUTDOWN_TRIGGERED);
				}
				break;
			case Process::SHUTDOWN_TRIGGERED:
				if (process->canCleanup()) {
					P_DEBUG("Detached process " << process->inspect()
						<< " has shut down. Cleaning up associated resources.");
					process->cleanup();
					assert(process->getLifeStatus() == Process::DEAD);
					gone.push_back(process);
				} else if (process->shutdownTimeoutExpired()) {
					P_WARN("Detached process " << process->inspect()
						<< " didn't shut down within 1 minute. Forcefully killing it with SIGKILL.");
					// The process stays in the list after the kill; a later pass cleans it up once
					// canCleanup() agrees.
					process->signalProcess(SIGKILL);
				}
				break;
			default:
				P_BUG("Unknown 'lifeStatus' state " << (int) process->getLifeStatus());
			}
		}
		// Removed only now, because erasing from detachedProcesses would invalidate the loop
		// above.
		for (const ProcessPtr &process: gone) {
			removeProcessFromList(process, detachedProcesses);
		}
	}

	if (detachedProcesses.empty()) {
		P_DEBUG("Stopping detached processes checker");
		// Cleared under the same lock that found the list empty, so a later detach sees no active
		// checker and starts a new one.
		detachedProcessesCheckerActive = false;
		if (shutdownCanFinish()) {
			finishShutdown(actions);
		}
		verifyInvariants();
		verifyExpensiveInvariants();
		return true;
	}
	verifyInvariants();
	verifyExpensiveInvariants();
	return false;
}

// False means there is no agent configuration, and `hookOptions` is then untouched. True does not
// promise a configured hook: the spec falls back to an empty string. The key is the prefix plus
// the name, such as "hook_attached_process".
bool
Group::prepareHookScriptOptions(HookScriptOptions &hookOptions, const char *name) {
	Context *context = getContext();
	boost::lock_guard<boost::mutex> l(context->agentConfigSyncher);
	if (context->agentConfig.isNull()) {
		return false;
	}
	hookOptions.name = name;
	hookOptions.spec = context->agentConfig.get(string("hook_") + name, "").asString();
	return true;
}

void
Group::setupAttachOrDetachHook(const ProcessPtr &process,
	HookScriptOptions &hookOptions) const
{
	hookOptions.environment.push_back(make_pair("CORVANE_PROCESS_PID",
		toString(process->getPid())));
	hookOptions.environment.push_back(make_pair("CORVANE_APP_ROOT",
		options.appRoot.toString()));
}

void
Group::queueAttachHooks(const ProcessPtr &process, ActionList &actions) {
	HookScriptOptions values;
	setupAttachOrDetachHook(process, values);
	// The environment is built now and copied into the action, so the hook does not need the
	// process when it runs later.
	actions.push_back(boost::bind(startConfiguredHook, getContext(),
		string(ATTACH_HOOK), values.environment));
}

void
Group::queueDetachHooks(const ProcessPtr &process, ActionList &actions) {
	HookScriptOptions values;
	setupAttachOrDetachHook(process, values);
	actions.push_back(boost::bind(startConfiguredHook, getContext(),
		string(DETACH_HOOK), values.environment));
}

} // namespace ApplicationPool2
