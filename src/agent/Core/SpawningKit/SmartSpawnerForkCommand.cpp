// SmartSpawner: the fork command. One connection to the preloader's command
// socket per attempt, one JSON line each way; then the reported process is
// checked (pid, user, parent) and its two FIFOs are waited for. A
// preloader that cannot be talked to is restarted once per spawn.
#include <Core/SpawningKit/SmartSpawner.h>

#include <cerrno>
#include <signal.h>
#include <unistd.h>
#include <sys/syscall.h>

#include <IOTools/BufferedIO.h>
#include <IOTools/SocketNode.h>
#include <IOTools/Sockets.h>
#include <IOTools/TimedIO.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/StrIntUtils.h>
#include <SystemTools/ProcessMetricsCollector.h>
#include <SystemTools/ProcessStatus.h>
#include <Utils/JsonUtils.h>
#include <Utils/ScopeGuard.h>
#include <qel/syscalls.h>

namespace SpawningKit {

using namespace std;

namespace {

void
checkPreparationPerformed(const HandshakeSession &session) {
	JourneyStepState state = session.journey.getStepInfo(SPAWNING_KIT_PREPARATION).state;
	if (state != STEP_PERFORMED) {
		P_BUG("Expected session.journey.getStepInfo(SPAWNING_KIT_PREPARATION).state to be "
			<< (int) STEP_PERFORMED << ", got " << (int) state);
	}
}

} // anonymous namespace

SmartSpawner::PreloaderCrashed::PreloaderCrashed(const SystemException &e)
	: systemException(make_shared<SystemException>(e))
	{ }

SmartSpawner::PreloaderCrashed::PreloaderCrashed(const IOException &e)
	: ioException(make_shared<IOException>(e))
	{ }

const qel::tracable_exception &
SmartSpawner::PreloaderCrashed::getException() const {
	if (systemException != nullptr) {
		return *systemException;
	} else {
		return *ioException;
	}
}

SmartSpawner::ForkResult
SmartSpawner::invokeForkCommand(HandshakeSession &session, JourneyStep &stepToMarkAsErrored) {
	TRACE_POINT();
	checkPreparationPerformed(session);
	try {
		return attemptForkCommand(session, stepToMarkAsErrored);
	} catch (const PreloaderCrashed &crash) {
		P_WARN("An error occurred while spawning an application process: "
			<< crash.getException().what());
		P_WARN("The application preloader seems to have crashed,"
			" restarting it and trying again...");
		restartCrashedPreloader(session);
	}

	UPDATE_TRACE_POINT();
	try {
		return attemptForkCommand(session, stepToMarkAsErrored);
	} catch (const PreloaderCrashed &crash) {
		session.journey.reset();
		session.journey.setStepErrored(SPAWNING_KIT_PREPARATION, true);
		stopCrashedPreloader(session);
		throwPreloaderCrashedTwice(session, crash);
	}
}

SmartSpawner::ForkResult
SmartSpawner::attemptForkCommand(HandshakeSession &session, JourneyStep &stepToMarkAsErrored) {
	StdChannelsAsyncOpenStatePtr state = openStdChannelsFifosAsynchronously(session);
	// Every way out, also an interruption, frees the openers of this
	// attempt before the work directory can go.
	ScopeGuard guard(boost::bind(&StdChannelsAsyncOpenState::release, state.get()), false);
	return internalInvokeForkCommand(session, state, stepToMarkAsErrored);
}

void
SmartSpawner::restartCrashedPreloader(HandshakeSession &session) {
	session.journey.reset();
	stopCrashedPreloader(session);
	startPreloader();
	session.journey.reset();
	session.journey.setStepPerformed(SPAWNING_KIT_PREPARATION);
}

void
SmartSpawner::stopCrashedPreloader(HandshakeSession &session) {
	try {
		stopPreloader();
	} catch (const SpawnException &) {
		throw;
	} catch (const std::exception &e) {
		session.journey.setStepErrored(SPAWNING_KIT_PREPARATION, true);
		throwErrorStoppingCrashedPreloader(session, e);
	}
}

SmartSpawner::ForkResult
SmartSpawner::internalInvokeForkCommand(HandshakeSession &session,
	const StdChannelsAsyncOpenStatePtr &state, JourneyStep &stepToMarkAsErrored)
{
	TRACE_POINT();
	checkPreparationPerformed(session);
	Journey &journey = session.journey;
	// Open until the attempt ends, after the reply has been handled.
	FileDescriptor fd;
	string line;
	try {
		journey.setStepInProgress(SPAWNING_KIT_CONNECT_TO_PRELOADER);
		stepToMarkAsErrored = SPAWNING_KIT_CONNECT_TO_PRELOADER;
		fd = connectToPreloader(session);

		journey.setStepPerformed(SPAWNING_KIT_CONNECT_TO_PRELOADER);
		journey.setStepInProgress(SPAWNING_KIT_SEND_COMMAND_TO_PRELOADER);
		stepToMarkAsErrored = SPAWNING_KIT_SEND_COMMAND_TO_PRELOADER;
		sendForkCommand(session, fd);

		journey.setStepPerformed(SPAWNING_KIT_SEND_COMMAND_TO_PRELOADER);
		journey.setStepInProgress(SPAWNING_KIT_READ_RESPONSE_FROM_PRELOADER);
		stepToMarkAsErrored = SPAWNING_KIT_READ_RESPONSE_FROM_PRELOADER;
		line = readForkCommandResponse(session, fd);
	} catch (const SystemException &e) {
		throw PreloaderCrashed(e);
	} catch (const IOException &e) {
		throw PreloaderCrashed(e);
	}

	journey.setStepPerformed(SPAWNING_KIT_READ_RESPONSE_FROM_PRELOADER);
	journey.setStepInProgress(SPAWNING_KIT_PARSE_RESPONSE_FROM_PRELOADER);
	stepToMarkAsErrored = SPAWNING_KIT_PARSE_RESPONSE_FROM_PRELOADER;
	Json::Value doc = parseForkCommandResponse(session, line);

	journey.setStepPerformed(SPAWNING_KIT_PARSE_RESPONSE_FROM_PRELOADER);
	journey.setStepInProgress(SPAWNING_KIT_PROCESS_RESPONSE_FROM_PRELOADER);
	stepToMarkAsErrored = SPAWNING_KIT_PROCESS_RESPONSE_FROM_PRELOADER;
	return handleForkCommandResponse(session, state, doc);
}

FileDescriptor
SmartSpawner::connectToPreloader(HandshakeSession &session) {
	// The preloader runs as the application's user, who may replace the
	// socket file by now: only the checked node is reached.
	std::string address = socketNode != -1 ? socketNodeAddress(socketNode) : socketAddress;
	FileDescriptor fd(connectToServer(address, __FILE__, __LINE__), __FILE__, __LINE__);
	P_LOG_FILE_DESCRIPTOR_PURPOSE(fd, "Preloader " << pid << " ("
		<< session.config->appRoot << ") connection");
	return fd;
}

string
SmartSpawner::createForkCommandRequest(const string &workDir) {
	Json::Value doc;
	doc["command"] = "spawn";
	doc["work_dir"] = workDir;
	return stringifyJson(doc) + "\n";
}

void
SmartSpawner::sendForkCommand(HandshakeSession &session, const FileDescriptor &fd) {
	string data = createForkCommandRequest(session.workDir->getPath());
	unsigned long long timeout = session.timeoutUsec;
	ScopeGuard guard([&]() { session.timeoutUsec = timeout; });
	writeExact(fd, data, &timeout);
}

string
SmartSpawner::readForkCommandResponse(HandshakeSession &session, const FileDescriptor &fd) {
	BufferedIO io(fd);
	unsigned long long timeout = session.timeoutUsec;
	ScopeGuard guard([&]() { session.timeoutUsec = timeout; });
	try {
		return io.readLine(MAX_FORK_RESPONSE_SIZE, &timeout);
	} catch (const SecurityException &) {
		guard.runNow();
		throwResponseTooLarge(session);
	}
}

Json::Value
SmartSpawner::parseForkCommandResponse(HandshakeSession &session, const string &line) {
	Json::CharReaderBuilder builder;
	builder["failIfExtra"] = true;
	unique_ptr<Json::CharReader> reader(builder.newCharReader());
	Json::Value doc;
	string errors;
	if (!reader->parse(line.data(), line.data() + line.size(), &doc, &errors)) {
		throwUnparseableResponse(session, line);
	}
	if (!validateForkCommandResponse(doc)) {
		throwUnexpectedStructure(session, doc);
	}
	return doc;
}

bool
SmartSpawner::validateForkCommandResponse(const Json::Value &doc) {
	if (!doc.isObject() || !doc.isMember("result") || !doc["result"].isString()) {
		return false;
	}
	const string result = doc["result"].asString();
	if (result == "ok") {
		return doc.isMember("pid") && doc["pid"].isInt();
	} else if (result == "error") {
		return doc.isMember("message") && doc["message"].isString();
	} else {
		return false;
	}
}

SmartSpawner::ForkResult
SmartSpawner::handleForkCommandResponse(HandshakeSession &session,
	const StdChannelsAsyncOpenStatePtr &state, const Json::Value &doc)
{
	string result = doc["result"].asString();
	if (result == "ok") {
		return handleForkCommandResponseSuccess(session, state, doc);
	} else if (result == "error") {
		handleForkCommandResponseError(session, doc);
	} else {
		P_BUG("Expected " << "doc[\"result\"].asString()" << " to be " << "error"
			<< ", got " << result);
	}
	return ForkResult(); // Not reached.
}

SmartSpawner::ForkResult
SmartSpawner::handleForkCommandResponseSuccess(HandshakeSession &session,
	const StdChannelsAsyncOpenStatePtr &state, const Json::Value &doc)
{
	TRACE_POINT();
	pid_t forkedPid = doc["pid"].asInt();
	const BackgroundIOCapturerPtr &capturer = state->stdoutAndErrCapturer;
	if (forkedPid <= 0) {
		throwUnexpectedPid(session, forkedPid, capturer);
	}
	// Taken before the user check, so that a spawn abandoned during it
	// (an error, an interruption) still kills the preloader's child.
	FileDescriptor pidFd = openForkedProcess(forkedPid);
	ScopeGuard guard(boost::bind(killForkedProcess, (int) pidFd), false);
	uid_t uid = getProcessUid(session, forkedPid, capturer);
	if (uid != session.uid) {
		throwUnexpectedUid(session, forkedPid, uid, capturer);
	}
	if (pidFd == -1) {
		throwUnexpectedPid(session, forkedPid, capturer);
	}

	waitForStdChannelFifosToBeOpenedByPeer(state, session, forkedPid);
	if (state->stdoutAndErrCapturer != nullptr) {
		// Its reading has been logged; the rest of the output stays in the
		// FIFO for the handshake's own capturer.
		state->stdoutAndErrCapturer->stop();
	}

	guard.clear();
	ForkResult result;
	result.pid = forkedPid;
	result.pidFd = pidFd;
	boost::lock_guard<boost::mutex> l(state->syncher);
	result.stdinFd = state->stdinFd;
	result.stdoutAndErrFd = state->stdoutAndErrFd;
	return result;
}

void
SmartSpawner::handleForkCommandResponseError(HandshakeSession &session, const Json::Value &doc) {
	throwPreloaderReportedError(session, doc["message"].asString());
}

uid_t
SmartSpawner::getProcessUid(HandshakeSession &session, pid_t forkedPid,
	const BackgroundIOCapturerPtr &capturer)
{
	TRACE_POINT();
	boost::int32_t uid = processStatusAvailable()
		? uidFromProcessStatus(session, forkedPid)
		: uidFromPs(session, forkedPid);
	if (uid != -1) {
		return (uid_t) uid;
	}
	if (osProcessExists(forkedPid)) {
		throwPsDidNotReport(session, forkedPid);
	} else {
		throwProcessExitedPrematurely(session, forkedPid, capturer);
	}
}

// One read of /proc/<pid>/status: this check runs on every smart spawn, and
// running `ps` for it cost more than the fork itself.
boost::int32_t
SmartSpawner::uidFromProcessStatus(HandshakeSession &session, pid_t forkedPid) {
	ProcessStatus status;
	ProcessStatusOutcome outcome = PROCESS_STATUS_GONE;
	try {
		outcome = readProcessStatus(forkedPid, status);
	} catch (const SystemException &e) {
		throwPsError(session, forkedPid, e.what());
	}
	if (outcome == PROCESS_STATUS_UNPARSEABLE) {
		throwPsParseError(session, forkedPid);
	}
	return outcome == PROCESS_STATUS_READ ? (boost::int32_t) status.uid : -1;
}

// Where there is no /proc.
boost::int32_t
SmartSpawner::uidFromPs(HandshakeSession &session, pid_t forkedPid) {
	ProcessMetricMap metrics;
	try {
		metrics = ProcessMetricsCollector().collect(vector<pid_t>(1, forkedPid));
	} catch (const ParseException &) {
		throwPsParseError(session, forkedPid);
	} catch (const SystemException &e) {
		throwPsError(session, forkedPid, e.what());
	}
	ProcessMetricMap::const_iterator it = metrics.find(forkedPid);
	return it == metrics.end() ? -1 : it->second.uid;
}

FileDescriptor
SmartSpawner::openForkedProcess(pid_t forkedPid) const {
	// A preloader (a process of the application's user) could name any
	// process of that user, even the core when both are the same user: only
	// its own child may be taken, and from now on only through a pidfd, so
	// that no later signal reaches a process that got a recycled pid.
	if (forkedPid == getpid() || parentPidOf(forkedPid) != pid) {
		return FileDescriptor();
	}
	int fd = (int) syscall(SYS_pidfd_open, forkedPid, 0);
	if (fd == -1) {
		return FileDescriptor();
	}
	FileDescriptor pidFd(fd, __FILE__, __LINE__);
	// The pidfd pins the process it was opened for. When that process still
	// lives after the parent check below, the check saw that same process.
	bool isChild = parentPidOf(forkedPid) == pid;
	if (!isChild || syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) == -1) {
		return FileDescriptor();
	}
	return pidFd;
}

string
SmartSpawner::getBackgroundIOCapturerData(const BackgroundIOCapturerPtr &capturer) const {
	if (capturer == nullptr) {
		return string();
	}
	qel::syscalls::usleep(50000);
	return capturer->getData();
}

} // namespace SpawningKit
