/*
 * Builds and removes the directory that represents one running server. The constructor claims a
 * free name, secures the new directory and fills it; finalizeCreation() is a separate, later step
 * for the caller. The owner flag decides who removes the tree: it is set once the directory exists
 * and cleared before a removal or by detaching, so one object tries the removal at most once. The
 * caller needs to hold the registry lock from creation until the lock file is locked, because an
 * unlocked directory counts as stale.
 */
#include "Watchdog/InstanceDirectory.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Constants.h>
#include <Exceptions.h>
#include <FileDescriptor.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/StrIntUtils.h>
#include <SystemTools/SystemTime.h>
#include <Utils.h>

using namespace std;

namespace {

// InstanceRegistry.cpp recognises instance directories by the same length; if the two differ,
// stale directories are no longer found.
const unsigned int NAME_CHARACTERS = 7;
const unsigned int INSTANCE_ID_PART_CHARACTERS = 6;

const char PROPERTIES_FILE[] = "properties.json";
const char WEB_SERVER_INFO_DIR[] = "web_server_info";
const char AGENTS_DIR[] = "agents.s";
const char APPS_DIR[] = "apps.s";
const char LOCK_FILE[] = "lock";
const char CREATION_FINALIZED_FILE[] = "creation_finalized";

const char PUBLIC_DIR_MODE[] = "u=rwx,g=rx,o=rx";
const char PRIVATE_DIR_MODE[] = "u=rwx,g=,o=";
// Every application user may create its sockets; the sticky bit keeps them
// from removing each other's.
const char SHARED_APPS_DIR_MODE[] = "u=rwx,g=wx,o=wx,+t";
// Without user switching only the default user (the owner) writes in it.
const char DEFAULT_USER_APPS_DIR_MODE[] = "u=rwx,g=x,o=x";

int
retryOnEintr(const std::function<int ()> &call) {
	int ret;
	do {
		ret = call();
	} while (ret == -1 && errno == EINTR);
	return ret;
}

// Sets the mode and owner of the directory that `path` names, through a
// descriptor that refuses a symbolic link: a link swapped in after our
// mkdir can never make root chmod or chown its target.
void
secureNewDirectory(const string &path) {
	int fd = retryOnEintr([&]() {
		return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	});
	if (fd == -1) {
		int e = errno;
		throw FileSystemException("Cannot set permissions on instance directory "
			+ path, e, path);
	}
	FdGuard guard(fd, nullptr, 0);
	mode_t mode = parseModeString(PUBLIC_DIR_MODE);
	// mkdir() let the umask take bits away (0755 under umask 077 becomes 0700), so the exact mode
	// is set here.
	if (retryOnEintr([&]() { return fchmod(fd, mode); }) == -1) {
		int e = errno;
		throw FileSystemException("Cannot set permissions on instance directory "
			+ path, e, path);
	}
	// A parent directory with the set-group-ID bit passes its own group on; this puts the
	// effective group back.
	if (retryOnEintr([&]() { return fchown(fd, geteuid(), getegid()); }) == -1) {
		int e = errno;
		throw FileSystemException("Cannot change the permissions of the instance directory "
			+ path, e, path);
	}
}

} // namespace


InstanceDirectory::CreationOptions::CreationOptions()
	: prefix("corvane"),
	  uid(geteuid()),
	  userSwitching(true),
	  defaultUid(USER_NOT_GIVEN),
	  defaultGid(GROUP_NOT_GIVEN)
	{ }

InstanceDirectory::InstanceDirectory(const CreationOptions &options,
	const string &registryDir)
	: owner(false)
{
	path = createUniquePath(registryDir, options);
	owner = true;
	// The destructor does not run for an object whose constructor throws, so the catch block has
	// to remove the tree itself.
	try {
		initializeInstanceDirectory(options);
	} catch (...) {
		// Half a directory would look like a live server to outside tools.
		removeQuietly();
		throw;
	}
}

InstanceDirectory::~InstanceDirectory() {
	if (owner) {
		removeQuietly();
	}
}

void
InstanceDirectory::finalizeCreation() {
	if (!owner) {
		P_BUG("Expected isOwner() to be true, got false");
	}
	createFile(path + "/" + CREATION_FINALIZED_FILE, "", 0644);
}

void
InstanceDirectory::destroy() {
	if (!owner) {
		P_BUG("Expected isOwner() to be true, got false");
	}
	// Cleared first, so that the destructor does not try again when removeDirTree() throws.
	owner = false;
	removeDirTree(path);
}

