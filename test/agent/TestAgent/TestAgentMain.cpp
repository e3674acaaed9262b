// A test-only agent. Usage:
//   CorvaneTestAgent test-agent [options]   (options parsed by parseOptions)
//   CorvaneTestAgent test-agent '<json>'    (with TEST_AGENT_JSON_ARGS=1)
// After start-up it writes a JSON report of what start-up produced to
// standard output, then does what the options ask (crash, restore an OOM
// score, wait for standard input to close) and shuts down.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <unistd.h>

#include <ConfigKit/ConfigKit.h>
#include <ConfigKit/TableTranslator.h>
#include <LoggingKit/Config.h>
#include <LoggingKit/Logging.h>
#include <ResourceLocator.h>
#include <Utils/JsonUtils.h>
#include "Shared/Fundamentals/Initialization.h"

using namespace std;
using namespace Agent::Fundamentals;

// Defined by the entry point in the real executable.
namespace Agent {
namespace Fundamentals {
	// report() and installHangingDumper() use this pointer unchecked, so they may run only after
	// initializeAgent().
	Context *context = nullptr;
}
}

namespace {

class TestAgentSchema: public ConfigKit::Schema {
public:
	LoggingKit::Schema loggingSchema;
	ConfigKit::TableTranslator loggingTranslator;

	TestAgentSchema() {
		using namespace ConfigKit;
		// The left name is the option of this agent, the right one its name in the logging schema.
		// The translator is finalised before addSubSchema() uses it, and main() passes it on to
		// initializeAgent().
		loggingTranslator.add("log_level", "level");
		loggingTranslator.add("log_target", "target");
		loggingTranslator.add("file_descriptor_log_target", "file_descriptor_log_target");
		loggingTranslator.add("buffer_logs", "buffer_logs");
		loggingTranslator.finalize();
		addSubSchema(loggingSchema, loggingTranslator);

		add("corvane_root", STRING_TYPE, OPTIONAL);
		add("default_ruby", STRING_TYPE, OPTIONAL, "ruby");
		add("secret_token", STRING_TYPE, SECRET_FLAG);
		add("test_number", INTEGER_TYPE, OPTIONAL, 1);
		add("crash", STRING_TYPE, OPTIONAL);
		add("crash_after_shutdown", STRING_TYPE, OPTIONAL);
		add("oom_score", STRING_TYPE, OPTIONAL);
		add("wait_for_stdin", BOOLEAN_TYPE, OPTIONAL, false);
		add("hanging_dumper", BOOLEAN_TYPE, OPTIONAL, false);
		add("config_manifest", OBJECT_TYPE, OPTIONAL);
		finalize();
	}
};

TestAgentSchema *schema;

void
usage() {
	printf("Usage: CorvaneTestAgent test-agent [--crash=segv|abort|assert] [--KEY VALUE...]\n");
}

void
parseOptions(int argc, const char **argv, ConfigKit::Store &config) {
	Json::Value updates(Json::objectValue);
	// Skips the program name and "test-agent".
	for (int i = 2; i < argc; i++) {
		const char *arg = argv[i];
		if (strcmp(arg, "--help") == 0) {
			usage();
			exit(0);
		} else if (strncmp(arg, "--crash=", 8) == 0) {
			// Skips the eight characters of "--crash=". This form has to be tested before the
			// general one, which would take the whole argument as a key and the next one as its
			// value.
			updates["crash"] = arg + 8;
		} else if (strncmp(arg, "--", 2) == 0 && i + 1 < argc) {
			string key = arg + 2;
			// "--test-number 5" sets `test_number`, as the schema's names have underscores.
			for (char &ch : key) {
				if (ch == '-') {
					ch = '_';
				}
			}
			updates[key] = autocastValueToJson(argv[i + 1]);
			i++;
		} else {
			// Also reached by an option in last place that lacks its value.
			fprintf(stderr, "ERROR: unrecognized argument %s\n", arg);
			exit(1);
		}
	}
	vector<ConfigKit::Error> errors;
	// The options are applied in one update after parsing, so their order on the command line does
	// not affect validation.
	if (!config.update(updates, errors)) {
		P_ERROR("*** Error in options: " << ConfigKit::toString(errors));
		exit(1);
	}
}

void
report(const ConfigKit::Store &config, int argc, char *argv[]) {
	Json::Value doc;
	doc["config"] = config.inspect();
	for (int i = 0; i < argc; i++) {
		doc["argv"].append(argv[i]);
	}
	doc["random_seed"] = context->randomSeed;
	doc["rand"] = rand();
	doc["feedback_fd"] = feedbackFdAvailable();
	doc["pid"] = (Json::Int) getpid();
	if (context->resourceLocator != nullptr) {
		doc["helper_scripts_dir"] = context->resourceLocator->getHelperScriptsDir();
	}
	// endl flushes, so the report is out before a crash that the options may ask for.
	cout << stringifyJson(doc) << endl;
}

// Being volatile, the pointer has to be read at run time, which keeps the compiler from using its
// null value to drop the store in crash().
int *volatile nullPointer = nullptr;

void
hangingDumper(void *) {
	printf("hanging dumper started\n");
	// Flushed at once, since the process may be ended during the sleep.
	fflush(stdout);
	sleep(30);
}

void
installHangingDumper() {
	// Fills the first dumper slot in place; the change is announced once all its fields are set.
	AbortHandlerConfig::DiagnosticsDumper &dumper =
		context->abortHandlerConfig.diagnosticsDumpers[0];
	dumper.name = "hanging state";
	dumper.logFileName = "hanging.log";
	dumper.func = hangingDumper;
	abortHandlerConfigChanged();
}

void
crash(const string &kind) {
	// Any other kind, the empty string included, returns without effect, and main() relies on that
	// after shutdown.
	if (kind == "segv") {
		*nullPointer = 1;
	} else if (kind == "abort") {
		abort();
	} else if (kind == "assert") {
		// False whenever it is reached, as `kind` is "assert" here.
		assert(kind == "something else");
	}
}

} // namespace

int
main(int argc, char *argv[]) {
	schema = new TestAgentSchema();
	ConfigKit::Store *config = new ConfigKit::Store(*schema);
	// The variable's mere presence selects the JSON form, whatever its value.
	OptionParserFunc parser = getenv("TEST_AGENT_JSON_ARGS") != nullptr ? nullptr : parseOptions;
	// argv goes in by address, so report() below shows the arguments as start-up left them.
	initializeAgent(argc, &argv, "Corvane test agent", *config, schema->loggingTranslator,
		parser, nullptr, 2);

	if (!(*config)["oom_score"].isNull()) {
		restoreOomScore((*config)["oom_score"].asString());
	}
	report(*config, argc, argv);
	if ((*config)["wait_for_stdin"].asBool()) {
		char buf[64];
		// Discards input until end of file or an error, which lets the parent decide when the
		// agent goes on.
		while (read(0, buf, sizeof(buf)) > 0) { }
	}
	if ((*config)["hanging_dumper"].asBool() && abortHandlerInstalled()) {
		installHangingDumper();
	}
	if (!(*config)["crash"].isNull()) {
		crash((*config)["crash"].asString());
	}

	// Copied out now because shutdownAgent() takes the configuration. An option that was not given
	// becomes an empty string.
	string crashAfterShutdown = (*config)["crash_after_shutdown"].asString();
	shutdownAgent(schema, config);
	crash(crashAfterShutdown);
	return 0;
}
