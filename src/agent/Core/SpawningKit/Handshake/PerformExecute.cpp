// HandshakePerform::execute(): waiting for the started process's report and
// turning it into the Result or a SpawnException. The watcher threads are
// in PerformWatchers.cpp.
#include <Core/SpawningKit/Handshake/Perform.h>

#include <chrono>

#include <FileTools/FileManip.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/StrIntUtils.h>
#include <SystemTools/SystemTime.h>
#include <Utils/ScopeGuard.h>
#include <qel/interruption.h>

namespace SpawningKit {

Result
HandshakePerform::execute() {
	TRACE_POINT();
	// The lock below lives inside the try block, so it is released before this guard runs
	// cleanup(). Joining watchers with syncher still held could hang, as they need it in
	// wakeUpWaiter().
	ScopeGuard guard(boost::bind(&HandshakePerform::cleanup, this), false);

	try {
		startWatchers();
		UPDATE_TRACE_POINT();
		boost::unique_lock<boost::mutex> l(syncher);
		waitUntilSpawningFinished(l);
		Result result = handleResponse();
		loadJourneyStateFromResponseDir();
		return result;
	} catch (const SpawnException &) {
		throw;
	} catch (const qel::thread_interrupted &) {
		throw;
	} catch (const std::exception &e) {
		throwConverted(e);
	}
	return Result(); // Not reached.
}

// Turns an unexpected exception into a SpawnException charged to the handshake step itself, not to
// a step of the subprocess. The original exception is passed on to the new one.
void
HandshakePerform::throwConverted(const std::exception &original) {
	sleepShortlyToCaptureMoreStdoutStderr();
	loadJourneyStateFromResponseDir();
	session.journey.setStepErrored(SPAWNING_KIT_HANDSHAKE_PERFORM);
	SpawnException e(original, session.journey, config);
	e.setSubprocessPid(pid);
	e.setStdoutAndErrData(getStdoutErrData());
	throw e.finalize();
}

// Taking syncher before notifying means the signal cannot fall between the waiter's check and its
// wait, where it would be lost. The caller must not hold syncher, because the mutex is not
// recursive.
void
HandshakePerform::wakeUpWaiter() {
	boost::lock_guard<boost::mutex> l(syncher);
	cond.notify_all();
}

// REQUIRES: `l` holds syncher. The state is checked before the first wait, so a report that
// arrived early is not missed, and again after each wake-up, so a spurious one does no harm.
void
HandshakePerform::waitUntilSpawningFinished(boost::unique_lock<boost::mutex> &l) {
	TRACE_POINT();
	while (true) {
		qel::this_thread::interruption_point();
		if (checkCurrentState()) {
			return;
		}
		boost::uint64_t begin = SystemTime::getMonotonicUsec();
		cond.wait_for(l, std::chrono::microseconds(session.timeoutUsec));
		boost::uint64_t waited = SystemTime::getMonotonicUsec() - begin;
		// Each wait uses up part of one shared budget, so repeated wake-ups cannot extend the
		// total. With 5000 microseconds left, a wait of 2000 leaves 3000; a wait of 5200 gives 0
		// instead of wrapping around, and the next check throws the timeout.
		session.timeoutUsec = waited < session.timeoutUsec
			? session.timeoutUsec - waited : 0;
	}
}

// An exit or a stopped capturer outranks everything else, and a used-up budget outranks a report,
// so true means that the process reported in time. Generic applications are judged by their port,
// others by finishState.
bool
HandshakePerform::checkCurrentState() {
	if ((stdoutAndErrCapturer != nullptr && stdoutAndErrCapturer->isStopped())
	 || processExited)
	{
		throwPrematureExit();
	}
	if (session.timeoutUsec > 0) {
		return (config->genericApp && socketIsNowPingable)
			|| (!config->genericApp && finishState != NOT_FINISHED);
	}
	throwTimeout();
	return false; // Not reached.
}

SpawnException &
HandshakePerform::withSubprocessDetails(SpawnException &e) const {
	e.setSubprocessPid(pid);
	e.setStdoutAndErrData(getStdoutErrData());
	loadSubprocessErrorMessagesAndEnvDump(e);
	return e;
}

void
HandshakePerform::throwSubprocessFailure(const char *summary) {
	sleepShortlyToCaptureMoreStdoutStderr();
	loadJourneyStateFromResponseDir();
	// A step that the process itself marked as failed is kept; the guess only fills the gap.
	// Either way a step is errored before inferErrorCategoryFromResponseDir() runs, which requires
	// one.
	if (session.journey.getFirstFailedStep() == UNKNOWN_JOURNEY_STEP) {
		session.journey.setStepErrored(bestGuessSubprocessFailedStep(), true);
	}
	SpawnException e(inferErrorCategoryFromResponseDir(INTERNAL_ERROR),
		session.journey, config);
	// Set before withSubprocessDetails(), which loads the summary reported by the process, so this
	// text serves as the fallback.
	e.setSummary(summary);
	throw withSubprocessDetails(e).finalize();
}

void
HandshakePerform::throwPrematureExit() {
	throwSubprocessFailure("The application process exited prematurely.");
}

void
HandshakePerform::throwTimeout() {
	sleepShortlyToCaptureMoreStdoutStderr();
	loadJourneyStateFromResponseDir();
	session.journey.setStepErrored(SPAWNING_KIT_HANDSHAKE_PERFORM);
	SpawnException e(TIMEOUT_ERROR, session.journey, config);
	throw withSubprocessDetails(e).finalize();
}

void
HandshakePerform::throwFinishError() {
	throwSubprocessFailure("The web application aborted with an error during startup.");
}

// The failure lies in the watcher and not in the application, so its recorded category and message
// are used and the process's own error files are not consulted.
void
HandshakePerform::throwFinishInternalError() {
	sleepShortlyToCaptureMoreStdoutStderr();
	loadJourneyStateFromResponseDir();
	session.journey.setStepErrored(SPAWNING_KIT_HANDSHAKE_PERFORM);
	SpawnException e(finishSignalWatcherErrorCategory, session.journey, config);
	e.setSummary("An internal error occurred while spawning an application process: "
		+ finishSignalWatcherErrorMessage);
	e.setAdvancedProblemDetails(finishSignalWatcherErrorMessage);
	e.setSubprocessPid(pid);
	e.setStdoutAndErrData(getStdoutErrData());
	throw e.finalize();
}

Result
HandshakePerform::handleResponse() {
	switch (finishState) {
	case FINISH_SUCCESS:
		return handleSuccessResponse();
	case FINISH_ERROR:
		throwFinishError();
		break;
	case FINISH_INTERNAL_ERROR:
		throwFinishInternalError();
		break;
	default:
		P_BUG("Unknown finishState " << (int) finishState);
	}
	return Result(); // Not reached.
}

Result
HandshakePerform::handleSuccessResponse() {
	TRACE_POINT();
	// A reference, because the loading and checking methods called below work on the session's
	// result and not on a local copy.
	Result &result = session.result;
	result.pid = pid;
	result.stdinFd = stdinFd;
	result.stdoutAndErrFd = stdoutAndErrFd;
	result.uid = session.uid;
	result.gid = session.gid;
	result.spawnEndTime = SystemTime::getUsec();
	result.spawnEndTimeMonotonic = SystemTime::getMonotonicUsec();
	if (config->genericApp) {
		result.type = Result::GENERIC;
	} else if (config->startsUsingWrapper) {
		result.type = Result::WRAPPED;
	} else {
		result.type = Result::NATIVE;
	}

	if (socketIsNowPingable) {
		assert(config->genericApp || config->findFreePort);
		Result::Socket socket;
		socket.address = "tcp://127.0.0.1:" + toString(session.expectedStartPort);
		socket.protocol = "http";
		socket.concurrency = -1;
		socket.acceptHttpRequests = true;
		result.sockets.push_back(socket);
	}

	UPDATE_TRACE_POINT();
	if (responseFileExists(session.responseDirFd, "properties.json")) {
		// Reported sockets are added to the one above, and are mandatory only if there is none.
		// The checks that follow need the loaded sockets, and come before validate() so that a
		// missing socket gets its specific error.
		loadResultPropertiesFromResponseDir(!socketIsNowPingable);
		if (session.journey.getType() == START_PRELOADER) {
			if (!resultHasSocketWithPreloaderProtocol()) {
				throwSpawnExceptionBecauseAppDidNotProvidePreloaderProtocolSockets();
			}
		} else if (!resultHasSocketThatAcceptsHttpRequests()) {
			throwSpawnExceptionBecauseAppDidNotProvideSocketsThatAcceptRequests();
		}
	}

	std::vector<StaticString> internalFieldErrors, appSuppliedFieldErrors;
	if (!result.validate(internalFieldErrors, appSuppliedFieldErrors)) {
		throwSpawnExceptionBecauseOfResultValidationErrors(internalFieldErrors,
			appSuppliedFieldErrors);
	}
	return result;
}

} // namespace SpawningKit
