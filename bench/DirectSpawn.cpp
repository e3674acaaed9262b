// Starts one application process through the direct spawner, as the
// invoking user, for bench/run_loader_bench.py: prints the process's first
// socket as one line "<protocol> <address>", then serves until its standard
// input closes, when it closes the process's standard input and waits for
// the process to end.
//
//   corvane_direct_spawn LOCATION_FILE INSTANCE_DIR APP_TYPE APP_ROOT INTERPRETER
#include <cstdio>
#include <iostream>
#include <pwd.h>
#include <unistd.h>
#include <sys/types.h>

#include <ConfigKit/DummyTranslator.h>
#include <Core/ApplicationPool/Options.h>
#include <Core/SpawningKit/Context.h>
#include <Core/SpawningKit/DirectSpawner.h>
#include <Core/SpawningKit/Exceptions.h>
#include <Core/SpawningKit/PipeWatcher.h>
#include <LoggingKit/Context.h>
#include <ResourceLocator.h>
#include <SystemTools/SystemTime.h>
#include <WrapperRegistry/Registry.h>
#include <qel/syscalls.h>
#include <qel/thread.h>

using namespace std;
using namespace SpawningKit;

int
main(int argc, char *argv[]) {
	if (argc != 6) {
		cerr << "Usage: corvane_direct_spawn LOCATION_FILE INSTANCE_DIR APP_TYPE "
			"APP_ROOT INTERPRETER\n";
		return 2;
	}
	qel::initialize();
	qel::setup_syscall_interruption_support();
	SystemTime::initialize();
	LoggingKit::initialize(Json::Value(), ConfigKit::DummyTranslator());

	string user = getpwuid(geteuid())->pw_name;
	string appType = argv[3], appRoot = argv[4], interpreter = argv[5];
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
	options.appType = appType;
	options.spawnMethod = "direct";
	options.user = user;
	options.defaultUser = user;
	options.python = interpreter;
	options.ruby = interpreter;
	options.nodejs = interpreter;
	options.apiKey = "0123456789abcdef";
	options.environment = "production";
	options.baseURI = "/";

	Result result;
	try {
		result = DirectSpawner(&context).spawn(options);
	} catch (const SpawnException &e) {
		cerr << "Spawn failed: " << e.what() << "\n" << e.getStdoutAndErrData() << "\n";
		return 1;
	}
	PipeWatcherPtr watcher = make_shared<PipeWatcher>(result.stdoutAndErrFd, "output",
		appRoot, string(), result.pid, user);
	watcher->initialize();
	watcher->start();
	cout << result.sockets[0].protocol << " " << result.sockets[0].address << endl;

	char buf[64];
	while (read(0, buf, sizeof(buf)) > 0) { }
	result.stdinFd.close(false);
	while (kill(result.pid, 0) == 0) {
		usleep(10000);
	}
	return 0;
}