string
InstanceDirectory::generateInstanceId() {
	RandomGenerator generator;
	return integerToHexatri(SystemTime::get())
		+ "-" + generator.generateAsciiString(INSTANCE_ID_PART_CHARACTERS)
		+ "-" + generator.generateAsciiString(INSTANCE_ID_PART_CHARACTERS);
}

string
InstanceDirectory::createUniquePath(const string &registryDir, const CreationOptions &options) {
	for (unsigned int i = 0; i < MAX_UNIQUE_PATH_TRIES; i++) {
		string characters = options.nameCharacters
			? options.nameCharacters()
			: randomGenerator.generateAsciiString(NAME_CHARACTERS);
		string candidate = registryDir + "/" + options.prefix + "." + characters;
		if (createPath(registryDir, candidate)) {
			return candidate;
		}
	}
	throw RuntimeException("Unable to create a unique directory inside "
		" instance registry directory " + registryDir + ", even after "
		+ toString(MAX_UNIQUE_PATH_TRIES) + " tries");
}

// False when the name is taken; throws on any other failure, leaving nothing.
bool
InstanceDirectory::createPath(const string &registryDir, const string &candidate) {
	mode_t mode = parseModeString(PUBLIC_DIR_MODE);
	// mkdir() tests and claims the name in one step, so two watchdogs cannot both get it.
	if (retryOnEintr([&]() { return mkdir(candidate.c_str(), mode); }) == -1) {
		int e = errno;
		if (e == EEXIST) {
			return false;
		}
		throw FileSystemException("Cannot create a subdirectory inside instance registry directory "
			+ registryDir, e, registryDir);
	}
	try {
		secureNewDirectory(candidate);
	} catch (...) {
		// The directory is still empty, so rmdir() is enough; it fails on a symbolic link put in
		// its place instead of following it.
		rmdir(candidate.c_str());
		throw;
	}
	return true;
}

void
InstanceDirectory::initializeInstanceDirectory(const CreationOptions &options) {
	// The property file comes first and the lock file last: after a crash in between, isStale() in
	// InstanceRegistry.cpp recognises the directory by its properties alone.
	createPropertyFile(options);
	createSubdirectories(options);
	createFile(path + "/" + LOCK_FILE, "", 0644);
}

void
InstanceDirectory::createPropertyFile(const CreationOptions &options) {
	Json::Value layout(Json::objectValue);
	layout["major_version"] = LAYOUT_MAJOR_VERSION;
	layout["minor_version"] = LAYOUT_MINOR_VERSION;
	layout["created_at"] = (Json::Int64) SystemTime::get();
	layout["created_at_monotonic_usec"] = (Json::UInt64) SystemTime::getMonotonicUsec();

	Json::Value properties(Json::objectValue);
	properties["instance_dir"] = layout;
	properties["corvane_version"] = CORVANE_VERSION;
	// A later fork would leave the wrong PID here, so the object has to be created in the process
	// that stays the watchdog.
	properties["watchdog_pid"] = (Json::Int) getpid();
	properties["instance_id"] = generateInstanceId();
	if (options.properties.isObject()) {
		for (const string &name: options.properties.getMemberNames()) {
			// Replaces whole values without merging: a caller's "instance_dir" object drops all
			// four layout members set above.
			properties[name] = options.properties[name];
		}
	}
	createFile(path + "/" + PROPERTIES_FILE, properties.toStyledString(), 0644);
}

void
InstanceDirectory::createSubdirectories(const CreationOptions &options) {
	bool runningAsRoot = options.uid == 0;
	makeDirTree(path + "/" + WEB_SERVER_INFO_DIR, PUBLIC_DIR_MODE);
	makeDirTree(path + "/" + AGENTS_DIR, runningAsRoot ? PUBLIC_DIR_MODE : PRIVATE_DIR_MODE);
	if (!runningAsRoot) {
		makeDirTree(path + "/" + APPS_DIR, PRIVATE_DIR_MODE);
	} else if (options.userSwitching) {
		// Mode 1733: other users may create and reach entries but not list them.
		makeDirTree(path + "/" + APPS_DIR, SHARED_APPS_DIR_MODE);
	} else {
		makeDirTree(path + "/" + APPS_DIR, DEFAULT_USER_APPS_DIR_MODE,
			options.defaultUid, options.defaultGid);
	}
}

void
InstanceDirectory::removeQuietly() {
	owner = false;
	// The destructor may run during stack unwinding, where a second exception would end the
	// process; hence a log line instead of a throw.
	try {
		removeDirTree(path);
	} catch (const std::exception &e) {
		P_ERROR("Cannot remove the instance directory " << path << ": " << e.what());
	}
}
