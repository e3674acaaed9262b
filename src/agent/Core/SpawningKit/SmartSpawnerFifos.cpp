// SmartSpawner: the two FIFOs through which a process forked by the
// preloader gets its standard input and output ("stdin" and
// "stdout_and_err" in the work directory), opened from our side by two
// threads because an open blocks until the forked process opens the other
// end.
#include <Core/SpawningKit/SmartSpawner.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>
#include <boost/system/system_error.hpp>

#include <LoggingKit/Logging.h>
#include <SystemTools/SystemTime.h>
#include <Utils/ScopeGuard.h>
#include <qel/interruption.h>
#include <qel/syscalls.h>

namespace SpawningKit {

using namespace std;

SmartSpawner::StdChannelsAsyncOpenState::StdChannelsAsyncOpenState(int _workDirFd,
	const string &_workDir)
	: workDirFd(_workDirFd),
	  workDir(_workDir),
	  stdinOpenErrno(0),
	  stdoutAndErrOpenErrno(0),
	  stdinOpenDone(false),
	  stdoutAndErrOpenDone(false)
	{ }

SmartSpawner::StdChannelsAsyncOpenState::~StdChannelsAsyncOpenState() {
	release();
}

void
SmartSpawner::StdChannelsAsyncOpenState::release() {
	qel::this_thread::disable_interruption di;
	qel::this_thread::disable_syscall_interruption dsi;
	try {
		releaseOpener(stdinOpenThread, "stdin", stdinFd);
		releaseOpener(stdoutAndErrOpenThread, "stdout_and_err", stdoutAndErrFd);
		if (stdoutAndErrCapturer != nullptr) {
			stdoutAndErrCapturer->stop();
			stdoutAndErrCapturer.reset();
		}
	} catch (const std::exception &e) {
		P_WARN("Error releasing the FIFO openers of " << workDir << ": " << e.what());
	}
}

void
SmartSpawner::StdChannelsAsyncOpenState::releaseOpener(unique_ptr<qel::thread> &thread,
	const char *name, FileDescriptor &fd)
{
	if (thread != nullptr) {
		// An opener still blocked in open() waits for the other end: we open
		// that end ourselves (O_RDWR never blocks on a FIFO), through the
		// work directory's descriptor so that nothing planted in its place
		// is opened, and keep it open until the opener has returned.
		int ours = openat(workDirFd, name, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
		if (ours == -1) {
			// The FIFO is gone or replaced: break the open by interruption.
			thread->interrupt_and_join(true);
		} else {
			thread->join();
			::close(ours);
		}
		thread.reset();
	}
	// The attempt's own reference; a descriptor handed on in a ForkResult
	// stays open there.
	boost::lock_guard<boost::mutex> l(syncher);
	fd = FileDescriptor();
}

void
SmartSpawner::createStdChannelFifos(const HandshakeSession &session) {
	const string &workDir = session.workDir->getPath();
	createFifo(session, workDir + "/stdin");
	createFifo(session, workDir + "/stdout_and_err");
}

void
SmartSpawner::createFifo(const HandshakeSession &session, const string &path) {
	int ret;
	do {
		ret = mkfifo(path.c_str(), 0600);
	} while (ret == -1 && errno == EAGAIN);
	if (ret == -1) {
		int e = errno;
		throw FileSystemException("Cannot create FIFO file " + path, e, path);
	}
	// The work directory is still the core's alone (0700): nothing can
	// have replaced the FIFO yet.
	if (chown(path.c_str(), session.uid, session.gid) == -1) {
		int e = errno;
		throw FileSystemException("Cannot change owner and group on FIFO file " + path,
			e, path);
	}
}

SmartSpawner::StdChannelsAsyncOpenStatePtr
SmartSpawner::openStdChannelsFifosAsynchronously(HandshakeSession &session) {
	const string &workDir = session.workDir->getPath();
	StdChannelsAsyncOpenStatePtr state = make_shared<StdChannelsAsyncOpenState>(
		session.workDirFd, workDir);
	try {
		state->stdinOpenThread.reset(new qel::thread(
			boost::bind(openStdinChannel, state.get()),
			"FIFO opener: " + workDir + "/stdin", FIFO_OPENER_STACK_SIZE));
		state->stdoutAndErrOpenThread.reset(new qel::thread(
			boost::bind(openStdoutAndErrChannel, state.get()),
			"FIFO opener: " + workDir + "/stdout_and_err", FIFO_OPENER_STACK_SIZE));
	} catch (...) {
		state->release();
		throw;
	}
	return state;
}

namespace {

void
openInThread(SmartSpawner::StdChannelsAsyncOpenState *state, const char *name, int flags,
	FileDescriptor &fd, int &openErrno, bool &done)
{
	int result = -1;
	int e = EINTR;
	try {
		result = qel::syscalls::openat(state->workDirFd, name, flags | O_NOFOLLOW | O_CLOEXEC);
		e = errno;
		// The forked process owns the work directory by now: what it put in
		// the FIFO's place is not opened as one.
		struct stat buf;
		if (result != -1 && (fstat(result, &buf) == -1 || !S_ISFIFO(buf.st_mode))) {
			::close(result);
			result = -1;
			e = EINVAL;
		}
	} catch (const qel::thread_interrupted &) {
		// Released by interruption: nothing opened.
	}
	boost::lock_guard<boost::mutex> l(state->syncher);
	fd.assign(result, __FILE__, __LINE__);
	openErrno = e;
	done = true;
	state->cond.notify_all();
}

} // anonymous namespace

void
SmartSpawner::openStdinChannel(StdChannelsAsyncOpenState *state) {
	openInThread(state, "stdin", O_WRONLY | O_APPEND, state->stdinFd,
		state->stdinOpenErrno, state->stdinOpenDone);
}

void
SmartSpawner::openStdoutAndErrChannel(StdChannelsAsyncOpenState *state) {
	openInThread(state, "stdout_and_err", O_RDONLY, state->stdoutAndErrFd,
		state->stdoutAndErrOpenErrno, state->stdoutAndErrOpenDone);
}

void
SmartSpawner::waitForStdChannelFifosToBeOpenedByPeer(const StdChannelsAsyncOpenStatePtr &state,
	HandshakeSession &session, pid_t pid)
{
	TRACE_POINT();
	MonotonicTimeUsec startTime = SystemTime::getMonotonicUsec();
	ScopeGuard guard([&]() { adjustTimeout(startTime, &session.timeoutUsec); });
	FileDescriptor stdinFd, stdoutAndErrFd;
	try {
		stdinFd = waitForOpener(*state, state->stdinOpenThread, state->stdinOpenDone,
			state->stdinFd, state->stdinOpenErrno, state->workDir + "/stdin", session);
		P_LOG_FILE_DESCRIPTOR_PURPOSE(stdinFd,
			"App " << pid << " (" << options.appRoot << ") stdin");
		adjustTimeout(startTime, &session.timeoutUsec);
		startTime = SystemTime::getMonotonicUsec();

		stdoutAndErrFd = waitForOpener(*state, state->stdoutAndErrOpenThread,
			state->stdoutAndErrOpenDone, state->stdoutAndErrFd,
			state->stdoutAndErrOpenErrno, state->workDir + "/stdout_and_err", session);
		P_LOG_FILE_DESCRIPTOR_PURPOSE(stdoutAndErrFd,
			"App " << pid << " (" << options.appRoot << ") stdoutAndErr");
	} catch (const boost::system::system_error &e) {
		throw SystemException(e.what(), e.code().value());
	}

	state->stdoutAndErrCapturer = make_shared<BackgroundIOCapturer>(stdoutAndErrFd, pid,
		session.config->appGroupName.toString(), session.config->logFile.toString(),
		session.uid, session.gid);
	state->stdoutAndErrCapturer->start();
}

FileDescriptor
SmartSpawner::waitForOpener(StdChannelsAsyncOpenState &state, unique_ptr<qel::thread> &thread,
	const bool &done, const FileDescriptor &fd, const int &openErrno, const string &path,
	HandshakeSession &session) const
{
	{
		boost::unique_lock<boost::mutex> l(state.syncher);
		std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now()
			+ std::chrono::microseconds(session.timeoutUsec);
		if (!state.cond.wait_until(l, deadline, [&done]() { return done; })) {
			throw TimeoutException("Timeout opening FIFO " + path);
		}
	}
	// It has stored its result: the join returns at once.
	thread->join();
	thread.reset();
	boost::lock_guard<boost::mutex> l(state.syncher);
	if (fd == -1) {
		throw SystemException("Error opening FIFO " + path, openErrno);
	}
	return fd;
}

} // namespace SpawningKit
