/*
 * Carries out the preparation as one fixed sequence, in which the steps hand their results to each
 * other through the session. The resolved uid and gid decide who owns the directories and the
 * FIFO, the directories are then opened as descriptors, and the result and port are settled before
 * the arguments that quote them are written. One timer runs across the whole sequence: the port
 * search checks it against the session's budget, and the last step subtracts it. A failure at any
 * point stops the sequence and leaves the later session fields unset.
 */
#include <Core/SpawningKit/Handshake/Prepare.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/thread/locks.hpp>

#include <Constants.h>
#include <Core/SpawningKit/Exceptions.h>
#include <Exceptions.h>
#include <FileTools/FileManip.h>
#include <FileTools/PathManip.h>
#include <IOTools/IOUtils.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/StrIntUtils.h>
#include <SystemTools/UserDatabase.h>
#include <qel/interruption.h>

namespace SpawningKit {

static const char DIR_MODE[] = "u=rwx,g=,o=";
static const mode_t FILE_MODE = 0600;

// Null extra arguments become an empty object, so that the later steps can treat args as a keyed
// object in both cases.
HandshakePrepare::HandshakePrepare(HandshakeSession &_session, const Json::Value &extraArgs)
	: session(_session),
	  context(_session.context),
	  config(_session.config),
	  args(extraArgs.isNull() ? Json::Value(Json::objectValue) : extraArgs)
{
	assert(_session.context != NULL);
	assert(_session.context->isFinalized());
	assert(_session.config != NULL);
}

HandshakePrepare &
HandshakePrepare::execute() {
	timer.start();
	try {
		resolveUserAndGroup();
		createWorkDir();
		openDirFds();
		// Has to come before preparePredefinedArgs(), which copies session.result.gupid into the
		// arguments.
		session.result.initialize(*context, config);
		if (config->genericApp || config->findFreePort) {
			session.expectedStartPort = findFreePort();
			// Zero is no usable port: findFreePort() returns it when it has tried as many
			// candidates as the range holds.
			if (session.expectedStartPort == 0) {
				throwNoFreePort();
			}
		}
		preparePredefinedArgs();
		absolutizeKeyPaths();
		writeArgs();
		adjustTimeout();
	} catch (const SpawnException &) {
		session.journey.setStepErrored(SPAWNING_KIT_PREPARATION);
		throw;
	} catch (const std::exception &e) {
		session.journey.setStepErrored(SPAWNING_KIT_PREPARATION);
		// Wraps what the helpers throw, such as the RuntimeException of an unknown user. The step
		// is marked errored first, so that the journey given to the wrapper already shows it.
		SpawnException e2(e, session.journey, config);
		e2.finalize();
		throw e2;
	}
	return *this;
}

void
HandshakePrepare::finalize() {
	// Needs the work directory, uid and gid that execute() put into the session, so it can only
	// follow a successful execute().
	HandshakeWorkDir::finalize(session.workDir->getPath(), session.uid, session.gid);
}

void
HandshakePrepare::resolveUserAndGroup() {
	std::string user = config->user.toString();
	std::string group = config->group.toString();
	OsUser osUser;
	OsGroup osGroup;

	// The name lookup goes first, so an account whose name consists of digits wins over the UID of
	// that number. With user "1001" and no account of that name, uid becomes 1001, while homedir
	// and shell are left as they were.
	if (lookupSystemUserByName(user, osUser)) {
		session.uid = osUser.pwd.pw_uid;
		session.homedir = osUser.pwd.pw_dir;
		session.shell = osUser.pwd.pw_shell;
	} else if (looksLikePositiveNumber(user)) {
		P_WARN("OS user account '" << user << "' does not exist. Will assume that this is a UID.");
		session.uid = (uid_t) stringToUint(user);
	} else {
		throw RuntimeException("OS user account '" + user + "' does not exist");
	}

	// The group is resolved by itself, by the same name-then-number rule; the user's primary group
	// from the passwd entry plays no part.
	if (lookupSystemGroupByName(group, osGroup)) {
		session.gid = osGroup.grp.gr_gid;
	} else if (looksLikePositiveNumber(group)) {
		P_WARN("OS group account '" << group << "' does not exist. Will assume that this is a GID.");
		session.gid = (gid_t) stringToUint(group);
	} else {
		throw RuntimeException("OS group account '" + group + "' does not exist");
	}
}

void
HandshakePrepare::createWorkDir() {
	session.workDir.reset(new HandshakeWorkDir(context->spawnDir, context->instanceDir));
	const std::string &path = session.workDir->getPath();

	session.envDumpDir = path + "/envdump";
	makeDirTree(session.envDumpDir, DIR_MODE, session.uid, session.gid);
	makeDirTree(session.envDumpDir + "/annotations", DIR_MODE, session.uid, session.gid);

	session.responseDir = path + "/response";
	makeDirTree(session.responseDir, DIR_MODE, session.uid, session.gid);
	// The finish watcher opens this FIFO but does not create it, so it must exist before the
	// watchers start.
	createFifo(session.responseDir + "/finish");
	makeDirTree(session.responseDir + "/error", DIR_MODE, session.uid, session.gid);
	makeDirTree(session.responseDir + "/steps", DIR_MODE, session.uid, session.gid);

	// openDirFds() walks the same list, so the directories made here and the descriptors opened
	// there must stay in step.
	std::vector<JourneyStep> steps = HandshakeSession::stepsWithDirectory(session.journey);
	for (JourneyStep step: steps) {
		makeDirTree(session.responseDir + "/steps/" + journeyStepToStringLowerCase(step),
			DIR_MODE, session.uid, session.gid);
	}
}

void
HandshakePrepare::createFifo(const std::string &path) {
	int ret;
	do {
		ret = mkfifo(path.c_str(), FILE_MODE);
	} while (ret == -1 && errno == EINTR);
	if (ret == -1) {
		int e = errno;
		throw FileSystemException("Cannot create FIFO file " + path, e, path);
	}
	do {
		// With mode 0600 only the owner can open the FIFO, so it must be handed to the
		// application's user. The flag changes the entry itself, not the target if it is a
		// symbolic link.
		ret = fchownat(AT_FDCWD, path.c_str(), session.uid, session.gid,
			AT_SYMLINK_NOFOLLOW);
	} while (ret == -1 && errno == EINTR);
	if (ret == -1) {
		int e = errno;
		throw FileSystemException("Cannot change ownership for FIFO file " + path,
			e, path);
	}
}

static int
openDirFd(const std::string &path) {
	int fd;
	do {
		// The flags refuse a path whose last component is a symbolic link or no directory, and
		// keep the descriptor from being inherited across an exec. Files are later opened relative
		// to the descriptor, so they stay in this directory even if its path is renamed or
		// replaced.
		fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	} while (fd == -1 && errno == EINTR);
	if (fd == -1) {
		int e = errno;
		throw FileSystemException("Cannot open " + path, e, path);
	}
	return fd;
}

void
HandshakePrepare::openDirFds() {
	const std::string &path = session.workDir->getPath();
	session.workDirFd = openDirFd(path);
	session.responseDirFd = openDirFd(session.responseDir);
	session.responseErrorDirFd = openDirFd(session.responseDir + "/error");
	session.envDumpDirFd = openDirFd(session.envDumpDir);
	session.envDumpAnnotationsDirFd = openDirFd(session.envDumpDir + "/annotations");

	std::vector<JourneyStep> steps = HandshakeSession::stepsWithDirectory(session.journey);
	for (JourneyStep step: steps) {
		session.responseStepDirFds[step] = openDirFd(session.responseDir
			+ "/steps/" + journeyStepToStringLowerCase(step));
	}
}

void
HandshakePrepare::adjustTimeout() {
	boost::uint64_t elapsed = timer.usecElapsed();
	// Both values are unsigned, so a plain subtraction would wrap to a huge budget once the time
	// is used up. With 90000000 left and 250000 elapsed, 89750000 remains; with more elapsed than
	// left, 0.
	if (elapsed < session.timeoutUsec) {
		session.timeoutUsec -= elapsed;
	} else {
		session.timeoutUsec = 0;
	}
}

} // namespace SpawningKit
