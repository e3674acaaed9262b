// SpawningKit::HandshakePerform: the core's side of a started process's
// handshake: it watches the process until it reports success or failure,
// turns the response directory into the spawn Result, or into a
// SpawnException that carries everything the work directory and the
// captured output tell about the failure.
//
// This header holds the state shared with the watcher threads and the
// operations that read the response directory: the result properties file
// (response/properties.json), the step files (response/steps/<step>/...),
// the error files (response/error/...) and the environment dump
// (envdump/...). Every file is reached through the directory descriptors
// that the preparation opened: a link planted in the tree after the
// handover to the application user redirects nothing. An entry counts as
// present when it is a regular file or a symbolic link (whose read then
// fails); any other kind counts as absent.
//
// One per spawn, on the spawning thread; getStdoutErrData() may be called
// from any thread. The class-level operations take the session explicitly
// for the smart spawner.
#ifndef _CORVANE_SPAWNING_KIT_HANDSHAKE_PERFORM_H_
#define _CORVANE_SPAWNING_KIT_HANDSHAKE_PERFORM_H_

#include <memory>
#include <string>
#include <vector>
#include <dirent.h>
#include <sys/types.h>
#include <boost/cstdint.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include <Core/SpawningKit/ErrorCategory.h>
#include <Core/SpawningKit/Exceptions.h>
#include <Core/SpawningKit/Handshake/BackgroundIOCapturer.h>
#include <Core/SpawningKit/Handshake/Session.h>
#include <FileDescriptor.h>
#include <StaticString.h>
#include <qel/condition_variable.h>
#include <qel/thread.h>

namespace SpawningKit {

typedef boost::uint64_t MonotonicTimeUsec;

class HandshakePerform {
public:
	enum FinishState {
		NOT_FINISHED,
		FINISH_SUCCESS,
		FINISH_ERROR,
		FINISH_INTERNAL_ERROR
	};

	// Read limits of the response files.
	static constexpr size_t MAX_PROPERTIES_FILE_SIZE = 32768;
	static constexpr size_t MAX_SMALL_FILE_SIZE = 32;
	static constexpr size_t MAX_TEXT_FILE_SIZE = 131072;

	// REQUIRES: the session is prepared and its context finalized.
	HandshakePerform(HandshakeSession &session, pid_t pid,
		const FileDescriptor &stdinFd = FileDescriptor(),
		const FileDescriptor &stdoutAndErrFd = FileDescriptor(),
		const std::string &appLogFile = std::string());
	HandshakePerform(const HandshakePerform &) = delete;
	HandshakePerform &operator=(const HandshakePerform &) = delete;

	/***** Watching and waiting (PerformExecute.cpp, PerformWatchers.cpp) *****/

	// Watches the process (its output, its exit, the finish FIFO and, for a
	// chosen port, that port) until it reports success or failure or the
	// session's time runs out. A chosen port counts as ready only once it
	// accepts connections through a listener of the process or of its
	// descendants (or one whose owner cannot be found out), never through
	// another program that took the port first. Returns the filled result or
	// throws a finalized SpawnException; a thread interruption leaves as
	// one. Never kills and never reaps the process: the exit watcher only
	// looks (waitid with WNOWAIT), so the spawner's guard or reaper collects
	// it exactly once. Every watcher thread is joined before this returns.
	Result execute();
	// Interrupts and joins the watchers, stops the capturer. Idempotent.
	void cleanup();

	// The captured output, or "(not available)" without a capturer.
	std::string getStdoutErrData() const;
	// Sleeps 50 ms (interruptible) so that the output and the response
	// files of a dying process are complete before an error is built.
	void sleepShortlyToCaptureMoreStdoutStderr();

	// Whether `name` is present in the directory `dirFd` (see above).
	static bool responseFileExists(int dirFd, const char *name);


	/***** The result properties file *****/

	// Reads and validates response/properties.json and appends its sockets
	// to the session's result, all or none. Throws the validation error
	// (finalized SpawnException) for a file that is too big, not JSON or
	// not valid; FileSystemException when it cannot be opened (a symbolic
	// link) or a socket path cannot be examined.
	void loadResultPropertiesFromResponseDir(bool socketsRequired);
	// The messages for `doc`, in document order; empty when valid. For
	// every socket whose Unix path passed the checks, `socketNodes` (resized
	// to the number of sockets) holds the checked node's descriptor (see
	// IOTools/SocketNode.h), which later connects go through.
	std::vector<std::string> validateResultProperties(const Json::Value &doc,
		bool socketsRequired, std::vector<FileDescriptor> &socketNodes) const;
	bool resultHasSocketWithPreloaderProtocol() const;
	bool resultHasSocketThatAcceptsHttpRequests() const;
	// Never return: the finalized SpawnException of an invalid spawn result.
	void throwSpawnExceptionBecauseOfResultValidationErrors(
		const std::vector<StaticString> &internalFieldErrors,
		const std::vector<StaticString> &appSuppliedFieldErrors);
	void throwSpawnExceptionBecauseOfResultValidationErrors(
		const std::vector<std::string> &internalFieldErrors,
		const std::vector<std::string> &appSuppliedFieldErrors);


	/***** The step files *****/

