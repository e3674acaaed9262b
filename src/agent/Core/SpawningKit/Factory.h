// SpawningKit::Factory: chooses and creates the spawner of an application
// group from the spawn method in the group's options. The core makes one
// over the spawning context at start-up and gives it to the pool.
//
// Any thread may call create() and getDummySpawner() at once; only the
// creation of the one shared dummy spawner is guarded (`syncher`, a leaf
// lock).
#ifndef _CORVANE_SPAWNING_KIT_FACTORY_H_
#define _CORVANE_SPAWNING_KIT_FACTORY_H_

#include <memory>
#include <string>
#include <vector>
#include <boost/cstdint.hpp>
#include <boost/thread/mutex.hpp>

#include <Core/ApplicationPool/Options.h>
#include <Core/SpawningKit/Context.h>
#include <Core/SpawningKit/DummySpawner.h>
#include <Core/SpawningKit/Spawner.h>

namespace SpawningKit {

class Factory {
private:
	boost::mutex syncher;
	Context *context;
	DummySpawnerPtr dummySpawner;
	// Slept before handing out the dummy spawner.
	boost::uint32_t dummySpawnDelay;

public:
	// Takes the dummy delay from the context's debug support, if any.
	explicit Factory(Context *context);
	Factory(const Factory &) = delete;
	Factory &operator=(const Factory &) = delete;
	virtual ~Factory();

	// The spawner for `options.spawnMethod` (exact and case-sensitive):
	// - "dummy": the shared dummy spawner, after the dummy delay (an
	//   interruptible sleep; a thread interruption leaves through it);
	// - "direct", "conservative": a new DirectSpawner;
	// - "smart", "smart-lv2": tryCreateSmartSpawner(), or a new
	//   DirectSpawner when no preloader can serve the application;
	// - anything else: ArgumentException "Unknown spawn method '<m>'".
	virtual SpawnerPtr create(const AppPoolOptions &options);

	// A new SmartSpawner with the preloader command below, or empty when
	// that command is empty. Throws what that command's rule throws.
	SpawnerPtr tryCreateSmartSpawner(const AppPoolOptions &options);

	// The preloader command (interpreter, preloader script) with which a
	// smart spawner would serve the application of `options`, or empty when
	// no preloader can be used: only Ruby ("ruby", "rack") applications
	// that do not declare the Vindra protocol in their Corvanefile.json
	// (the preloader would take the place of their own start command).
	// Throws what parseAppLocalConfigFile() throws.
	std::vector<std::string> getSmartSpawnerPreloaderCommand(
		const AppPoolOptions &options) const;

	// The one dummy spawner, created on first use.
	DummySpawnerPtr getDummySpawner();
	Context *getContext() const { return context; }
};

typedef std::shared_ptr<Factory> FactoryPtr;

} // namespace SpawningKit

#endif
