// Times spawns of one Rack application through the spawner factory, as the
// invoking user, for bench/run_spawn_bench.py: COUNT spawns with the given
// spawn method ("direct" or "smart"), each process stopped (its standard
// input closed) before the next spawn. Prints the microseconds of each
// spawn, one per line; the smart spawner's first line includes starting
// its preloader.
//
//   corvane_spawn_times LOCATION_FILE INSTANCE_DIR APP_ROOT METHOD COUNT
#include <cstdlib>
#include <iostream>
#include <signal.h>
#include <unistd.h>

#include <Core/SpawningKit/Factory.h>
#include <Core/SpawningKit/Handshake/WorkDirRemover.h>
#include "BenchSpawning.h"

using namespace std;
using namespace SpawningKit;

int
main(int argc, char *argv[]) {
	if (argc != 6) {
		cerr << "Usage: corvane_spawn_times LOCATION_FILE INSTANCE_DIR APP_ROOT "
			"METHOD COUNT\n";
		return 2;
	}
	BenchSpawning::initializeProcess();
	signal(SIGPIPE, SIG_IGN);

	string user = BenchSpawning::invokingUser();
	string appRoot = argv[3], method = argv[4];
	int count = atoi(argv[5]);
	BenchSpawning::SpawningContext spawning(argv[1], argv[2]);

	ApplicationPool2::Options options =
		BenchSpawning::appOptions(appRoot, "rack", method, user);
	options.ruby = "/usr/bin/ruby";

	Factory factory(&spawning.context);
	SpawnerPtr spawner = factory.create(options);
	for (int i = 0; i < count; i++) {
		boost::uint64_t begin = SystemTime::getMonotonicUsec();
		Result result;
		try {
			result = spawner->spawn(options);
		} catch (const SpawnException &e) {
			BenchSpawning::reportSpawnFailure(e);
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
	// The smart spawner leaves its work directories to a background remover.
	WorkDirRemover::drain();
	return 0;
}
