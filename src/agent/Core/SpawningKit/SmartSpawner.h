// SpawningKit::SmartSpawner: the spawner of the spawn methods "smart" and
// "smart-lv2" for Ruby applications. It keeps one preloader per group, a
// process that has loaded the application once, and asks it over its
// command socket to fork a ready copy of itself for every new process (the
// fork command: one JSON line each way). The forked process takes its
// standard input and output from two FIFOs in the spawn work directory and
// completes the usual handshake there.
//
// Files: SmartSpawner.cpp (the spawn as a whole, clean-up, diagnostics),
// SmartSpawnerPreloader.cpp (start and stop of the preloader),
// SmartSpawnerFifos.cpp (the two FIFOs and their openers),
// SmartSpawnerForkCommand.cpp (the command exchange) and
// SmartSpawnerForkErrors.cpp (its spawn errors and their texts).
//
// Concurrency: `syncher` is held for a whole spawn, preloader start and
// stop, clean-up and destruction; `simpleFieldSyncher` only briefly, for
// `lastUsedTime` and the preloader fields, so lastUsed() never waits for a
// spawn. Where both are held, `syncher` comes first. A spawn leaves thread
// interruption enabled (only the preloader's start and stop disable it):
// an interruption leaves spawn() as itself, after the forked process was
// killed and the work directory removed.
#ifndef _CORVANE_SPAWNING_KIT_SMART_SPAWNER_H_
#define _CORVANE_SPAWNING_KIT_SMART_SPAWNER_H_

#include <memory>
#include <string>
#include <vector>
#include <dirent.h>
#include <sys/types.h>
#include <boost/cstdint.hpp>
#include <boost/thread/mutex.hpp>
#include <json/json.h>

#include <Core/SpawningKit/Exceptions.h>
#include <Core/SpawningKit/Handshake/BackgroundIOCapturer.h>
#include <Core/SpawningKit/Handshake/Session.h>
#include <Core/SpawningKit/Spawner.h>
#include <DataStructures/StringKeyTable.h>
#include <Exceptions.h>
#include <FileDescriptor.h>
#include <qel/condition_variable.h>
#include <qel/thread.h>

namespace SpawningKit {

class SmartSpawner: public Spawner {
public:
	typedef boost::uint64_t MonotonicTimeUsec;

	// A reply line of the preloader may hold this many bytes, newline included.
	static const unsigned int MAX_FORK_RESPONSE_SIZE = 10240;
	// How long stopPreloader() waits for the preloader by default.
	static const unsigned long long DEFAULT_PRELOADER_EXIT_TIMEOUT_MSEC = 5000;
	static const boost::uint32_t FIFO_OPENER_STACK_SIZE = 131072;

	// What a successful fork command yields. `pidFd` refers to the forked
	// process itself (a pidfd): it is signalled through that, never
	// through a pid that may have been recycled.
	struct ForkResult {
		pid_t pid;
		FileDescriptor pidFd;
		FileDescriptor stdinFd;
		FileDescriptor stdoutAndErrFd;

		ForkResult()
			: pid(-1)
			{ }
	};

	// Talking to the preloader failed (it is taken for crashed). Holds a
	// copy of the SystemException or IOException that said so.
	class PreloaderCrashed {
	public:
		explicit PreloaderCrashed(const SystemException &e);
		explicit PreloaderCrashed(const IOException &e);
		const qel::tracable_exception &getException() const;

	private:
		std::shared_ptr<SystemException> systemException;
		std::shared_ptr<IOException> ioException;
	};

	// The asynchronous opening of the two FIFOs of one fork command, shared
	// by the spawn and both opener threads. Whoever abandons an attempt
	// calls release(): an opener still blocked in open() is freed by
	// opening its FIFO from our side, then joined. release() runs on every
	// way out of an attempt, so no opener outlives its spawn and the state
	// is freed with the last pointer.
	struct StdChannelsAsyncOpenState {
		// The work directory's descriptor; not owned.
		int workDirFd;
		std::string workDir;

