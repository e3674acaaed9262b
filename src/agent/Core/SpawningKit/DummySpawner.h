// SpawningKit::DummySpawner: the spawner of the spawn method "dummy". It
// starts no process: every spawn fabricates a valid result with a made-up
// pid and one session socket on which nothing listens, so the pool can be
// exercised without applications.
//
// The factory keeps one for the whole core and hands it to every "dummy"
// group, so spawn() runs on several groups' spawning threads at once; the
// pid counter is atomic. cleanup() is called only by the pool's garbage
// collector.
#ifndef _CORVANE_SPAWNING_KIT_DUMMY_SPAWNER_H_
#define _CORVANE_SPAWNING_KIT_DUMMY_SPAWNER_H_

#include <atomic>
#include <memory>
#include <boost/cstdint.hpp>
#include <json/json.h>

#include <Core/SpawningKit/Spawner.h>

namespace SpawningKit {

class DummySpawner: public Spawner {
private:
	// The pid of the next spawn, across all groups; only grows.
	std::atomic<boost::int32_t> nextPid;

public:
	// Counts cleanup() calls.
	boost::int32_t cleanCount;

	explicit DummySpawner(Context *context);

	// The base operation, then spawnMethod "dummy".
	void setConfigFromAppPoolOptions(Config *config, Json::Value &extraArgs,
		const AppPoolOptions &options);

	// After the debug support's delay (interruptible), a DUMMY result with
	// the next pid, gupid "gupid-<pid>", a zero spawn duration and the socket
	// "tcp://127.0.0.1:1234" (protocol "session", the debug support's
	// concurrency or 1). Throws RuntimeException "An internal error!" for
	// the test switch, what setConfigFromAppPoolOptions() throws, and a
	// SpawnException should the fabricated result not validate.
	virtual Result spawn(const AppPoolOptions &options) override;
	virtual bool cleanable() const override;
	virtual void cleanup() override;
};

typedef std::shared_ptr<DummySpawner> DummySpawnerPtr;

} // namespace SpawningKit

#endif
