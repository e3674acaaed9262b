// Times spawns of one Rack application through the spawner factory, as the
// invoking user, for bench/run_spawn_bench.py: COUNT spawns with the given
// spawn method ("direct" or "smart"), each process stopped (its standard
// input closed) before the next spawn. Prints the microseconds of each
// spawn, one per line; the smart spawner's first line includes starting
// its preloader.
//
//   corvane_spawn_times LOCATION_FILE INSTANCE_DIR APP_ROOT METHOD COUNT
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>
#include <sys/types.h>

#include <ConfigKit/DummyTranslator.h>
#include <Core/ApplicationPool/Options.h>
#include <Core/SpawningKit/Context.h>
#include <Core/SpawningKit/Exceptions.h>
#include <Core/SpawningKit/Factory.h>
#include <LoggingKit/Context.h>
#include <ResourceLocator.h>
#include <SystemTools/SystemTime.h>
#include <WrapperRegistry/Registry.h>
#include <qel/thread.h>

using namespace std;
using namespace SpawningKit;

int
main(int argc, char *argv[]) {
	if (argc != 6) {
		cerr << "Usage: corvane_spawn_times LOCATION_FILE INSTANCE_DIR APP_ROOT "
			"METHOD COUNT\n";
		return 2;
	}
	qel::initialize();
	qel::setup_syscall_interruption_support();
	SystemTime::initialize();
	LoggingKit::initialize(Json::Value(), ConfigKit::DummyTranslator());
	signal(SIGPIPE, SIG_IGN);

	string user = getpwuid(geteuid())->pw_name;
	string appRoot = argv[3], method = argv[4];
	int count = atoi(argv[5]);
	ResourceLocator locator(argv[1]);
	WrapperRegistry::Registry registry;
	registry.finalize();
	Context::Schema schema;
	Context context(schema);
	context.resourceLocator = &locator;
	context.wrapperRegistry = &registry;
	context.integrationMode = "standalone";
	context.instanceDir = argv[2];
	context.finalize();

	ApplicationPool2::Options options;
	options.appRoot = appRoot;
	options.appGroupName = appRoot;
	options.appType = "rack";
	options.spawnMethod = method;
	options.user = user;
	options.defaultUser = user;
	options.ruby = "/usr/bin/ruby";
	options.apiKey = "0123456789abcdef";
	options.environment = "production";
	options.baseURI = "/";

	Factory factory(&context);
	SpawnerPtr spawner = factory.create(options);
	for (int i = 0; i < count; i++) {
		boost::uint64_t begin = SystemTime::getMonotonicUsec();
		Result result;
		try {
			result = spawner->spawn(options);
		} catch (const SpawnException &e) {
			cerr << "Spawn failed: " << e.what() << "\n" << e.getStdoutAndErrData() << "\n";
			return 1;
		}
		cout << SystemTime::getMonotonicUsec() - begin << endl;
		result.stdinFd.close(false);
		result.stdoutAndErrFd.close(false);
		while (kill(result.pid, 0) == 0) {
			usleep(10000);
		}
	}
	spawner.reset();
	return 0;
}