		std::unique_ptr<qel::thread> stdinOpenThread;
		FileDescriptor stdinFd;
		int stdinOpenErrno;

		std::unique_ptr<qel::thread> stdoutAndErrOpenThread;
		FileDescriptor stdoutAndErrFd;
		int stdoutAndErrOpenErrno;

		BackgroundIOCapturerPtr stdoutAndErrCapturer;

		// Guards the descriptors, errnos and the flags below, which the
		// openers set when their open() returned; `cond` tells the waiter.
		boost::mutex syncher;
		qel::condition_variable_any cond;
		bool stdinOpenDone;
		bool stdoutAndErrOpenDone;

		StdChannelsAsyncOpenState(int workDirFd, const std::string &workDir);
		// release(). Never throws.
		~StdChannelsAsyncOpenState();

		// Frees and joins the opener threads that still run, closes what
		// they opened and stops the capturer. Idempotent; runs with thread
		// and system-call interruption disabled; never throws. REQUIRES: not
		// called from an opener thread.
		void release();

	private:
		void releaseOpener(std::unique_ptr<qel::thread> &thread, const char *name,
			FileDescriptor &fd);
	};
	typedef std::shared_ptr<StdChannelsAsyncOpenState> StdChannelsAsyncOpenStatePtr;

	// Throws ArgumentException "preloaderCommand must have at least 2
	// elements". Keeps a self-contained copy of `options`.
	SmartSpawner(Context *context, const std::vector<std::string> &preloaderCommand,
		const AppPoolOptions &options);
	// Stops the preloader. Never throws.
	virtual ~SmartSpawner();

	// One process forked by the preloader (started first when none runs).
	// Throws a finalized SpawnException (with the preloader's diagnostics,
	// except when the preloader's own start failed) or, when the spawning
	// thread is interrupted, qel::thread_interrupted.
	// REQUIRES: options.appType and appRoot are the spawner's (else the
	// process ends with a "[BUG] " line).
	virtual Result spawn(const AppPoolOptions &options) override;
	virtual bool cleanable() const override;
	// Stops the preloader; the next spawn starts a new one.
	virtual void cleanup() override;
	virtual boost::uint64_t lastUsed() const override;

	// The base operation, then spawnMethod "smart".
	void setConfigFromAppPoolOptions(Config *config, Json::Value &extraArgs,
		const AppPoolOptions &options);

	// The preloader's pid, -1 when none runs; under simpleFieldSyncher.
	pid_t getPreloaderPid() const;
	// Its command socket address, empty when none runs.
	std::string getPreloaderSocketAddress() const;
	const std::string &getPreloaderCommandString() const { return preloaderCommandString; }
	// How long stopPreloader() waits before it kills (a test shortens it).
	void setPreloaderExitTimeoutMsec(unsigned long long msec) { preloaderExitTimeoutMsec = msec; }

	// Every element shell-escaped, joined by single spaces.
	static std::string createCommandString(const std::vector<std::string> &command);
	// The request line for `workDir`, newline included.
	static std::string createForkCommandRequest(const std::string &workDir);
	static bool validateForkCommandResponse(const Json::Value &doc);
	// waitpid(WNOHANG) every 10 ms for up to `timeoutMsec`: its result when
	// above 0 or -1, else 0 once the time is up.
	static int timedWaitpid(pid_t pid, int *status, unsigned long long timeoutMsec);
	static bool osProcessExists(pid_t pid);
	static bool isZombie(pid_t pid);
	// The PPid of /proc/<pid>/status; -1 when it cannot be read.
	static pid_t parentPidOf(pid_t pid);
	// Subtracts the time since `startTime` from `*timeout` (not below 0).
	static void adjustTimeout(MonotonicTimeUsec startTime, unsigned long long *timeout);
	static void adjustTimeout(MonotonicTimeUsec startTime, boost::uint64_t *timeout);
	// The annotations under `<envDumpDir>/annotations`, listed and read
	// through `annotationsDirFd`; empty when there is none.
	static StringKeyTable<std::string> loadAnnotationsFromEnvDumpDir(
		const std::string &envDumpDir, int annotationsDirFd);

private:
	const std::string preloaderCommandString;
	std::string preloaderEnvvars;
	std::string preloaderUserInfo;
	std::string preloaderUlimits;
	StringKeyTable<std::string> preloaderAnnotations;
	const AppPoolOptions options;

