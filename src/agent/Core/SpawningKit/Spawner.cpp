/*
 * Turns the pool's options into the configuration of a spawn, and gives the concrete spawners
 * default behaviour and a way to dispose of a failed process. The configuration is built in one
 * pass: decode the environment text, read the app's local file, choose the start command, copy the
 * plain options, then settle user and group. Until that pass ends the configuration may point into
 * local texts, so both its normal and its failing exit intern the strings. The static helpers work
 * on their arguments alone and need no spawner object.
 */
#include <csignal>
#include <cstring>
#include <string>

#include <AppTypeDetector/AppLocalConfig.h>
#include <Core/SpawningKit/Spawner.h>
#include <Core/SpawningKit/UserSwitchingRules.h>
#include <Exceptions.h>
#include <LoggingKit/Logging.h>
#include <ProcessManagement/ProcessGroups.h>
#include <ProcessManagement/Spawn.h>
#include <StrIntTools/Base64.h>
#include <StrIntTools/StrIntUtils.h>
#include <SystemTools/SystemTime.h>
#include <qel/interruption.h>
#include <qel/syscalls.h>

namespace SpawningKit {

using namespace std;

namespace {

string
decodeEnvironmentVariablesText(const StaticString &base64) {
	try {
		return modp::b64_decode(base64.data(), base64.size());
	} catch (const std::runtime_error &) {
		// The value may hold secrets: it is not repeated.
		throw RuntimeException("Unable to decode base64-encoded environment variables");
	}
}

// Joins the languages for the error message: entries A and B give "A, B", and an empty registry
// gives an empty string.
string
supportedLanguages(const WrapperRegistry::Registry &registry) {
	string result;
	WrapperRegistry::Registry::ConstIterator it = registry.getIterator();
	while (*it != nullptr) {
		if (!result.empty()) {
			result.append(", ");
		}
		result.append(it.getValue().language.data(), it.getValue().language.size());
		it.next();
	}
	return result;
}

} // namespace

Spawner::Spawner(Context *_context)
	: context(_context),
	  creationTime(SystemTime::getUsec())
	{ }

Spawner::~Spawner() { }

bool
Spawner::cleanable() const {
	return false;
}

void
Spawner::cleanup() { }

boost::uint64_t
Spawner::lastUsed() const {
	return 0;
}

void
Spawner::setConfigFromAppPoolOptions(Config *config, Json::Value &extraArgs,
	const AppPoolOptions &options)
{
	TRACE_POINT();
	const WrapperRegistry::Registry &registry = *context->wrapperRegistry;
	// The texts below are locals that `config` views until it is interned;
	// the spawners build their errors from it, also when this throws.
	string envvarsText, startCommand;
	// Declared outside the try block, like the texts above, because locals of that block are
	// destroyed before the handler runs, and the handler still interns strings that may point
	// here. The local app configuration can stay inside, since only a flag is read from it.
	UserSwitchingInfo userSwitching;

	try {
		envvarsText = decodeEnvironmentVariablesText(options.environmentVariables);
		AppLocalConfig appLocalConfig = parseAppLocalConfigFile(options.appRoot);
		setStartCommand(config, startCommand, options, appLocalConfig);
		copyOptions(config, options);
		config->environmentVariables = decodeEnvironmentVariables(envvarsText);

		UPDATE_TRACE_POINT();
		userSwitching = prepareUserSwitching(options, registry);
		config->user = userSwitching.username;
		config->group = userSwitching.groupname;

		extraArgs["spawn_method"] = options.spawnMethod.toString();
		config->bindAddress = options.bindAddress;
	} catch (...) {
		config->internStrings();
		throw;
	}
	config->internStrings();
}

void
Spawner::setStartCommand(Config *config, string &startCommand,
	const AppPoolOptions &options, const AppLocalConfig &appLocalConfig) const
{
	const WrapperRegistry::Registry &registry = *context->wrapperRegistry;
	// The app's own declaration is tested first, so it wins over the application type, even one
	// the registry does not know.
	if (appLocalConfig.appSupportsVindraProtocol) {
		config->genericApp = false;
		config->startsUsingWrapper = false;
		config->startCommand = options.appStartCommand;
	} else if (options.appType.empty()) {
		// startsUsingWrapper is left as it was; usesExternalWrapper() looks at genericApp first,
		// so it does not matter there.
		config->genericApp = true;
		config->startCommand = options.appStartCommand;
	} else if (registry.lookup(options.appType).isNull()) {
		// Not started as a wrapped app with a bare start command.
		throw ArgumentException("Unsupported application type '"
			+ options.appType + "'; supported are: "
			+ supportedLanguages(registry));
	} else {
		// The command is stored in the caller's string because the configuration refers to it
		// after this method returns; a local here would leave it dangling.
		startCommand = options.getStartCommand(*context->resourceLocator, registry);
		config->startCommand = startCommand;
		config->genericApp = false;
		config->startsUsingWrapper = true;
	}
}

void
Spawner::copyOptions(Config *config, const AppPoolOptions &options) const {
	const WrapperRegistry::Registry &registry = *context->wrapperRegistry;
	config->appGroupName = options.getAppGroupName();
	config->appRoot = options.appRoot;
	config->logLevel = options.logLevel;
	// This and findFreePort are fixed values, not taken from the options.
	config->wrapperSuppliedByThirdParty = false;
	config->findFreePort = false;
	config->preloadBundler = options.preloadBundler;
	config->loadShellEnvvars = options.loadShellEnvvars;
	config->startupFile = options.getStartupFile(registry);
	config->appType = options.appType;
	config->processTitle = options.getProcessTitle(registry);
	config->appEnv = options.environment;
	config->baseURI = options.baseURI;
	config->logFile = options.appLogFile;
	config->apiKey = options.apiKey;
	config->groupUuid = options.groupUuid;
	config->lveMinUid = options.lveMinUid;
	config->fileDescriptorUlimit = options.fileDescriptorUlimit;
	// Stays in milliseconds; the timeout error text does the conversion to seconds.
	config->startTimeoutMsec = options.startTimeout;
}

Config::EnvironmentVariables
Spawner::decodeEnvironmentVariables(const StaticString &decoded) {
	Config::EnvironmentVariables result(16, 240);
	const char *pos = decoded.data();
	const char *end = decoded.data() + decoded.size();

	while (pos < end) {
		const char *nameEnd = (const char *) memchr(pos, '\0', end - pos);
		// The second test catches a name whose NUL is the last byte, leaving no room for a value.
		// In "A NUL 1 NUL B NUL" (6 bytes), A=1 is stored, then B's NUL is at offset 5, 5 + 1
		// reaches the end, and B is dropped.
		if (nameEnd == nullptr || nameEnd + 1 >= end) {
			break;
		}
		const char *value = nameEnd + 1;
		const char *valueEnd = (const char *) memchr(value, '\0', end - value);
		// A value without its NUL is treated as cut off and dropped. An empty value that has its
		// NUL is complete and is kept.
		if (valueEnd == nullptr) {
			break;
		}
		size_t nameSize = nameEnd - pos;
		// The table takes keys of 1 to 255 bytes. No process can have a
		// variable without name, so such a pair is left out.
		if (nameSize > Config::EnvironmentVariables::MAX_KEY_LENGTH) {
			// One overlong name rejects the whole text, including pairs already read.
			throw ArgumentException("An environment variable name is longer than "
				+ toString(Config::EnvironmentVariables::MAX_KEY_LENGTH) + " bytes");
		} else if (nameSize > 0) {
			result.insert(HashedStaticString(pos, nameSize),
				StaticString(value, valueEnd - value), true);
		}
		// Steps over the value's NUL to the next name. This also runs for a pair without a name,
		// so the pairs after it are still read.
		pos = valueEnd + 1;
	}

	result.compact();
	return result;
}

void
Spawner::nonInterruptableKillAndWaitpid(pid_t pid) {
	qel::this_thread::disable_syscall_interruption dsi;
	// A failure is only logged, so that the process group is still ended below. This also runs
	// from the scope guard of a failed preloader start, where another error is already on its way.
	if (!killAndReap(pid)) {
		// Saved first, because the calls made while logging can change errno.
		int e = errno;
		P_ERROR("Cannot kill and reap the failed process " << pid << ": "
			<< strerror(e) << " (errno=" << e << ")");
	}
	// What the failed process started in its group goes with it.
	endProcessGroupInBackground(pid, APP_PROCESS_GROUP_GRACE_USEC);
}

void
Spawner::possiblyRaiseInternalError(const AppPoolOptions &options) {
	if (options.raiseInternalError) {
		throw RuntimeException("An internal error!");
	}
}

} // namespace SpawningKit
