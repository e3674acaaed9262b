// The pool fixture over a pool context whose spawner factory hands out
// TestSpawners: every process is a forked child listening (through the
// spawner) on a Unix socket of its own, and each spawner the factory makes
// is remembered with the uuid of the group it was made for.
#ifndef _CORVANE_TEST_TEST_SPAWNER_POOL_FIXTURE_H_
#define _CORVANE_TEST_TEST_SPAWNER_POOL_FIXTURE_H_

#include <map>
#include <memory>
#include <string>

#include <PoolTestSupport.h>
#include "PoolFixture.h"

namespace PoolTests {

class RecordingSpawnerFactory: public TestSupport::TestSpawnerFactory {
public:
	explicit RecordingSpawnerFactory(SpawningKit::Context *context)
		: TestSupport::TestSpawnerFactory(context)
		{ }

	virtual SpawningKit::SpawnerPtr create(const SpawningKit::AppPoolOptions &options) override {
		SpawningKit::SpawnerPtr spawner = TestSupport::TestSpawnerFactory::create(options);
		// Only the spawner's holders keep it.
		lastSpawner.reset();
		boost::lock_guard<boost::mutex> l(mutex);
		byGroupUuid[options.groupUuid.toString()] =
			std::static_pointer_cast<TestSupport::TestSpawner>(spawner);
		return spawner;
	}

	// The spawner made for options with this "group_uuid"; the factory
	// holds a weak reference only, so that a dropped spawner is seen gone.
	std::weak_ptr<TestSupport::TestSpawner> madeFor(const std::string &uuid) {
		boost::lock_guard<boost::mutex> l(mutex);
		return byGroupUuid[uuid];
	}

private:
	boost::mutex mutex;
	std::map<std::string, std::weak_ptr<TestSupport::TestSpawner>> byGroupUuid;
};

class TestSpawnerPoolTest: public PoolTest {
protected:
	TestSupport::PoolTestContext testContext;
	std::shared_ptr<RecordingSpawnerFactory> factory;

	void SetUp() override {
		factory = std::make_shared<RecordingSpawnerFactory>(
			testContext.spawningKit.context.get());
		// The first group's spawner is made in the group's constructor.
		testContext.factory = factory;
		context.reset(new Context(false));
		context->spawningKitFactory = factory;
		context->finalize();
		pool = std::make_shared<Pool>(context.get());
		pool->initDebugging();
	}

	// The TestSpawner (and so the listener) of the group's process.
	std::shared_ptr<TestSupport::TestSpawner> spawnerOf(const GroupPtr &g) {
		return std::static_pointer_cast<TestSupport::TestSpawner>(g->spawner);
	}

	// The listener of `process` among its spawner's. Under the pool lock.
	TestSupport::UnixListener *listenerOf(const GroupPtr &g, const ProcessPtr &process) {
		std::shared_ptr<TestSupport::TestSpawner> spawner = spawnerOf(g);
		for (size_t i = 0; i < spawner->children.size(); i++) {
			if (spawner->children[i]->pid() == process->getPid()) {
				return spawner->listeners[i].get();
			}
		}
		return nullptr;
	}
};

} // namespace PoolTests

#endif
