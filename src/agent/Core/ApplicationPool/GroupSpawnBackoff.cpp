// A group's back-off after a failed spawn: for a while, checkouts that
// would start a spawn get the failure again instead, so that a broken
// application does not turn every request into a new spawn attempt (and a
// new error page). The back-off starts at the pool's initial time and
// doubles while failures repeat, up to its maximum; a successful spawn, a
// restart of the group or a configuration change ends it. All under the
// pool lock.
#include <algorithm>
#include <memory>

#include <Core/ApplicationPool/Group.h>
#include <Core/ApplicationPool/Pool.h>
#include <Core/SpawningKit/Exceptions.h>
#include <LoggingKit/Logging.h>
#include <SystemTools/SystemTime.h>

namespace ApplicationPool2 {

namespace {

boost::uint64_t
monotonicNow(const Pool *pool) {
	const Pool::DebugSupport *debug = pool->debugSupport.get();
	if (debug != nullptr && debug->spawnBackoffClock != 0) {
		return debug->spawnBackoffClock;
	}
	return SystemTime::getMonotonicUsecWithGranularity<SystemTime::GRAN_10MSEC>();
}

} // namespace

bool
Group::spawnBackedOff() const {
	return spawnBackoffEnd != 0 && monotonicNow(pool) < spawnBackoffEnd;
}

ExceptionPtr
Group::beginSpawnBackoff(const ExceptionPtr &error) {
	boost::uint64_t initial = pool->spawnFailureBackoffInitial;
	if (initial == 0) {
		endSpawnBackoff();
		return error;
	}
	boost::uint64_t longest = std::max(initial, pool->spawnFailureBackoffMax);
	spawnBackoffDelay = std::min(longest,
		spawnBackoffDelay == 0 ? initial : spawnBackoffDelay * 2);
	spawnBackoffEnd = monotonicNow(pool) + spawnBackoffDelay;
	P_DEBUG("Spawning for group " << getName() << " backs off for "
		<< spawnBackoffDelay / 1000000.0 << " s after a failed spawn");

	const SpawningKit::SpawnException *spawnError =
		dynamic_cast<const SpawningKit::SpawnException *>(error.get());
	if (spawnError == nullptr) {
		spawnBackoffError = error;
		return error;
	}
	// Copies made before the error is shared: it is read-only afterwards.
	std::shared_ptr<SpawningKit::SpawnException> waited =
		std::make_shared<SpawningKit::SpawnException>(*spawnError);
	waited->setNextAttemptTime(SystemTime::getUsec() + spawnBackoffDelay);
	std::shared_ptr<SpawningKit::SpawnException> repeated =
		std::make_shared<SpawningKit::SpawnException>(*waited);
	repeated->setRepeated(true);
	spawnBackoffError = repeated;
	return waited;
}

void
Group::endSpawnBackoff() {
	spawnBackoffDelay = 0;
	spawnBackoffEnd = 0;
	spawnBackoffError.reset();
}

void
Group::answerFromSpawnBackoff(const GetCallback &callback, ActionList &actions) {
	P_DEBUG("Spawning for group " << getName() << " is backed off; the checkout "
		"gets the last spawn error");
	Pool::queueCallback(callback, SessionPtr(), spawnBackoffError, actions);
}

} // namespace ApplicationPool2
