/*
 * Builds what the watchdog needs to run from its configuration and stores it in the working
 * objects: the instance directory with its lock, pid and password files, the list of agent
 * watchers, and the watchdog's own API server. initializeWorkingObjects has to come first, because
 * the API server's addresses, accounts and password derive from the directory and the password it
 * sets. The API server is only prepared here; the life cycle starts its loop later.
 */
#include <cerrno>
#include <sstream>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Constants.h>
#include <Exceptions.h>
#include <FileTools/FileManip.h>
#include <FileTools/PathSecurityCheck.h>
#include <Hooks.h>
#include <LoggingKit/Logging.h>
#include <ResourceLocator.h>
#include <SystemTools/UserDatabase.h>
#include <Utils.h>
#include "Shared/Fundamentals/Context.h"
#include <BackgroundEventLoop.h>
#include <ServerKit/Context.h>
#include "Watchdog/ApiServer.h"
#include "Watchdog/ApiServerLoop.h"
#include "Watchdog/CoreWatcher.h"
#include "Watchdog/InstanceRegistry.h"
#include "Watchdog/WatchdogInitialization.h"

using namespace std;

namespace Watchdog {

namespace {

const unsigned int INSTANCE_NAME_SIZE = 8;
const unsigned int PASSWORD_SIZE = 24;

// A null `rest` iterates as empty, so the result then holds `first` alone.
Json::Value prependedList(const string &first, const Json::Value &rest) {
	Json::Value result(Json::arrayValue);
	result.append(first);
	for (const Json::Value &item : rest) {
		result.append(item);
	}
	return result;
}

// Entries have the form level:user:file, for example "full:admin:<dir>/full_admin_password.txt".
// They name the file and not the password, so the passwords themselves stay out of the
// configuration handed on.
Json::Value builtInAccountsAnd(const string &dir, const Json::Value &rest) {
	Json::Value result(Json::arrayValue);
	result.append("readonly:ro_admin:" + dir + "/read_only_admin_password.txt");
	result.append("full:admin:" + dir + "/full_admin_password.txt");
	for (const Json::Value &item : rest) {
		result.append(item);
	}
	return result;
}

// Copies the default uid and gid out of the working objects, so lookupDefaultUidGid must have
// filled them. `prefix` is not set here and keeps its CreationOptions default, which the removal
// of stale directories then uses too.
InstanceDirectory::CreationOptions instanceDirOptions(const ConfigKit::Store &config,
	WorkingObjects &wo, uid_t startUid)
{
	InstanceDirectory::CreationOptions options;
	options.uid = startUid;
	options.userSwitching = config["user_switching"].asBool();
	options.defaultUid = wo.defaultUid;
	options.defaultGid = wo.defaultGid;
	options.properties["name"] = wo.randomGenerator.generateAsciiString(INSTANCE_NAME_SIZE);
	options.properties["integration_mode"] = config["integration_mode"].asString();
	options.properties["server_software"] = config["server_software"].asString();
	if (config["integration_mode"].asString() == "standalone") {
		options.properties["standalone_engine"] = config["standalone_engine"].asString();
	}
	return options;
}

// Both passwords are generated anew at each start and are local to this method, so afterwards the
// watchdog has them only in these files.
void writePasswordFiles(const ConfigKit::Store &config, WorkingObjects &wo) {
	const string &dir = wo.instanceDir->getPath();
	string readOnly = wo.randomGenerator.generateAsciiString(PASSWORD_SIZE);
	string full = wo.randomGenerator.generateAsciiString(PASSWORD_SIZE);
	if (geteuid() == 0 && !config["user_switching"].asBool()) {
		// The core then runs as the default user and must read them.
		createFile(dir + "/read_only_admin_password.txt", readOnly, 0400,
			wo.defaultUid, wo.defaultGid);
		createFile(dir + "/full_admin_password.txt", full, 0400, wo.defaultUid, wo.defaultGid);
	} else {
		createFile(dir + "/read_only_admin_password.txt", readOnly, 0600);
		createFile(dir + "/full_admin_password.txt", full, 0600);
	}
}

// Opens a file that must already exist (there is no O_CREAT) and takes its lock. An flock belongs
// to the open file description, so a forked child shares it and it lasts until the last copy of
// the descriptor is closed; O_CLOEXEC keeps executed programs from holding such a copy.
void openLockFile(WorkingObjects &wo) {
	string path = wo.instanceDir->getPath() + "/lock";
	wo.lockFile = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (wo.lockFile == -1) {
		int e = errno;
		throw FileSystemException("Cannot open " + path + " for reading", e, path);
	}
	P_LOG_FILE_DESCRIPTOR_OPEN(wo.lockFile);
	P_LOG_FILE_DESCRIPTOR_PURPOSE(wo.lockFile, "WorkingObjects: lock file");
	lockInstanceDir(wo);
}

void logReasons(std::ostream &out, const vector<string> &items) {
	for (const string &item : items) {
		out << "\n - " << item;
	}
}

} // namespace


// LOCK_EX without LOCK_NB blocks, and a signal can interrupt that wait, hence the retry. Repeating
// the call on a descriptor that already holds the lock succeeds at once, so finalizeInstanceDir
// can call it after openLockFile.
void
lockInstanceDir(WorkingObjects &wo) {
	int result;
	do {
		result = flock(wo.lockFile, LOCK_EX);
	} while (result == -1 && errno == EINTR);
	if (result == -1) {
		int e = errno;
		throw SystemException("Cannot obtain exclusive lock on the instance directory lock file",
			e);
	}
}

// Both names are resolved before either output is written, so `uid` and `gid` keep their old
// values when this throws.
void
lookupDefaultUidGid(const ConfigKit::Store &config, uid_t &uid, gid_t &gid) {
	string user = config["default_user"].asString();
	string group = config["default_group"].asString();
	OsUser osUser;
	if (!lookupSystemUserByName(user, osUser)) {
		throw NonExistentUserException("Default user '" + user + "' does not exist");
	}
	OsGroup osGroup;
	if (!lookupSystemGroupByName(group, osGroup)) {
		throw NonExistentGroupException("Default group '" + group + "' does not exist");
	}
	uid = osUser.pwd.pw_uid;
	gid = osGroup.grp.gr_gid;
}

void
warnIfInstanceDirVulnerable(const string &path) {
	if (geteuid() != 0) {
		return;
	}
	vector<string> reasons, problems;
	bool secure = isPathProbablySecureForRootUse(path, reasons, problems);
	// Nothing bad was found, but parts of the path could not be examined, so the log says only
	// that the check was incomplete.
	if (secure && !problems.empty()) {
		stringstream out;
		out << "WARNING: unable to perform privilege escalation vulnerability detection:\n";
		logReasons(out, problems);
		P_WARN(out.str());
	} else if (!secure) {
		stringstream out;
		out << "WARNING: potential privilege escalation vulnerability detected. Halvern"
			" Corvane(R) is running as root, and part(s) of the Corvane instance directory ("
			<< path << ") can be changed by non-root user(s):\n";
		logReasons(out, reasons);
		logReasons(out, problems);
		out << "\n\nPlease either fix up the permissions for the insecure paths, or use a"
			" different location for the instance dir that can only be modified by root.";
		P_WARN(out.str());
	}
}

// The order matters: the accounts before the directory options that copy them, and the directory
// before the files, addresses and accounts that contain its path. The registry lock ends with the
// inner block; from there on the new directory's own lock protects it from being taken for stale.
void
initializeWorkingObjects(const ConfigKit::Store &config, WorkingObjects &wo,
	InstanceDirToucherPtr &toucher, uid_t startUid)
{
	lookupDefaultUidGid(config, wo.defaultUid, wo.defaultGid);
	InstanceDirectory::CreationOptions options = instanceDirOptions(config, wo, startUid);
	warnIfInstanceDirVulnerable(config["instance_registry_dir"].asString());
	warnIfInstanceDirVulnerable(config["spawn_dir"].asString());

	const string registryDir = config["instance_registry_dir"].asString();
	{
		// Locked from its creation on, so that no other watchdog starting
		// meanwhile takes it for a stale one.
		RegistryLock registryLock(registryDir);
		removeStaleInstanceDirs(registryDir, options.prefix);
		wo.instanceDir = std::make_shared<InstanceDirectory>(options, registryDir);
		openLockFile(wo);
	}
	const string dir = wo.instanceDir->getPath();
	wo.subAgentConfig["instance_dir"] = dir;
	toucher = std::make_shared<InstanceDirToucher>(dir,
		wo.subAgentConfig.get("oom_score", "").asString());

	createFile(dir + "/watchdog.pid", to_string(getpid()), 0644);
	writePasswordFiles(config, wo);

	wo.corePidFile = config["core_pid_file"].isNull() ? dir + "/core.pid"
		: config["core_pid_file"].asString();
	// initializeApiServer passes this same string on as "fd_passing_password".
	wo.fdPassingPassword = wo.randomGenerator.generateAsciiString(PASSWORD_SIZE);
	wo.controllerAddresses = prependedList("unix:" + dir + "/agents.s/core",
		config["controller_addresses"]);
	wo.coreApiServerAddresses = prependedList("unix:" + dir + "/agents.s/core_api",
		config["core_api_server_addresses"]);
	wo.coreApiServerAuthorizations = builtInAccountsAnd(dir,
		config["core_api_server_authorizations"]);
}

// Only constructs the watcher and appends it; startAgents later calls its start(). Finding the
// executable here makes a wrong installation path fail before that.
void
initializeAgentWatchers(const Schema &schema, const ConfigKit::Store &config,
	const WorkingObjectsPtr &wo, vector<AgentWatcherPtr> &watchers)
{
	ResourceLocator *locator = Agent::Fundamentals::context->resourceLocator;
	if (locator == nullptr) {
		throw RuntimeException("The Halvern Corvane(R) installation is unknown"
			" ('corvane_root' is not set)");
	}
	string exe;
	try {
		exe = locator->findSupportBinary("CorvaneAgent");
	} catch (const RuntimeException &e) {
		// Most often a wrong --corvane-root, such as the installation's
		// bin directory.
		throw RuntimeException(string(e.what()) + ". --corvane-root ("
			+ locator->getInstallSpec() + ") must name the root directory of the "
			CORVANE_PRODUCT_NAME " installation or its locations.ini file");
	}
	watchers.push_back(std::make_shared<CoreWatcher>(wo, schema, config, exe));
}

namespace {

void
createApiServerSockets(WorkingObjects &wo) {
	// The built-in address counts towards the limit, so one fewer than MAX_API_SERVER_FDS can be
	// configured. Checking before the loop means this error leaves no socket open.
	if (wo.apiServerAddresses.size() > WorkingObjects::MAX_API_SERVER_FDS) {
		throw ArgumentException("Too many API server addresses");
	}
	for (Json::ArrayIndex i = 0; i < wo.apiServerAddresses.size(); i++) {
		const string address = wo.apiServerAddresses[i].asString();
		P_DEBUG("API server will listen on " << address);
		wo.apiServerFds[i] = createApiServerSocket(address);
	}
}

} // namespace

// Works in dependency order. The sockets come first, so that a bad address fails before a loop or
// server exists; the context needs the event loop's libev and libuv handles; the server is built
// on the initialized context, and listens only once it is initialized itself.
void
initializeApiServer(const ConfigKit::Store &config, WorkingObjects &wo) {
	const string dir = wo.instanceDir->getPath();
	wo.apiServerAuthorizations = builtInAccountsAnd(dir,
		config["watchdog_api_server_authorizations"]);
	wo.apiServerAddresses = prependedList("unix:" + dir + "/agents.s/watchdog_api",
		config["watchdog_api_server_addresses"]);
	createApiServerSockets(wo);

	wo.eventLoop.reset(new BackgroundEventLoop(true, true));
	const Schema &schema = static_cast<const Schema &>(config.getSchema());
	wo.serverKitContext.reset(new ServerKit::Context(schema.apiServerKit.schema,
		config.inspectEffectiveValues(), schema.apiServerKit.translator));
	wo.serverKitContext->libev = wo.eventLoop->safe;
	wo.serverKitContext->libuv = wo.eventLoop->libuvLoop;
	wo.serverKitContext->initialize();

	Json::Value doc = config.inspectEffectiveValues();
	// The translator renames in key order: this later member would replace
	// the list with the built-in accounts.
	doc.removeMember("watchdog_api_server_authorizations");
	doc["fd_passing_password"] = wo.fdPassingPassword;
	doc["authorizations"] = wo.apiServerAuthorizations;
	wo.apiServer.reset(new ApiServer::ApiServer(wo.serverKitContext.get(),
		schema.apiServer.schema, doc, schema.apiServer.translator));
	// The server shares the event that terminationHandler writes to, so signalling it ends the
	// same select() wait as a SIGTERM does.
	wo.apiServer->exitEvent = &wo.exitEvent;
	wo.apiServer->initialize();
	for (unsigned int i = 0; i < WorkingObjects::MAX_API_SERVER_FDS; i++) {
		// A slot that got no address holds -1.
		if (wo.apiServerFds[i] != -1) {
			wo.apiServer->listen(wo.apiServerFds[i]);
		}
	}
}

// chmod() is not subject to the umask, so the file gets exactly 0666, which a mode given at
// creation would not guarantee.
void
makeFileWorldReadableAndWritable(const string &path) {
	mode_t mode = parseModeString("u=rw,g=rw,o=rw");
	while (chmod(path.c_str(), mode) == -1 && errno == EINTR) { }
}

void
runHookScriptAndThrowOnError(const ConfigKit::Store &config, const string &name) {
	HookScriptOptions options;
	options.name = name;
	const Json::Value spec = config["hook_" + name];
	options.spec = spec.isNull() ? string() : spec.asString();
	options.setAgentConfig(config);
	if (!runHookScripts(options)) {
		throw RuntimeException("Hook script " + name + " failed");
	}
}

} // namespace Watchdog
