// What the spawning benchmarks (SpawnTimes.cpp, DirectSpawn.cpp) share: the
// process set-up, a spawning context over a staged installation, the
// options of a hello application spawned as the invoking user, and the
// report of a failed spawn. One main thread; everything here is built and
// used on it.
#ifndef _CORVANE_BENCH_BENCH_SPAWNING_H_
#define _CORVANE_BENCH_BENCH_SPAWNING_H_

#include <iostream>
#include <string>
#include <pwd.h>
#include <unistd.h>

#include <ConfigKit/DummyTranslator.h>
#include <Core/ApplicationPool/Options.h>
#include <Core/SpawningKit/Context.h>
#include <Core/SpawningKit/Exceptions.h>
#include <LoggingKit/Context.h>
#include <ResourceLocator.h>
#include <StaticString.h>
#include <SystemTools/SystemTime.h>
#include <WrapperRegistry/Registry.h>
#include <qel/syscalls.h>
#include <qel/thread.h>

namespace BenchSpawning {

// The thread library, the clock and a default logging context.
inline void
initializeProcess() {
	qel::initialize();
	qel::setup_syscall_interruption_support();
	SystemTime::initialize();
	LoggingKit::initialize(Json::Value(), ConfigKit::DummyTranslator());
}

// The name of the effective user.
inline std::string
invokingUser() {
	return getpwuid(geteuid())->pw_name;
}

// A finalized spawning context for the installation named by the location
// file, with its sockets under `instanceDir`, in standalone mode. Not
// copyable: the context points at the other members.
class SpawningContext {
public:
	ResourceLocator locator;
	WrapperRegistry::Registry registry;
	SpawningKit::Context::Schema schema;
	SpawningKit::Context context;

	SpawningContext(const std::string &locationFile, const std::string &instanceDir)
		: locator(locationFile),
		  context(schema)
	{
		registry.finalize();
		context.resourceLocator = &locator;
		context.wrapperRegistry = &registry;
		context.integrationMode = "standalone";
		context.instanceDir = instanceDir;
		context.finalize();
	}

	SpawningContext(const SpawningContext &) = delete;
	SpawningContext &operator=(const SpawningContext &) = delete;
};

// The application at `appRoot` of `appType`, in production under "/", run
// as `user` with the spawn method given; the interpreters are the caller's.
// The options point into the texts given, which must outlive them.
inline ApplicationPool2::Options
appOptions(const StaticString &appRoot, const StaticString &appType,
	const StaticString &spawnMethod, const StaticString &user)
{
	ApplicationPool2::Options options;
	options.appRoot = appRoot;
	options.appGroupName = appRoot;
	options.appType = appType;
	options.spawnMethod = spawnMethod;
	options.user = user;
	options.defaultUser = user;
	options.apiKey = "0123456789abcdef";
	options.environment = "production";
	options.baseURI = "/";
	return options;
}

// "Spawn failed: " with the error and the process's output, on stderr.
inline void
reportSpawnFailure(const SpawningKit::SpawnException &e) {
	std::cerr << "Spawn failed: " << e.what() << "\n" << e.getStdoutAndErrData() << "\n";
}

} // namespace BenchSpawning

#endif
