// Starts one application process through the direct spawner, as the
// invoking user, for bench/run_loader_bench.py: prints the process's first
// socket as one line "<protocol> <address>", then serves until its standard
// input closes, when it closes the process's standard input and waits for
// the process to end.
//
//   corvane_direct_spawn LOCATION_FILE INSTANCE_DIR APP_TYPE APP_ROOT INTERPRETER
#include <iostream>
#include <memory>
#include <signal.h>
#include <unistd.h>

#include <Core/SpawningKit/DirectSpawner.h>
#include <Core/SpawningKit/PipeWatcher.h>
#include "BenchSpawning.h"

using namespace std;
using namespace SpawningKit;

int
main(int argc, char *argv[]) {
	if (argc != 6) {
		cerr << "Usage: corvane_direct_spawn LOCATION_FILE INSTANCE_DIR APP_TYPE "
			"APP_ROOT INTERPRETER\n";
		return 2;
	}
	BenchSpawning::initializeProcess();

	string user = BenchSpawning::invokingUser();
	string appType = argv[3], appRoot = argv[4], interpreter = argv[5];
	BenchSpawning::SpawningContext spawning(argv[1], argv[2]);

	ApplicationPool2::Options options =
		BenchSpawning::appOptions(appRoot, appType, "direct", user);
	options.python = interpreter;
	options.ruby = interpreter;
	options.nodejs = interpreter;

	Result result;
	try {
		result = DirectSpawner(&spawning.context).spawn(options);
	} catch (const SpawnException &e) {
		BenchSpawning::reportSpawnFailure(e);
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
