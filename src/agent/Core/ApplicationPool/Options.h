// ApplicationPool2::Options: the options that go with one checkout: which
// application (root, group name, type), how to start its processes, the
// limits of its group, and a few values of the single request (sticky
// session id, request time, "noop"). The spawning kit knows the same class
// as SpawningKit::AppPoolOptions.
//
// Ownership: the texts are views. An Options that the request controller
// filled points into memory it does not own and must not outlive it; a
// holder that outlives the request makes its own with copyAndPersist() (or
// a copy followed by persist() of the same source), after which every text
// lives in the object's own string storage. Copies share that storage, so a
// copy of a persisted Options stays valid after the original is gone.
//
// A plain value used by one thread at a time; the pool's copies live under
// the pool lock. The storage's reference count is atomic.
#ifndef _CORVANE_APPLICATION_POOL_OPTIONS_H_
#define _CORVANE_APPLICATION_POOL_OPTIONS_H_

#include <ostream>
#include <string>
#include <vector>
#include <boost/container/small_vector.hpp>
#include <boost/cstdint.hpp>

#include <DataStructures/HashedStaticString.h>
#include <DataStructures/StringPacker.h>
#include <ResourceLocator.h>
#include <StaticString.h>
#include <WrapperRegistry/Registry.h>

namespace ApplicationPool2 {

class Options {
public:
	// persist() copies exactly these many texts.
	static const unsigned int STRING_FIELD_COUNT = 29;
	typedef boost::container::small_vector<StaticString *, STRING_FIELD_COUNT> StringFields;
	typedef boost::container::small_vector<const StaticString *, STRING_FIELD_COUNT> ConstStringFields;

	// Bits of the `fields` argument of toVector() and toXml(); -1 is all.
	enum FieldSet {
		SPAWN_OPTIONS = 1,
		PER_GROUP_POOL_OPTIONS = 2,
		// Adds "api_key" among the spawn options (only with SPAWN_OPTIONS).
		API_KEY_OPTION = 4,
		ALL_OPTIONS = -1
	};

	// The characters of every text after persist(); shared by copies.
	SharedCharArray storage;

	// ---- The application ----
	HashedStaticString appRoot;
	// Empty: the group is named after appRoot.
	HashedStaticString appGroupName;
	// Receives the application's output instead of the agent's log.
	StaticString appLogFile;
	// A wrapper registry name or alias; empty for an application with a
	// start command of its own.
	StaticString appType;
	// Starts an application that does not start through a wrapper.
	StaticString appStartCommand;
	// Empty: the language's default.
	StaticString startupFile;
	// Kept and copied, read by nothing.
	StaticString reservedAppText;
	int logLevel;
	// Milliseconds a spawn may take.
	unsigned int startTimeout;
	StaticString environment;
	StaticString baseURI;
	// "smart", "smart-lv2", "direct", "conservative" or "dummy".
	StaticString spawnMethod;
	StaticString bindAddress;
	StaticString user;
	StaticString group;
	StaticString defaultUser;
	StaticString defaultGroup;
	// Applications of users below this uid are not entered into an LVE.
	unsigned int lveMinUid;
	// Directory of "restart.txt" and "always_restart.txt"; empty means
	// "tmp" under appRoot, a relative path is relative to appRoot.
	StaticString restartDir;
	// Kept and reported only.
	StaticString preexecChroot;
	StaticString postexecChroot;
	StaticString integrationMode;
	// Interpreter commands.
	StaticString ruby;
	StaticString python;
	StaticString nodejs;
	StaticString meteorAppSettings;
	// Base64 of NUL-terminated name and value pairs.
	StaticString environmentVariables;
	// 0 leaves the limit alone.
	unsigned int fileDescriptorUlimit;
	// Not -1: every new process takes this concurrency.
	int forceMaxConcurrentRequestsPerProcess;
	// Reported only.
	bool debugger;
	bool loadShellEnvvars;
	bool preloadBundler;
	bool userSwitching;
	// Test switch: every spawn fails with an internal error.
	bool raiseInternalError;

