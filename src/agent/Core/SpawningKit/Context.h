// SpawningKit::Context: what every spawn of the process shares: the
// installation's resource locator, the wrapper registry, the random
// generator, the integration mode, the instance and spawn directories, and
// the configured range of TCP ports with the cursor that hands out port
// candidates in turn.
//
// The core builds one at start-up, fills in the public fields, calls
// finalize() and shares it (ContextPtr); the factory and every spawner keep
// a plain pointer and rely on the core keeping it alive. After finalize()
// only the port cursor changes: any thread may read the other fields
// without a lock; `nextPort` is read and written only under `syncher`
// (a leaf lock), best through takePortCandidate().
#ifndef _CORVANE_SPAWNING_KIT_CONTEXT_H_
#define _CORVANE_SPAWNING_KIT_CONTEXT_H_

#include <memory>
#include <string>
#include <vector>
#include <boost/cstdint.hpp>
#include <boost/thread/mutex.hpp>
#include <json/json.h>

#include <ConfigKit/Schema.h>
#include <ConfigKit/Store.h>
#include <RandomGenerator.h>
#include <ResourceLocator.h>
#include <WrapperRegistry/Registry.h>

namespace SpawningKit {

class Context {
public:
	// The keys "min_port_range" (default 5000) and "max_port_range" (default
	// 65535), both optional unsigned integers, and the validator of their
	// range. Must outlive every context built on it.
	class Schema: public ConfigKit::Schema {
	public:
		Schema();

	private:
		static void validatePortRange(const ConfigKit::Store &config,
			std::vector<ConfigKit::Error> &errors);
	};

	// Settings of the dummy spawn method that only tests set.
	struct DebugSupport {
		// The socket concurrency the dummy spawner reports.
		int dummyConcurrency;
		// Slept by the dummy spawner in every spawn.
		boost::uint64_t dummySpawnerDelay;
		// Slept by the factory before it hands out the dummy spawner.
		boost::uint64_t dummySpawnDelay;

		DebugSupport()
			: dummyConcurrency(1),
			  dummySpawnerDelay(0),
			  dummySpawnDelay(0)
			{ }
	};

	// Guards `nextPort`.
	boost::mutex syncher;
	ConfigKit::Store config;
	// Copies of the two keys, refreshed by updateConfigCache().
	unsigned int minPortRange;
	unsigned int maxPortRange;

private:
	bool finalized;

public:
	// The next port candidate; within [minPortRange, maxPortRange] once the
	// constructor has run. Only under `syncher`.
	unsigned int nextPort;

	// Filled in by the creator before finalize(); not owned.
	ResourceLocator *resourceLocator;
	const WrapperRegistry::Registry *wrapperRegistry;
	// finalize() creates one when the creator gave none.
	RandomGeneratorPtr randomGenerator;
	// As configured ("integration_mode").
	std::string integrationMode;
	// The running server's instance directory, absolute; may be empty.
	std::string instanceDir;
	// As configured ("spawn_dir").
	std::string spawnDir;
	// Null outside tests; not owned.
	DebugSupport *debugSupport;

	// `initialConfig` holds values for the schema's keys; null means none.
	// Throws ArgumentException "Invalid initial configuration: " + the
	// errors when the schema refuses them.
	explicit Context(const Schema &schema,
		const Json::Value &initialConfig = Json::Value());
	Context(const Context &) = delete;
	Context &operator=(const Context &) = delete;

	// Checks, in this order, that the creator set the resource locator
	// (RuntimeException "ResourceLocator not initialized"), the wrapper
	// registry ("WrapperRegistry not initialized"), creates a random
	// generator when none was given, and checks the integration mode
	// ("integrationMode not set"). A failure leaves the context unfinalized.
	void finalize();

	bool isFinalized() const {
		return finalized;
	}

	// Refreshes minPortRange and maxPortRange from `config` and moves
	// `nextPort` into the range.
	void updateConfigCache();

	// Takes `nextPort` as the candidate and advances the cursor, wrapping
	// from maxPortRange back to minPortRange. Takes `syncher` for just
	// these steps. One full cycle has maxPortRange - minPortRange + 1
	// candidates.
	unsigned int takePortCandidate();
};

typedef std::shared_ptr<Context> ContextPtr;

} // namespace SpawningKit

#endif