	// Loads the state and times of every step that has a state file: the
	// subprocess steps, then the preloader steps. An invalid state is
	// thrown as a finalized SpawnException with the step errored.
	static void loadJourneyStateFromResponseDir(HandshakeSession &session, pid_t pid,
		const BackgroundIOCapturerPtr &stdoutAndErrCapturer);
	void loadJourneyStateFromResponseDir();
	// The steps from `firstStep` up to, not including, `lastStep`.
	static void loadJourneyStateFromResponseDir(HandshakeSession &session, pid_t pid,
		const BackgroundIOCapturerPtr &stdoutAndErrCapturer,
		JourneyStep firstStep, JourneyStep lastStep);
	static void loadJourneyStateFromResponseDirForSpecificStep(HandshakeSession &session,
		pid_t pid, const BackgroundIOCapturerPtr &stdoutAndErrCapturer,
		JourneyStep step, const std::string &stepDir, int stepDirFd);
	// Wall-clock microseconds as monotonic ones; 0 when the result would be
	// 0 or negative (the caller then keeps the time it had).
	static MonotonicTimeUsec usecTimestampToMonoTime(unsigned long long timestamp);
	// The seconds of a time file as microseconds; false for text that is
	// no finite number in [0, 1e12) seconds (text that does not begin with
	// a number reads as 0).
	static bool parseTimeFile(const std::string &text, boost::uint64_t &usec);


	/***** The error files and the environment dump *****/

	// The category in response/error/category, or `defaultValue` when that
	// file is absent. An invalid one is thrown as a finalized
	// SpawnException. REQUIRES: the journey has an errored step.
	ErrorCategory inferErrorCategoryFromResponseDir(ErrorCategory defaultValue) const;
	// The reported summary, details, problem and solution texts, the
	// environment dump and the annotations, into `e`.
	void loadSubprocessErrorMessagesAndEnvDump(SpawnException &e) const;
	// Each string whose file is present gets its content; others keep theirs.
	static void loadBasicInfoFromEnvDumpDir(const std::string &envDumpDir,
		int envDumpDirFd, std::string &envvars, std::string &userInfo,
		std::string &ulimits);
	static void loadBasicInfoFromEnvDumpDir(SpawnException &e, HandshakeSession &session);
	void loadBasicInfoFromEnvDumpDir(SpawnException &e) const;
	// Every annotation file not beginning with ".", listed through a
	// rewound duplicate of the annotations descriptor.
	static void loadAnnotationsFromEnvDumpDir(SpawnException &e, HandshakeSession &session);
	void loadAnnotationsFromEnvDumpDir(SpawnException &e) const;
	static void doClosedir(DIR *dir);


	/***** Guessing the failed step *****/

	JourneyStep bestGuessSubprocessFailedStep() const;
	static JourneyStep getFirstSubprocessJourneyStepFrom(const Journey &journey);
	static JourneyStep getLastSubprocessJourneyStepFrom(const Journey &journey);
	bool allSubprocessJourneyStepsHaveState(JourneyStepState state) const;
	JourneyStep getFirstSubprocessJourneyStepWithState(JourneyStepState state) const;
	JourneyStep getLastSubprocessJourneyStepWithState(JourneyStepState state) const;


	/***** Missing sockets *****/

	// REQUIRES: not a generic application.
	void throwSpawnExceptionBecauseAppDidNotProvidePreloaderProtocolSockets();
	void throwSpawnExceptionBecauseAppDidNotProvideSocketsThatAcceptRequests();

private:
	HandshakeSession &session;
	Config * const config;
	pid_t pid;
	FileDescriptor stdinFd;
	FileDescriptor stdoutAndErrFd;
	std::string appLogFile;
	BackgroundIOCapturerPtr stdoutAndErrCapturer;

	// The watchers' meeting point: guards the fields below.
	mutable boost::mutex syncher;
	qel::condition_variable_any cond;
	std::unique_ptr<qel::thread> processExitWatcher;
	std::unique_ptr<qel::thread> finishSignalWatcher;
	std::unique_ptr<qel::thread> socketPingabilityWatcher;
	bool processExited;
	FinishState finishState;
	std::string finishSignalWatcherErrorMessage;
	ErrorCategory finishSignalWatcherErrorCategory;
	bool socketIsNowPingable;

	void startWatchers();
	void wakeUpWaiter();
	void waitUntilSpawningFinished(boost::unique_lock<boost::mutex> &l);
	bool checkCurrentState();
	Result handleResponse();
	Result handleSuccessResponse();
	SpawnException &withSubprocessDetails(SpawnException &e) const;
	// Loads what the subprocess reported, charges the failure to its first
	// failed step (or the best guess) and throws with the given summary.
	[[noreturn]] void throwSubprocessFailure(const char *summary);
	void throwPrematureExit();
	void throwTimeout();
	void throwFinishError();
	void throwFinishInternalError();
	void throwConverted(const std::exception &e);
	void processExitWatcherMain();
	void finishSignalWatcherMain();
	void socketPingabilityWatcherMain();
	// False when the listener on `port` is known not to be held by the
	// process or its descendants (warns once, through `warned`).
	bool portListenerIsOurs(unsigned short port, bool &warned) const;
	void joinWatcher(std::unique_ptr<qel::thread> &thr);

	template<typename StringType>
	void throwResultValidationError(const std::vector<StringType> &internalFieldErrors,
		const std::vector<StringType> &appSuppliedFieldErrors);
	FileDescriptor validateSocketAddress(unsigned int index, const std::string &address,
		std::vector<std::string> &errors) const;
	FileDescriptor validateUnixSocketPath(unsigned int index, const std::string &path,
		std::vector<std::string> &errors) const;
	void fillDiagnostics(SpawnException &e) const;
	static void fillDiagnostics(SpawnException &e, HandshakeSession &session, pid_t pid,
		const BackgroundIOCapturerPtr &capturer);
	void throwMissingSocketsError(bool preloaderSockets);
	// The step a wrapper's failure is blamed on: its preparation, or for a
	// process forked by a preloader the step after the fork.
	static JourneyStep wrapperFailureStep(JourneyType type);
};

} // namespace SpawningKit

#endif