	// ---- The group ----
	unsigned int minProcesses;
	// 0: no limit of the group's own.
	unsigned int maxProcesses;
	// Seconds; -1 means 300, 0 means never. See getMaxPreloaderIdleTime().
	boost::int64_t maxPreloaderIdleTime;
	unsigned int maxOutOfBandWorkInstances;
	// 0: unlimited.
	unsigned int maxRequestQueueSize;
	bool abortWebsocketsOnProcessShutdown;
	StaticString stickySessionsCookieAttributes;
	// Per request; 0: none.
	unsigned int stickySessionId;
	// Seconds between two looks at the restart files.
	boost::uint64_t statThrottleRate;
	// Requests after which a process is replaced; 0: no limit.
	boost::uint64_t maxRequests;
	// Per request, microseconds; 0: users read the clock.
	boost::uint64_t currentTime;
	// Per request: the caller wants the group to exist but no real session.
	bool noop;
	// Per request: the event-loop thread that asks (a controller's thread
	// number, from 1; 0: none in particular). Its session keeps idle
	// connections on that thread, and a session closing there serves that
	// thread's waiters first.
	unsigned int callerThread;

	// ---- Filled in by the group ----
	StaticString apiKey;
	StaticString groupUuid;

	// Per request: kept, copied and cleared, read by nothing.
	StaticString reservedRequestText1;
	StaticString reservedRequestText2;

	Options();

	// Makes this object's texts owned copies of `other`'s texts, with one
	// allocation, and carries over the hashes of appRoot and appGroupName.
	// Scalars are not touched (assign them first). The previous storage
	// lives on while copies share it. Throws std::bad_alloc, leaving this
	// object unchanged.
	Options &persist(const Options &other);
	// A copy of this object, persisted from it.
	Options copyAndPersist() const;
	// Empties the per-request fields.
	Options &clearPerRequestFields();

	// The 29 texts in persist() order.
	StringFields getStringFields();
	ConstStringFields getStringFields() const;

	// appGroupName, or appRoot when it is empty: the key of the group.
	const HashedStaticString &getAppGroupName() const {
		return appGroupName.empty() ? appRoot : appGroupName;
	}

	// The interpreter of appType's language and its loader script, both
	// shell-escaped; appStartCommand unchanged for an empty or unknown type.
	std::string getStartCommand(const ResourceLocator &resourceLocator,
		const WrapperRegistry::Registry &registry) const;
	// startupFile, else the language's default startup file, else empty.
	// Not made absolute.
	StaticString getStartupFile(const WrapperRegistry::Registry &registry) const;
	// The language's process title; empty for an empty or unknown type.
	StaticString getProcessTitle(const WrapperRegistry::Registry &registry) const;
	// 300 for -1, else maxPreloaderIdleTime.
	boost::int64_t getMaxPreloaderIdleTime() const {
		return maxPreloaderIdleTime == -1 ? 300 : maxPreloaderIdleTime;
	}

	// Appends key and value alternately for the FieldSet bits in `fields`.
	// Empty texts are left out with their key; numbers and booleans are
	// always written. `fields` has no default: the caller decides whether
	// the API key, a secret, is written.
	void toVector(std::vector<std::string> &out, const ResourceLocator &resourceLocator,
		const WrapperRegistry::Registry &registry, int fields) const;
	// The toVector() pairs as "<key>value</key>", values XML-escaped, with
	// no whitespace and no enclosing element.
	void toXml(std::ostream &stream, const ResourceLocator &resourceLocator,
		const WrapperRegistry::Registry &registry, int fields) const;
};

} // namespace ApplicationPool2

namespace SpawningKit {
	typedef ApplicationPool2::Options AppPoolOptions;
}

#endif
