// A group's spawn loop: one "Group process spawner: " thread that makes one
// process at a time, attaches it and serves waiters with it, until the group
// has enough processes or may not have more. Also when a spawn is wanted or
// allowed, how process objects are made, and the bridges to the pool's
// capacity.
#include <cassert>
#include <cstdlib>
#include <boost/bind/bind.hpp>

#include <Core/ApplicationPool/ErrorTransport.h>
#include <Core/ApplicationPool/Group.h>
#include <Core/ApplicationPool/Pool.h>
#include <Core/ApplicationPool/SpawnErrorProcessing.h>
#include <Core/SpawningKit/Config.h>
#include <Core/SpawningKit/Exceptions.h>
#include <Core/SpawningKit/Journey.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/StrIntUtils.h>
#include <Utils/ScopeGuard.h>
#include <qel/interruption.h>

namespace ApplicationPool2 {

using namespace std;

namespace {

const char SPAWN_LOOP_DONE[] = "Spawn loop done";

[[noreturn]] void
throwSimulatedSpawnFailure() {
	SpawningKit::Config config;
	SpawningKit::Journey journey(SpawningKit::SPAWN_DIRECTLY, false);
	journey.setStepErrored(SpawningKit::SPAWNING_KIT_PREPARATION, true);
	SpawningKit::SpawnException e(SpawningKit::INTERNAL_ERROR, journey, &config);
	e.setSummary("Simulated failure");
	throw e.finalize();
}

} // namespace

SpawnResult
Group::spawn() {
	assert(isAlive());
	if (m_spawning) {
		return SR_ALREADY_SPAWNING;
	} else if (m_restarting) {
		return SR_RESTARTING;
	} else if (processUpperLimitsReached()) {
		return SR_GROUP_LIMIT;
	} else if (poolAtFullCapacity()) {
		return SR_POOL_FULL;
	}

	P_DEBUG("Requested spawning of new process for group " << getName());
	Options loopOptions = options.copyAndPersist();
	loopOptions.clearPerRequestFields();
	interruptableThreads.create_thread(
		boost::bind(spawnThreadMain, shared_from_this(), spawner, loopOptions,
			restartsInitiated),
		"Group process spawner: " + getName(),
		THREAD_STACK_SIZE);
	m_spawning = true;
	m_spawnFailed = false;
	processesBeingSpawned++;
	return SR_OK;
}

// The group's own conditions come before the pool-wide capacity sum: the
// result is the same, and a checkout that needs no spawn walks no groups.
bool
Group::allowSpawn() const {
	return isAlive() && !processUpperLimitsReached() && !poolAtFullCapacity();
}

bool
Group::shouldSpawn() const {
	return isAlive()
		&& !processUpperLimitsReached()
		&& (!processLowerLimitsSatisfied()
			|| allEnabledProcessesAreTotallyBusy()
			|| !getWaitlist.empty())
		&& !poolAtFullCapacity();
}

bool
Group::shouldSpawnForGetAction() const {
	return enabledCount == 0 || shouldSpawn();
}

unsigned int
Group::generateStickySessionId() const {
	while (true) {
		unsigned int id = (unsigned int) rand();
		if (id != 0 && findProcessWithStickySessionId(id) == nullptr) {
			return id;
		}
	}
}

ProcessPtr
Group::createNullProcessObject() {
	Json::Value json;
	json["pid"] = 0;
	json["gupid"] = "0";
	json["spawner_creation_time"] = 0;
	json["spawn_start_time"] = 0;
	// The process model knows a dummy by its type; such a process is
	// never signalled (pid 0 would reach the whole process group).
	json["type"] = "dummy";
	json["sockets"] = Json::Value(Json::arrayValue);
	ProcessPtr process = Process::create(&info, restartsInitiated, json);
	process->shutdownNotRequired();
	return process;
}

ProcessPtr
Group::createProcessObject(const SpawningKit::Spawner &spawner,
	const SpawningKit::Result &result, const Options &options, unsigned int generation)
{
	Json::Value args;
	args["spawner_creation_time"] = (Json::UInt64) spawner.creationTime;
	args["app_log_file"] = options.appLogFile.toString();
	args["user"] = options.user.toString();
	return Process::create(&info, generation, result, args);
}

bool
Group::poolAtFullCapacity() const {
	return pool->atFullCapacityUnlocked();
}

ProcessPtr
Group::poolForceFreeCapacity(const Group *exclude, ActionList &actions) {
	return pool->forceFreeCapacity(exclude, actions);
}

void
Group::wakeUpGarbageCollector() {
	pool->wakeupGarbageCollector();
}

Group *
Group::findOtherGroupWaitingForCapacity() const {
	if (pool->groups.size() == 1) {
		return nullptr;
	}
	StringKeyTable<GroupPtr>::ConstIterator it(pool->groups);
	while (*it != nullptr) {
		Group *group = it.getValue().get();
		if (group != this && group->isWaitingForCapacity()) {
			return group;
		}
		it.next();
	}
	return nullptr;
}

void
Group::spawnThreadMain(GroupPtr self, SpawningKit::SpawnerPtr spawner,
	Options options, unsigned int restartsInitiated)
{
	self->spawnThreadRealMain(spawner, options, restartsInitiated);
}

// Test support: reports the iteration and waits for the test's word; true
// when the test wants this iteration's spawn to fail.
bool
Group::debugSpawnLoopIteration() {
	Pool::DebugSupportPtr debug = pool->debugSupport;
	if (debug == nullptr || !debug->spawning) {
		return false;
	}
	qel::this_thread::interruption_point();
	unsigned int iteration;
	{
		boost::lock_guard<boost::mutex> l(debug->syncher);
		iteration = ++debug->spawnLoopIteration;
	}
	string number = toString(iteration);
	P_DEBUG("Begin spawn loop iteration " << number);
	debug->debugger->send("Begin spawn loop iteration " + number);
	vector<string> answers;
	answers.push_back("Proceed with spawn loop iteration " + number);
	answers.push_back("Fail spawn loop iteration " + number);
	MessagePtr answer = debug->messages->recvAny(answers);
	return answer->name == answers[1];
}

void
Group::spawnThreadRealMain(const SpawningKit::SpawnerPtr &spawner,
	const Options &loopOptions, unsigned int loopGeneration)
{
	qel::this_thread::disable_interruption di;
	qel::this_thread::disable_syscall_interruption dsi;
	Pool::DebugSupportPtr debug = pool->debugSupport;
	bool done = false;

	while (!done) {
		ProcessPtr process;
		ExceptionPtr error;
		try {
			qel::this_thread::restore_interruption ri(di);
			qel::this_thread::restore_syscall_interruption rsi(dsi);
			if (debugSpawnLoopIteration()) {
				throwSimulatedSpawnFailure();
			}
			SpawningKit::Result result = spawner->spawn(loopOptions);
			process = createProcessObject(*spawner, result, loopOptions, loopGeneration);
		} catch (const qel::thread_interrupted &) {
			return;
		} catch (const boost::thread_interrupted &) {
			return;
		} catch (SpawningKit::SpawnException &e) {
			// The report reads random bytes and writes files, which can fail
			// too; the waiting requests must still get the spawn error, and
			// nothing may escape this thread.
			try {
				processAndLogNewSpawnException(e, loopOptions, getContext());
			} catch (const std::exception &reportError) {
				P_ERROR("Could not spawn process for application " << loopOptions.appRoot
					<< ": " << e.what() << "\n  (the error report failed: "
					<< reportError.what() << ")");
			}
			error = copyException(e);
		} catch (const qel::tracable_exception &e) {
			error = copyException(e);
		}

		// Runs after the lock was released, unless the process was attached.
		ScopeGuard guard(boost::bind(Process::forceTriggerShutdownAndCleanup,
			process.get()));
		ActionList actions;
		{
			PoolLock lock(pool->syncher);
			if (!isAlive()) {
				if (process != nullptr) {
					P_DEBUG("Group is being shut down so dropping process "
						<< process->inspect() << " which we just spawned and exiting spawn loop");
				} else {
					P_DEBUG("The group is being shut down. A process failed "
						"to be spawned anyway, so ignoring this error and exiting spawn loop");
				}
				break;
			}
			if (restartsInitiated != loopGeneration) {
				if (process != nullptr) {
					P_DEBUG("A restart was issued for the group, so dropping process "
						<< process->inspect() << " which we just spawned and exiting spawn loop");
				} else {
					P_DEBUG("A restart was issued for the group. A process failed "
						"to be spawned anyway, so ignoring this error and exiting spawn loop");
				}
				break;
			}
			bool attached = false;
			done = finishSpawnIteration(process, error, attached, actions);
			if (attached) {
				guard.clear();
			}
			pool->fullVerifyInvariants();
		}
		runAllActions(actions);
	}

	if (debug != nullptr && debug->spawning) {
		debug->debugger->send(SPAWN_LOOP_DONE);
	}
}

// Steps 6 to 9 of an iteration, under the pool lock.
bool
Group::finishSpawnIteration(const ProcessPtr &process, const ExceptionPtr &error,
	bool &attached, ActionList &actions)
{
	verifyInvariants();
	assert(m_spawning);
	assert(processesBeingSpawned > 0);
	processesBeingSpawned--;
	assert(processesBeingSpawned == 0);

	bool done = false;
	if (process != nullptr) {
		AttachResult result = attach(process, actions);
		if (result == AR_ATTACHED) {
			attached = true;
			endSpawnBackoff();
			if (getWaitlist.empty()) {
				// Idle, it may be what another application's waiter needs.
				pool->handOnFreedCapacity(actions);
			} else {
				assignSessionsToGetWaiters(actions);
			}
			P_DEBUG("New process count = " << enabledCount
				<< ", remaining get waiters = " << getWaitlist.size());
		} else {
			done = true;
			P_DEBUG("Unable to attach spawned process " << process->inspect());
			keepDisablingProcessesServed(actions);
		}
	} else {
		if (enabledCount == 0) {
			enableAllDisablingProcesses(actions);
		}
		Pool::assignExceptionToGetWaiters(getWaitlist, beginSpawnBackoff(error), actions);
		m_spawnFailed = true;
		done = true;
	}

	done = done
		|| (processLowerLimitsSatisfied() && getWaitlist.empty())
		|| processUpperLimitsReached()
		|| poolAtFullCapacity();
	m_spawning = !done;
	if (done) {
		P_DEBUG(SPAWN_LOOP_DONE);
		if (!attached) {
			// Nothing took the place this loop held. After a failed spawn
			// this group wants no new spawn of its own.
			pool->handOnFreedCapacity(actions);
		}
	} else {
		processesBeingSpawned++;
		P_DEBUG("Continue spawning");
	}
	return done;
}

} // namespace ApplicationPool2
