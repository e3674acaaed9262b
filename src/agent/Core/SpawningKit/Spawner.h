// SpawningKit::Spawner: the abstract base of the spawners (direct, smart,
// dummy). A group holds one for its life and calls spawn() on its spawning
// thread; the pool's garbage collector may clean it up when it is idle.
//
// The base also turns the pool's options into a spawn configuration, the
// first step of every spawn. It keeps a pointer to the spawning context,
// which the core keeps alive for longer than any spawner.
#ifndef _CORVANE_SPAWNING_KIT_SPAWNER_H_
#define _CORVANE_SPAWNING_KIT_SPAWNER_H_

#include <memory>
#include <string>
#include <sys/types.h>
#include <boost/cstdint.hpp>
#include <json/json.h>

#include <AppTypeDetector/AppLocalConfig.h>
#include <Core/ApplicationPool/Options.h>
#include <Core/SpawningKit/Config.h>
#include <Core/SpawningKit/Context.h>
#include <Core/SpawningKit/Result.h>
#include <StaticString.h>

namespace SpawningKit {

class Spawner {
private:
	// The start command and the kind of start (generic, wrapped, Vindra);
	// `startCommand` holds the text of a wrapped app's command.
	void setStartCommand(Config *config, std::string &startCommand,
		const AppPoolOptions &options, const AppLocalConfig &appLocalConfig) const;
	// The fields that come straight from the options.
	void copyOptions(Config *config, const AppPoolOptions &options) const;

protected:
	// Not owned.
	Context *context;

public:
	// Microseconds since the epoch, taken at construction; handed to the
	// processes the group makes as their spawner's creation time.
	const boost::uint64_t creationTime;

	explicit Spawner(Context *context);
	Spawner(const Spawner &) = delete;
	Spawner &operator=(const Spawner &) = delete;
	virtual ~Spawner();

	// Starts one process. Failures are thrown as SpawnException (or
	// RuntimeException "An internal error!" for the test switch).
	virtual Result spawn(const AppPoolOptions &options) = 0;
	// Whether cleanup() has anything to do; false here.
	virtual bool cleanable() const;
	virtual void cleanup();
	// Microseconds since the epoch of the last use; 0 here.
	virtual boost::uint64_t lastUsed() const;

	Context *getContext() const { return context; }

	// Fills the default-constructed `config` from `options` and sets
	// extraArgs["spawn_method"]: the environment variables (Base64 of NUL-
	// terminated pairs), the app-local Corvanefile.json, the start command,
	// and the user and group from prepareUserSwitching(). The config owns
	// its texts when this returns or throws. Throws:
	// - RuntimeException "Unable to decode base64-encoded environment
	//   variables" (the value is not shown);
	// - ArgumentException for an application type that the registry does
	//   not know (unless the app declares the Vindra protocol);
	// - what parseAppLocalConfigFile() and prepareUserSwitching() throw.
	// REQUIRES: the context is finalized.
	void setConfigFromAppPoolOptions(Config *config, Json::Value &extraArgs,
		const AppPoolOptions &options);

	// The pairs of `decoded` (name NUL value NUL ...); names and values point
	// into `decoded`, which must outlive the table. An incomplete last pair
	// is ignored; a repeated name keeps its last value; a pair with an empty
	// name is left out. Throws ArgumentException for a name longer than
	// 255 bytes.
	static Config::EnvironmentVariables decodeEnvironmentVariables(
		const StaticString &decoded);

	// SIGKILL to `pid` and waitpid() for it, with system-call interruption
	// off, so a failed spawn leaves no process behind.
	static void nonInterruptableKillAndWaitpid(pid_t pid);
	// Throws RuntimeException "An internal error!" when the options' test
	// switch asks for it.
	static void possiblyRaiseInternalError(const AppPoolOptions &options);
};

typedef std::shared_ptr<Spawner> SpawnerPtr;

} // namespace SpawningKit

#endif
