// The process entry point: chooses the agent named by the first argument and
// exits with that agent's result. All initialisation is the agent's own.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AgentMains.h"
#include "Shared/Fundamentals/Context.h"

namespace Agent {
namespace Fundamentals {
	// Starts null and is not set by this entry point, so code that runs before an agent assigns it
	// must not dereference it.
	Context *context = nullptr;
}
}

namespace {

typedef int (*AgentMainFunction)(int argc, char *argv[]);

struct Subcommand {
	const char *name;
	AgentMainFunction main;
};

int
testBinaryMain(int, char *[]) {
	printf("PASS\n");
	return 0;
}

// Compared in this order against argument 1.
const Subcommand SUBCOMMANDS[] = {
	{ "watchdog", watchdogMain },
	{ "core", coreMain },
	{ "system-metrics", systemMetricsMain },
	{ "temp-dir-toucher", tempDirToucherMain },
	{ "spawn-env-setupper", spawnEnvSetupperMain },
	{ "exec-helper", execHelperMain },
	{ "file-read-helper", fileReadHelperMain },
	{ "test-binary", testBinaryMain },
};

bool
isHelp(const char *arg) {
	return strcmp(arg, "help") == 0
		|| strcmp(arg, "--help") == 0
		|| strcmp(arg, "-h") == 0;
}

// Names only some of the subcommands: temp-dir-toucher, spawn-env-setupper and test-binary are
// left out, yet still dispatch. With an argc of 0 there is no program name in argv[0], hence the
// fixed one.
void
usage(int argc, char *argv[]) {
	const char *program = argc > 0 ? argv[0] : "CorvaneAgent";
	printf("Usage: CorvaneAgent <SUBCOMMAND> [options...]\n");
	printf("Type '%s <SUBCOMMAND> --help' for help on a specific subcommand.\n", program);
	printf("\n");
	printf("Daemon subcommands:\n");
	printf("  core\n");
	printf("  watchdog\n");
	printf("\n");
	printf("Utility subcommands:\n");
	printf("  system-metrics\n");
	printf("  exec-helper\n");
	printf("  file-read-helper\n");
}

// Returns only when argument 1 exists and is not a help word, which is what lets
// dispatchSubcommand read argv[1] unchecked. A bare call exits with 1, a lone help word with 0.
bool
dispatchHelp(int argc, char *argv[]) {
	if (argc <= 1) {
		usage(argc, argv);
		exit(1);
	}
	if (isHelp(argv[1])) {
		if (argc == 2) {
			usage(argc, argv);
			exit(0);
		}
		// At least three arguments here, so argv[2] exists: "help core" advises typing "core
		// --help" and exits with 1.
		fprintf(stderr, "Please type '%s %s --help' for help on this specific subcommand.\n",
			argv[0], argv[2]);
		exit(1);
	}
	return false;
}

[[noreturn]] void
dispatchSubcommand(int argc, char *argv[]) {
	for (const Subcommand &subcommand : SUBCOMMANDS) {
		if (strcmp(argv[1], subcommand.name) == 0) {
			int status = subcommand.main(argc, argv);
			exit(status);
		}
	}
	// An unknown name gets the usage text on standard output and status 1.
	usage(argc, argv);
	exit(1);
}

} // namespace

int
main(int argc, char *argv[]) {
	dispatchHelp(argc, argv);
	dispatchSubcommand(argc, argv);
}
