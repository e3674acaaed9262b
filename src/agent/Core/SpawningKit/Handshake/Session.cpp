/*
 * Sets up and tears down the state shared during one spawn attempt. The constructor marks
 * descriptors and ids as unset, later stages fill them in, and the destructor closes what was
 * opened before settling whether the work directory stays.
 */
#include <Core/SpawningKit/Handshake/Session.h>

#include <unistd.h>

#include <LoggingKit/Logging.h>
#include <qel/interruption.h>

namespace SpawningKit {

HandshakeSession::HandshakeSession(Context &_context, Config &_config,
	JourneyType journeyType)
	: context(&_context),
	  config(&_config),
	  workDirFd(-1),
	  responseDirFd(-1),
	  responseErrorDirFd(-1),
	  envDumpDirFd(-1),
	  envDumpAnnotationsDirFd(-1),
	  journey(journeyType, !_config.genericApp && _config.startsUsingWrapper),
	  uid((uid_t) -1),
	  gid((gid_t) -1),
	  timeoutUsec((boost::uint64_t) _config.startTimeoutMsec * 1000),
	  expectedStartPort(0)
	{ }

std::vector<JourneyStep>
HandshakeSession::stepsWithDirectory(const Journey &journey) {
	std::vector<JourneyStep> result;
	// Relies on consecutive JourneyStep values. This range excludes its end, the next one includes
	// it.
	for (unsigned int i = SUBPROCESS_BEFORE_FIRST_EXEC; i < SUBPROCESS_FINISH; i++) {
		if (journey.hasStep((JourneyStep) i)) {
			result.push_back((JourneyStep) i);
		}
	}
	for (unsigned int i = PRELOADER_PREPARATION; i <= PRELOADER_FINISH; i++) {
		if (journey.hasStep((JourneyStep) i)) {
			result.push_back((JourneyStep) i);
		}
	}
	return result;
}

static void
closeIfOpen(int fd) {
	if (fd != -1) {
		// The descriptor is gone whatever close() reports.
		::close(fd);
	}
}

HandshakeSession::~HandshakeSession() {
	// Keeps an interruption request from throwing out of the destructor or cutting the cleanup
	// short.
	qel::this_thread::disable_interruption di;
	qel::this_thread::disable_syscall_interruption dsi;

	closeIfOpen(workDirFd);
	closeIfOpen(responseDirFd);
	closeIfOpen(responseErrorDirFd);
	closeIfOpen(envDumpDirFd);
	closeIfOpen(envDumpAnnotationsDirFd);
	for (StepDirFds::const_iterator it = responseStepDirFds.begin();
	     it != responseStepDirFds.end(); it++)
	{
		closeIfOpen(it->second);
	}

	if (config->debugWorkDir && workDir != nullptr && !workDir->getPath().empty()) {
		// Taking the path empties the work directory object, so reset() below frees the object
		// without removing the tree.
		std::string path = workDir->dontRemoveOnDestruction();
		P_NOTICE("Work directory " << path << " preserved for debugging");
	}
	workDir.reset();
}

} // namespace SpawningKit