	mutable boost::mutex simpleFieldSyncher;
	boost::mutex syncher;
	pid_t pid;
	FileDescriptor preloaderStdin;
	std::string socketAddress;
	// The checked node of the command socket (IOTools/SocketNode.h); the
	// fork command connects to it, never to whatever lies at the address
	// later. Empty for a TCP address.
	FileDescriptor socketNode;
	boost::uint64_t lastUsedTime;
	unsigned long long preloaderExitTimeoutMsec;

	bool preloaderStarted() const { return pid != -1; }
	Result internalSpawn(const AppPoolOptions &options, Config &config,
		HandshakeSession &session, const Json::Value &extraArgs,
		JourneyStep &stepToMarkAsErrored);

	/***** The preloader's life (SmartSpawnerPreloader.cpp) *****/

	void startPreloader();
	void internalStartPreloader(Config &config, HandshakeSession &session,
		const Json::Value &extraArgs, JourneyStep &stepToMarkAsErrored);
	void stopPreloader();
	// Removes the preloader's socket when it lies directly in the
	// instance's apps.s; other places are the preloader's own to clean.
	void removePreloaderSocket() const;
	static std::string findPreloaderCommandSocketAddress(const HandshakeSession &session);
	// The checked node of that socket; empty when there is none.
	static FileDescriptor findPreloaderCommandSocketNode(const HandshakeSession &session);

	/***** The FIFOs (SmartSpawnerFifos.cpp) *****/

	static void createStdChannelFifos(const HandshakeSession &session);
	static void createFifo(const HandshakeSession &session, const std::string &path);
	StdChannelsAsyncOpenStatePtr openStdChannelsFifosAsynchronously(HandshakeSession &session);
	// The opener threads' bodies. They get a plain pointer: the state's
	// owner joins them (release()) before the state can go, and a shared
	// pointer held by a thread object that the state owns would keep the
	// state alive for good.
	static void openStdinChannel(StdChannelsAsyncOpenState *state);
	static void openStdoutAndErrChannel(StdChannelsAsyncOpenState *state);
	void waitForStdChannelFifosToBeOpenedByPeer(const StdChannelsAsyncOpenStatePtr &state,
		HandshakeSession &session, pid_t pid);
	// Waits (interruptibly) within the session's time for one opener, joins
	// it and returns its descriptor; TimeoutException or SystemException.
	FileDescriptor waitForOpener(StdChannelsAsyncOpenState &state,
		std::unique_ptr<qel::thread> &thread, const bool &done, const FileDescriptor &fd,
		const int &openErrno, const std::string &path, HandshakeSession &session) const;

	/***** The fork command (SmartSpawnerForkCommand.cpp) *****/

