// The start-up and shutdown common to the watchdog and the core, and the
// small environment helpers other agents use too. Start-up and shutdown
// run on the main thread, before other threads exist and after they ended.
#ifndef _CORVANE_AGENT_FUNDAMENTALS_INITIALIZATION_H_
#define _CORVANE_AGENT_FUNDAMENTALS_INITIALIZATION_H_

#include <string>
#include <json/json.h>

#include <StaticString.h>
#include "Shared/Fundamentals/Context.h"

namespace ConfigKit {
	class Schema;
	class Store;
	class Translator;
}

namespace Agent {
namespace Fundamentals {

// Writes the options it finds into the store; exits the process itself on
// bad input.
typedef void (*OptionParserFunc)(int argc, const char **argv, ConfigKit::Store &config);
// May rewrite the effective configuration before the logging kit sees it.
typedef void (*LoggingKitPreInitFunc)(Json::Value &config);

// Creates the agent context, seeds the random generators, installs the
// abort handler, initialises qel and the clock, reads the configuration
// (from descriptor 3 when CORVANE_USE_FEEDBACK_FD is true, else through
// optionParser, else from one JSON argument), creates the resource locator,
// configures the logging kit and sets the process title. `*argv` is
// replaced by a copy of the arguments. Ends the process with status 1 on
// failure.
void initializeAgent(int argc, char **argv[], const char *processName,
	ConfigKit::Store &config, const ConfigKit::Translator &loggingKitTranslator,
	OptionParserFunc optionParser = nullptr,
	const LoggingKitPreInitFunc &loggingKitPreInitFunc = nullptr,
	int argStartIndex = 1);

// Frees everything initializeAgent() created, then the two objects (either
// may be null).
void shutdownAgent(ConfigKit::Schema *schema, ConfigKit::Store *config);

bool feedbackFdAvailable();

// The value when set and not empty, else defaultValue (which may be null).
const char *getEnvString(const char *name, const char *defaultValue = nullptr);
// defaultValue when unset or empty; otherwise true exactly for "yes", "y",
// "1", "on" and "true".
bool getEnvBool(const char *name, bool defaultValue = false);

void ignoreSigpipe();

// Restores an OOM score handed down by the watchdog; a failure is logged as
// a warning and the process goes on.
void restoreOomScore(const StaticString &score);
// 0 on success (or for an empty score), otherwise an errno value. A score
// beginning with "l" is a legacy one, for /proc/self/oom_adj.
int tryRestoreOomScore(const StaticString &score, bool &isLegacy);

// Internal steps, exposed for the tests.
int lookupErrno(const char *name);
bool extraArgumentsPassed(int argc, char *argv[], int argStartIndex);
bool isBlank(const StaticString &text);
// Overwrites the argument area (only the arguments that really lie one after
// another in memory) with the title.
void changeProcessTitle(int argc, char *argv[], const char *title);
// Secret values of the schema's keys, at any depth, become "[FILTERED]".
Json::Value filterSecretsInRawConfig(const ConfigKit::Schema &schema, const Json::Value &doc);

} // namespace Fundamentals
} // namespace Agent

#endif
