// SpawningKit::Config: everything one spawn needs to know about the
// application: where it lives, how it is started, as which user, with which
// environment and within which time.
//
// A spawner fills one from the pool options for each spawn and then calls
// internStrings(), after which the configuration owns every text; a spawn
// error keeps its own copy. Copies share the text storage, so a copy stays
// valid after its source is gone. Used by the thread of the spawn that made
// it; copies in spawn errors are read-only.
//
// Of the configuration's JSON views, the confidential one is handed to the
// application process (the spawn arguments); only the non-confidential one
// may be displayed or logged.
#ifndef _CORVANE_SPAWNING_KIT_CONFIG_H_
#define _CORVANE_SPAWNING_KIT_CONFIG_H_

#include <boost/cstdint.hpp>
#include <json/json.h>

#include <DataStructures/StringKeyTable.h>
#include <DataStructures/StringPacker.h>
#include <StaticString.h>

namespace SpawningKit {

class Config {
public:
	typedef StringKeyTable<StaticString> EnvironmentVariables;

	// Owns the characters of every text after internStrings().
	SharedCharArray storage;

	StaticString appGroupName;
	StaticString appRoot;
	int logLevel;

	// Neither speaks the handshake nor has a wrapper: started with its own
	// command and found by the port it listens on.
	bool genericApp: 1;
	// Started through the loader script of its language.
	bool startsUsingWrapper: 1;
	// The loader script comes from elsewhere than this installation.
	bool wrapperSuppliedByThirdParty: 1;
	// Look for a free port even though the application is not generic.
	bool findFreePort: 1;
	bool preloadBundler: 1;
	bool loadShellEnvvars: 1;
	// Keep the spawn work directory afterwards.
	bool debugWorkDir: 1;

	// The shell command that starts the application.
	StaticString startCommand;
	StaticString startupFile;
	StaticString processTitle;
	// The language of a wrapped application (registry name or alias).
	StaticString appType;
	StaticString appEnv;
	// "smart", "direct" or "dummy": set by the spawner.
	StaticString spawnMethod;
	StaticString bindAddress;
	StaticString baseURI;
	StaticString user;
	StaticString group;
	// Names live in the table's key storage, values are views.
	EnvironmentVariables environmentVariables;
	// Empty: the agent's log.
	StaticString logFile;
	// Secrets: never shown.
	StaticString apiKey;
	StaticString groupUuid;

	// Users below this uid are not entered into an LVE.
	boost::uint32_t lveMinUid;
	// 0 leaves the limit alone.
	boost::uint32_t fileDescriptorUlimit;
	boost::uint32_t startTimeoutMsec;

	Config();

	// Makes the configuration own all its texts (environment values
	// included) with one allocation; the previous storage lives on only
	// while copies share it. Call once every text is set, before their
	// sources go away. Throws std::bad_alloc, leaving everything unchanged.
	void internStrings();

	// The configuration's part of the spawn arguments.
	Json::Value getConfidentialFieldsToPassToApp() const;
	// The same with the environment variables, the API key and the group
	// uuid replaced by "<SECRET>".
	Json::Value getNonConfidentialFieldsToPassToApp() const;
	// One string member per entry.
	Json::Value tableToJson(const EnvironmentVariables &table) const;

private:
	Json::Value fieldsToPassToApp(bool confidential) const;
};

} // namespace SpawningKit

#endif