	ForkResult invokeForkCommand(HandshakeSession &session, JourneyStep &stepToMarkAsErrored);
	ForkResult attemptForkCommand(HandshakeSession &session, JourneyStep &stepToMarkAsErrored);
	ForkResult internalInvokeForkCommand(HandshakeSession &session,
		const StdChannelsAsyncOpenStatePtr &state, JourneyStep &stepToMarkAsErrored);
	void restartCrashedPreloader(HandshakeSession &session);
	void stopCrashedPreloader(HandshakeSession &session);
	FileDescriptor connectToPreloader(HandshakeSession &session);
	void sendForkCommand(HandshakeSession &session, const FileDescriptor &fd);
	std::string readForkCommandResponse(HandshakeSession &session, const FileDescriptor &fd);
	Json::Value parseForkCommandResponse(HandshakeSession &session, const std::string &line);
	ForkResult handleForkCommandResponse(HandshakeSession &session,
		const StdChannelsAsyncOpenStatePtr &state, const Json::Value &doc);
	ForkResult handleForkCommandResponseSuccess(HandshakeSession &session,
		const StdChannelsAsyncOpenStatePtr &state, const Json::Value &doc);
	void handleForkCommandResponseError(HandshakeSession &session, const Json::Value &doc);
	// From /proc/<pid>/status, or from `ps` where there is no /proc.
	uid_t getProcessUid(HandshakeSession &session, pid_t pid,
		const BackgroundIOCapturerPtr &capturer);
	// The uid, -1 when the process is not there; the spawn errors of
	// getProcessUid() on a failed or unparseable query.
	boost::int32_t uidFromProcessStatus(HandshakeSession &session, pid_t pid);
	boost::int32_t uidFromPs(HandshakeSession &session, pid_t pid);
	// A pidfd of `pid` when it is the preloader's living child (and not the
	// core); else an empty descriptor.
	FileDescriptor openForkedProcess(pid_t pid) const;
	std::string getBackgroundIOCapturerData(const BackgroundIOCapturerPtr &capturer) const;

	/***** Spawn errors (SmartSpawnerForkErrors.cpp) *****/

	// Each builds its error on the session's journey and config, adds the
	// preloader's diagnostics, finalizes and throws it.
	[[noreturn]] void throwForkError(HandshakeSession &session, JourneyStep step,
		bool force, ErrorCategory category, const std::string &summary,
		const std::string &problem, const std::string &solution,
		pid_t subprocessPid = -1, const BackgroundIOCapturerPtr *capturer = nullptr);
	[[noreturn]] void throwResponseTooLarge(HandshakeSession &session);
	[[noreturn]] void throwUnparseableResponse(HandshakeSession &session, const std::string &line);
	[[noreturn]] void throwUnexpectedStructure(HandshakeSession &session, const Json::Value &doc);
	[[noreturn]] void throwPreloaderReportedError(HandshakeSession &session,
		const std::string &message);
	[[noreturn]] void throwUnexpectedPid(HandshakeSession &session, pid_t pid,
		const BackgroundIOCapturerPtr &capturer);
	[[noreturn]] void throwUnexpectedUid(HandshakeSession &session, pid_t pid, uid_t uid,
		const BackgroundIOCapturerPtr &capturer);
	[[noreturn]] void throwPsParseError(HandshakeSession &session, pid_t pid);
	[[noreturn]] void throwPsError(HandshakeSession &session, pid_t pid,
		const std::string &message);
	[[noreturn]] void throwPsDidNotReport(HandshakeSession &session, pid_t pid);
	[[noreturn]] void throwProcessExitedPrematurely(HandshakeSession &session, pid_t pid,
		const BackgroundIOCapturerPtr &capturer);
	[[noreturn]] void throwErrorStoppingCrashedPreloader(HandshakeSession &session,
		const std::exception &e);
	[[noreturn]] void throwPreloaderCrashedTwice(HandshakeSession &session,
		const PreloaderCrashed &crash);
	std::string unexpectedProcessSolution(const Config &config) const;
	static std::string createSolutionDescriptionForProcessMetricsCollectionError();

	/***** Diagnostics *****/

	void addPreloaderEnvDumps(SpawnException &e) const;
	// SIGKILL through the pidfd, then waits (bounded) until it is gone.
	static void killForkedProcess(int pidFd);
	static void doClosedir(DIR *dir);
};

typedef std::shared_ptr<SmartSpawner> SmartSpawnerPtr;

} // namespace SpawningKit

#endif
