/*
 * Maps a spawn method name to a spawner. Direct and smart spawners are made anew for each call,
 * while the dummy one is created once and shared. A smart request first works out a preloader
 * command; an empty command travels back as an empty pointer, which create() answers with a direct
 * spawner.
 */
#include <AppTypeDetector/AppLocalConfig.h>
#include <Core/SpawningKit/DirectSpawner.h>
#include <Core/SpawningKit/Factory.h>
#include <Core/SpawningKit/SmartSpawner.h>
#include <Exceptions.h>
#include <qel/syscalls.h>

namespace SpawningKit {

using namespace std;

Factory::Factory(Context *_context)
	: context(_context),
	  dummySpawnDelay(_context->debugSupport != nullptr
		? (boost::uint32_t) _context->debugSupport->dummySpawnDelay
		: 0)
	{ }

Factory::~Factory() { }

SpawnerPtr
Factory::create(const AppPoolOptions &options) {
	const StaticString &method = options.spawnMethod;
	if (method == "dummy") {
		// The delay is in microseconds and passes before getDummySpawner() takes the lock, so
		// concurrent callers do not wait for each other's sleep.
		qel::syscalls::usleep(dummySpawnDelay);
		return getDummySpawner();
	} else if (method == "smart" || method == "smart-lv2") {
		SpawnerPtr spawner = tryCreateSmartSpawner(options);
		if (spawner == nullptr) {
			spawner = make_shared<DirectSpawner>(context);
		}
		return spawner;
	} else if (method == "direct" || method == "conservative") {
		return make_shared<DirectSpawner>(context);
	} else {
		throw ArgumentException("Unknown spawn method '" + method + "'");
	}
}

SpawnerPtr
Factory::tryCreateSmartSpawner(const AppPoolOptions &options) {
	vector<string> command = getSmartSpawnerPreloaderCommand(options);
	if (command.empty()) {
		return SpawnerPtr();
	}
	return make_shared<SmartSpawner>(context, command, options);
}

vector<string>
Factory::getSmartSpawnerPreloaderCommand(const AppPoolOptions &options) const {
	vector<string> command;
	// Checked first so that the configuration file is not read for other application types.
	if (options.appType != "ruby" && options.appType != "rack") {
		return command;
	}
	if (parseAppLocalConfigFile(options.appRoot).appSupportsVindraProtocol) {
		return command;
	}
	command.push_back(options.ruby.toString());
	command.push_back(context->resourceLocator->getHelperScriptsDir()
		+ "/rack-preloader.rb");
	return command;
}

DummySpawnerPtr
Factory::getDummySpawner() {
	// Held across test and creation; otherwise two first callers could each make a spawner.
	boost::mutex::scoped_lock l(syncher);
	if (dummySpawner == nullptr) {
		dummySpawner = make_shared<DummySpawner>(context);
	}
	return dummySpawner;
}

} // namespace SpawningKit
