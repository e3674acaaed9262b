/*
 * Runs the core agent as a watched child process and prepares the configuration it starts with.
 * The AgentWatcher base class drives the overrides: execProgram replaces the process image,
 * sendStartupArguments writes the configuration to the feedback channel, and processStartupInfo
 * judges the answer. buildCoreStartupConfig merges the watchdog's settings with values from the
 * shared working objects, which must therefore be filled in before the core is started.
 */
#include <cstring>
#include <unistd.h>

#include <Core/SpawningKit/Handshake/WorkDir.h>
#include <IOTools/MessageIO.h>
#include <ProcessManagement/Utils.h>
#include "Shared/Fundamentals/Initialization.h"
#include "Watchdog/CoreWatcher.h"

using namespace std;

namespace Watchdog {

namespace {

// The one blank argument the agent runtime accepts beside the feedback
// channel; it leaves room for the process title.
const string BLANK_ARGUMENT(48, ' ');

} // namespace


// The schema and the configuration store are kept by reference, so both must outlive the watcher;
// the file name is copied.
CoreWatcher::CoreWatcher(const WorkingObjectsPtr &_workingObjects, const Schema &_schema,
	const ConfigKit::Store &_config, const string &_exeFilename)
	: AgentWatcher(_workingObjects),
	  schema(_schema),
	  config(_config),
	  exeFilename(_exeFilename)
	{ }

string
CoreWatcher::name() const {
	return "Corvane core";
}

string
CoreWatcher::getExeFilename() const {
	return exeFilename;
}

void
CoreWatcher::execProgram() const {
	if (Agent::Fundamentals::getEnvBool("CORVANE_RUN_CORE_IN_VALGRIND", false)) {
		const char *argv[] = { "valgrind", "--dsymutil=yes", "--track-origins=yes",
			"--leak-check=full", exeFilename.c_str(), "core", BLANK_ARGUMENT.c_str(), nullptr };
		// Under valgrind the agent's path is an ordinary argument, followed by the same "core" and
		// blank argument as in the direct run.
		execWithSafeSearchPath(argv);
	} else {
		// execl returns only on failure. The cast matters because a variadic call needs a
		// terminator of pointer type.
		execl(exeFilename.c_str(), "CorvaneAgent", "core", BLANK_ARGUMENT.c_str(),
			(char *) nullptr);
	}
}

void
CoreWatcher::sendStartupArguments(pid_t, FileDescriptor &fd) {
	Json::Value startupConfig = buildCoreStartupConfig(schema, config, *workingObjects);
	writeScalarMessage(fd, startupConfig.toStyledString());
}

bool
CoreWatcher::processStartupInfo(pid_t, FileDescriptor &, const vector<string> &args) {
	// Needs a message with at least one element; further elements are ignored.
	return args[0] == "initialized";
}

void
CoreWatcher::cleanUpAfter(pid_t agentPid) {
	// Without an instance directory there is no place to search for leftovers.
	if (workingObjects->instanceDir != nullptr) {
		SpawningKit::HandshakeWorkDir::removeLeftovers(
			workingObjects->instanceDir->getPath(), agentPid);
	}
}

void
CoreWatcher::reportAgentStartupResult(Json::Value &report) {
	report["core_address"] = workingObjects->controllerAddresses[0].asString();
	// Reported as configured, so a "-" appears here although buildCoreStartupConfig removes it
	// from what the core receives.
	report["core_password"] = config["controller_secure_headers_password"].asString();
}

Json::Value
buildCoreStartupConfig(const Schema &schema, const ConfigKit::Store &config,
	const WorkingObjects &workingObjects)
{
	Json::Value doc = schema.core.translator.translate(config.inspectEffectiveValues());
	const Json::Value &extra = workingObjects.subAgentConfig;
	for (Json::Value::const_iterator it = extra.begin(); it != extra.end(); it++) {
		// Later assignments win: an extra key replaces a translated value of the same name, and
		// the fixed keys below replace both.
		doc[it.name()] = *it;
	}
	doc["pid_file"] = workingObjects.corePidFile;
	doc["watchdog_fd_passing_password"] = workingObjects.fdPassingPassword;
	doc["controller_addresses"] = workingObjects.controllerAddresses;
	doc["api_server_addresses"] = workingObjects.coreApiServerAddresses;
	doc["api_server_authorizations"] = workingObjects.coreApiServerAuthorizations;
	// The type is tested first, since asString would throw on an array or object.
	if (doc["controller_secure_headers_password"].isString()
	 && doc["controller_secure_headers_password"].asString() == "-")
	{
		doc.removeMember("controller_secure_headers_password");
	}
	// Building a store checks the document against the core's schema, and reading it back returns
	// the effective values instead of the bare document.
	ConfigKit::Store coreConfig(schema.core.schema, doc);
	return coreConfig.inspectEffectiveValues();
}

} // namespace Watchdog
