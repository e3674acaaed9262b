// A group's restart: when the restart files ask for one, and how a restart
// detaches every process, makes a new spawner on a "Group restarter: "
// thread without the pool lock, and installs it unless a newer restart or a
// shutdown came in between.
#include <cassert>
#include <cerrno>
#include <sys/stat.h>
#include <boost/bind/bind.hpp>

#include <Core/ApplicationPool/ErrorTransport.h>
#include <Core/ApplicationPool/Group.h>
#include <Core/ApplicationPool/Pool.h>
#include <LoggingKit/Logging.h>
#include <SystemTools/SystemTime.h>
#include <qel/interruption.h>

namespace ApplicationPool2 {

using namespace std;

namespace {

// Whether `path` can be examined; its modification time then goes to
// `mtime`. A missing file and a directory on the way that cannot be
// searched count alike: as missing.
bool
statRestartFile(const string &path, boost::int64_t *mtime = nullptr) {
	struct stat buf;
	int ret;
	do {
		ret = ::stat(path.c_str(), &buf);
	} while (ret == -1 && errno == EINTR);
	if (ret == 0 && mtime != nullptr) {
		*mtime = (boost::int64_t) buf.st_mtime;
	}
	return ret == 0;
}

// 0 for a file that cannot be examined.
boost::int64_t
restartFileMtime(const string &path) {
	boost::int64_t mtime = 0;
	statRestartFile(path, &mtime);
	return mtime;
}

void
sendToDebugger(const Pool::DebugSupportPtr &debug, const char *message) {
	if (debug != nullptr && debug->restarting) {
		debug->debugger->send(message);
	}
}

} // namespace

bool
Group::needsRestart(const Options &newOptions) {
	if (m_restarting) {
		return false;
	}
	boost::int64_t now = newOptions.currentTime != 0
		? (boost::int64_t) (newOptions.currentTime / 1000000)
		: (boost::int64_t) SystemTime::get();

	if (lastRestartFileCheckTime == 0) {
		// A restart file that is there when the group is made restarts
		// nothing: it is only remembered.
		lastRestartFileMtime = restartFileMtime(restartFile);
		lastRestartFileCheckTime = now;
		return false;
	}
	if (lastRestartFileCheckTime > now - (boost::int64_t) newOptions.statThrottleRate) {
		if (alwaysRestartFileExists) {
			alwaysRestartFileExists = statRestartFile(alwaysRestartFile);
		}
		return alwaysRestartFileExists;
	}

	lastRestartFileCheckTime = now;
	boost::int64_t mtime = restartFileMtime(restartFile);
	bool result = mtime != 0 && mtime != lastRestartFileMtime;
	lastRestartFileMtime = mtime;
	if (!result) {
		alwaysRestartFileExists = statRestartFile(alwaysRestartFile);
		result = alwaysRestartFileExists;
	}
	return result;
}

void
Group::restart(const Options &newOptions, RestartMethod method) {
	assert(isAlive());
	P_DEBUG("Restarting group " << getName());

	// A spawn loop in its spawn call sees the new generation and drops what
	// it made.
	restartsInitiated++;
	processesBeingSpawned = 0;
	m_spawning = false;
	// The failure was the old code's: the new one may spawn when capacity
	// frees up, to give the group its minimum again.
	m_spawnFailed = false;
	endSpawnBackoff();
	m_restarting = true;
	uuid = generateUuid(pool);
	// The options' view must follow the new text.
	options.groupUuid = uuid;

	ActionList actions;
	detachAll(actions);
	// Neither the detached processes nor a spawn count any more.
	pool->handOnFreedCapacity(actions);

	Options oldOptions = options.copyAndPersist();
	oldOptions.clearPerRequestFields();
	Options restartOptions = newOptions.copyAndPersist();
	restartOptions.clearPerRequestFields();
	pool->interruptableThreads.create_thread(
		boost::bind(finalizeRestart, shared_from_this(), oldOptions, restartOptions,
			method, getContext()->spawningKitFactory, restartsInitiated, actions),
		"Group restarter: " + getName(),
		THREAD_STACK_SIZE);
}

void
Group::finalizeRestart(GroupPtr self, Options oldOptions, Options newOptions,
	RestartMethod method, SpawningKit::FactoryPtr factory,
	unsigned int restartsInitiated, ActionList actions)
{
	// Carried for the administrator's choice; every restart is the same.
	(void) method;
	runAllActions(actions);
	actions.clear();
	qel::this_thread::disable_interruption di;
	qel::this_thread::disable_syscall_interruption dsi;

	// newOptions with this restart's API key and uuid, from oldOptions
	// (owned copies: the group's own fields are not read without the lock).
	Options spawnOptions = newOptions.copyAndPersist();
	spawnOptions.apiKey = oldOptions.apiKey;
	spawnOptions.groupUuid = oldOptions.groupUuid;
	SpawningKit::SpawnerPtr newSpawner;
	ExceptionPtr error;
	try {
		newSpawner = factory->create(spawnOptions);
	} catch (const qel::tracable_exception &e) {
		error = copyException(e);
	}

	Pool *pool = self->pool;
	Pool::DebugSupportPtr debug = pool->debugSupport;
	if (debug != nullptr && debug->restarting) {
		{
			qel::this_thread::restore_interruption ri(di);
			qel::this_thread::restore_syscall_interruption rsi(dsi);
			qel::this_thread::interruption_point();
		}
		debug->debugger->send("About to end restarting");
		debug->messages->recv("Finish restarting");
	}

	SpawningKit::SpawnerPtr oldSpawner;
	{
		PoolLock lock(pool->syncher);
		if (!self->isAlive()) {
			P_DEBUG("Group " << self->getName() << " is shutting down, so aborting restart");
			return;
		}
		if (restartsInitiated != self->restartsInitiated) {
			P_DEBUG("Restart of group " << self->getName()
				<< " aborted because a new restart was initiated concurrently");
			sendToDebugger(debug, "Restarting aborted");
			return;
		}
		pool->verifyInvariants();
		assert(self->m_restarting);
		if (error != nullptr) {
			self->failRestart(error, actions);
		} else {
			oldSpawner = self->spawner;
			self->installRestartSpawner(newOptions, newSpawner, actions);
		}
		self->verifyInvariants();
	}
	// Its destructor may be slow; never under the lock.
	oldSpawner.reset();
	runAllActions(actions);
	if (error == nullptr) {
		P_DEBUG("Restart of group " << self->getName() << " done");
		sendToDebugger(debug, "Restarting done");
	} else {
		sendToDebugger(debug, "Restarting failed");
	}
}

void
Group::installRestartSpawner(const Options &newOptions,
	SpawningKit::SpawnerPtr &newSpawner, ActionList &actions)
{
	resetOptions(newOptions);
	spawner = newSpawner;
	newSpawner.reset();
	m_restarting = false;

	if (shouldSpawn()) {
		spawn();
	} else if (isWaitingForCapacity()) {
		P_INFO("Group " << getName() << " is waiting for capacity to become "
			"available. Trying to shutdown another idle process to free capacity...");
		if (pool->forceFreeCapacity(this, actions) != nullptr) {
			spawn();
		} else {
			P_INFO("There are no processes right now that are eligible for "
				"shutdown. Will try again later.");
		}
	}
}

// No spawner could be made for the restart's options (an unknown spawn
// method, for one): the restart ends here, the group keeps its spawner and
// options, and the waiters learn the error as from a failed spawn.
void
Group::failRestart(const ExceptionPtr &error, ActionList &actions) {
	P_ERROR("Cannot restart group " << getName() << ": " << error->what());
	m_restarting = false;
	if (enabledCount == 0) {
		enableAllDisablingProcesses(actions);
	}
	Pool::assignExceptionToGetWaiters(getWaitlist, error, actions);
	pool->handOnFreedCapacity(actions);
}

} // namespace ApplicationPool2
