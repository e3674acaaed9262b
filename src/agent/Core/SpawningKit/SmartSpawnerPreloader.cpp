// SmartSpawner: the preloader's start (as the direct spawner starts a
// process, with the preloader command as start command) and its stop.
// Both run with `syncher` held and with thread and system-call interruption
// disabled.
#include <Core/SpawningKit/SmartSpawner.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <Core/SpawningKit/DirectSpawner.h>
#include <Core/SpawningKit/Handshake/Perform.h>
#include <Core/SpawningKit/Handshake/Prepare.h>
#include <Core/SpawningKit/PipeWatcher.h>
#include <FileTools/FileManip.h>
#include <FileTools/PathManip.h>
#include <IOTools/Sockets.h>
#include <LoggingKit/Logging.h>
#include <ProcessManagement/ProcessGroups.h>
#include <ProcessManagement/Spawn.h>
#include <StrIntTools/StrIntUtils.h>
#include <SystemTools/ProcessStatus.h>
#include <SystemTools/SystemTime.h>
#include <Utils/ScopeGuard.h>
#include <Utils/Timer.h>
#include <qel/interruption.h>
#include <qel/syscalls.h>

namespace SpawningKit {

using namespace std;

void
SmartSpawner::startPreloader() {
	TRACE_POINT();
	qel::this_thread::disable_interruption di;
	qel::this_thread::disable_syscall_interruption dsi;
	assert(!preloaderStarted());
	P_DEBUG("Spawning new preloader: appRoot=" << options.appRoot);

	Config config;
	Json::Value extraArgs;
	try {
		setConfigFromAppPoolOptions(&config, extraArgs, options);
		config.startCommand = preloaderCommandString;
	} catch (const std::exception &originalException) {
		Journey journey(START_PRELOADER, true);
		journey.setStepErrored(SPAWNING_KIT_PREPARATION, true);
		SpawnException e(originalException, journey, &config);
		throw e.finalize();
	}

	HandshakeSession session(*context, config, START_PRELOADER);
	session.journey.setStepInProgress(SPAWNING_KIT_PREPARATION);
	// The failure of a helper (the preparation's reads, the handshake's
	// file checks) is charged to the step in progress, whichever it is:
	// charging it to the preparation once that is performed would be
	// refused by the journey, and that refusal would leave as the error.
	JourneyStep stepToMarkAsErrored = SPAWNING_KIT_PREPARATION;
	try {
		internalStartPreloader(config, session, extraArgs, stepToMarkAsErrored);
	} catch (const SpawnException &) {
		throw;
	} catch (const std::exception &originalException) {
		session.journey.setStepErrored(stepToMarkAsErrored, true);
		SpawnException e(originalException, session.journey, &config);
		throw e.finalize();
	}
}

void
SmartSpawner::internalStartPreloader(Config &config, HandshakeSession &session,
	const Json::Value &extraArgs, JourneyStep &stepToMarkAsErrored)
{
	TRACE_POINT();
	HandshakePrepare(session, extraArgs).execute();
	DirectSpawner::ForkedSetupper child = DirectSpawner::forkSpawnEnvSetupper(context,
		config, session, stepToMarkAsErrored);
	pid_t newPid = child.pid;

	P_LOG_FILE_DESCRIPTOR_PURPOSE(child.stdinFd,
		"Preloader " << newPid << " (" << options.appRoot << ") stdin");
	P_LOG_FILE_DESCRIPTOR_PURPOSE(child.stdoutAndErrFd,
		"Preloader " << newPid << " (" << options.appRoot << ") stdoutAndErr");
	ScopeGuard guard(boost::bind(nonInterruptableKillAndWaitpid, newPid), false);
	P_DEBUG("Preloader process forked for appRoot=" << options.appRoot
		<< ": PID " << newPid);

	HandshakePerform(session, newPid, child.stdinFd, child.stdoutAndErrFd).execute();

	string envvars, userInfo, ulimits;
	HandshakePerform::loadBasicInfoFromEnvDumpDir(session.envDumpDir, session.envDumpDirFd,
		envvars, userInfo, ulimits);
	string address = findPreloaderCommandSocketAddress(session);
	FileDescriptor node = findPreloaderCommandSocketNode(session);
	StringKeyTable<string> annotations = loadAnnotationsFromEnvDumpDir(session.envDumpDir,
		session.envDumpAnnotationsDirFd);
	{
		boost::lock_guard<boost::mutex> l(simpleFieldSyncher);
		pid = newPid;
		socketAddress = address;
		socketNode = node;
		preloaderStdin = child.stdinFd;
		preloaderEnvvars = envvars;
		preloaderUserInfo = userInfo;
		preloaderUlimits = ulimits;
		preloaderAnnotations = annotations;
	}

	PipeWatcherPtr watcher = make_shared<PipeWatcher>(child.stdoutAndErrFd, "output",
		config.appGroupName.toString(), config.logFile.toString(), newPid, string(),
		session.uid, session.gid);
	watcher->initialize();
	watcher->start();

	guard.clear();
	session.journey.setStepPerformed(SPAWNING_KIT_HANDSHAKE_PERFORM);
	P_INFO("Preloader for " << options.appRoot << " started on PID " << newPid
		<< ", listening on " << address);
}

void
SmartSpawner::stopPreloader() {
	TRACE_POINT();
	qel::this_thread::disable_interruption di;
	qel::this_thread::disable_syscall_interruption dsi;
	if (!preloaderStarted()) {
		return;
	}

	// The preloader exits when its standard input ends.
	preloaderStdin.close(false);
	if (timedWaitpid(pid, nullptr, preloaderExitTimeoutMsec) == 0) {
		P_DEBUG("Preloader did not exit in time, killing it...");
		if (!killAndReap(pid)) {
			int e = errno;
			P_ERROR("Cannot kill and reap preloader " << pid << ": " << strerror(e)
				<< " (errno=" << e << ")");
		}
	}
	// The preloader led its own group (the processes it forked lead theirs).
	endProcessGroupInBackground(pid, APP_PROCESS_GROUP_GRACE_USEC);
	removePreloaderSocket();

	boost::lock_guard<boost::mutex> l(simpleFieldSyncher);
	pid = -1;
	socketAddress.clear();
	socketNode = FileDescriptor();
	preloaderEnvvars.clear();
	preloaderUserInfo.clear();
	preloaderUlimits.clear();
	preloaderAnnotations.clear();
}

void
SmartSpawner::removePreloaderSocket() const {
	if (getSocketAddressType(socketAddress) != UnixSocketAddress) {
		return;
	}
	// The address came from a process of the application's user: the core,
	// maybe root, removes nothing but a socket directly in apps.s, reached
	// through that directory's descriptor, so that neither a link nor a
	// path elsewhere makes it remove another file.
	string path = parseUnixSocketAddress(socketAddress);
	string appsDir = context->instanceDir + "/apps.s";
	string baseName = extractBaseName(path);
	if (context->instanceDir.empty() || extractDirName(path) != appsDir
	 || baseName == "." || baseName == ".." || baseName == "/")
	{
		return;
	}
	int dirFd = open(appsDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (dirFd == -1) {
		return;
	}
	struct stat buf;
	if (fstatat(dirFd, baseName.c_str(), &buf, AT_SYMLINK_NOFOLLOW) == 0
	 && S_ISSOCK(buf.st_mode)
	 && unlinkat(dirFd, baseName.c_str(), 0) == -1)
	{
		int e = errno;
		P_WARN("Cannot remove preloader socket " << path << ": " << strerror(e));
	}
	close(dirFd);
}

string
SmartSpawner::findPreloaderCommandSocketAddress(const HandshakeSession &session) {
	for (const Result::Socket &socket: session.result.sockets) {
		if (socket.protocol == "preloader") {
			return socket.address;
		}
	}
	return string();
}

FileDescriptor
SmartSpawner::findPreloaderCommandSocketNode(const HandshakeSession &session) {
	for (const Result::Socket &socket: session.result.sockets) {
		if (socket.protocol == "preloader") {
			return socket.node;
		}
	}
	return FileDescriptor();
}

int
SmartSpawner::timedWaitpid(pid_t pid, int *status, unsigned long long timeoutMsec) {
	Timer<SystemTime::GRAN_10MSEC> timer(true);
	while (true) {
		int ret = qel::syscalls::waitpid(pid, status, WNOHANG);
		if (ret > 0 || ret == -1) {
			return ret;
		}
		if (timer.elapsed() >= timeoutMsec) {
			return 0;
		}
		qel::syscalls::usleep(10000);
	}
}

bool
SmartSpawner::osProcessExists(pid_t pid) {
	if (kill(pid, 0) == 0) {
		return !isZombie(pid);
	}
	return errno != ESRCH;
}

bool
SmartSpawner::isZombie(pid_t pid) {
	ProcessStatus status;
	try {
		return readProcessStatus(pid, status) == PROCESS_STATUS_READ && status.zombie;
	} catch (const SystemException &) {
		return false;
	}
}

pid_t
SmartSpawner::parentPidOf(pid_t pid) {
	ProcessStatus status;
	try {
		if (readProcessStatus(pid, status) == PROCESS_STATUS_READ) {
			return status.ppid;
		}
	} catch (const SystemException &) {
		// Unknown, like a process that is not there.
	}
	return -1;
}

void
SmartSpawner::adjustTimeout(MonotonicTimeUsec startTime, unsigned long long *timeout) {
	qel::this_thread::disable_interruption di;
	MonotonicTimeUsec now = SystemTime::getMonotonicUsec();
	assert(now >= startTime);
	MonotonicTimeUsec spent = now - startTime;
	*timeout = *timeout < spent ? 0 : *timeout - spent;
}

void
SmartSpawner::adjustTimeout(MonotonicTimeUsec startTime, boost::uint64_t *timeout) {
	unsigned long long value = *timeout;
	adjustTimeout(startTime, &value);
	*timeout = value;
}

StringKeyTable<string>
SmartSpawner::loadAnnotationsFromEnvDumpDir(const string &envDumpDir, int annotationsDirFd) {
	StringKeyTable<string> result(16, 240);
	(void) envDumpDir;
	if (annotationsDirFd == -1) {
		return result;
	}
	// Listed through a rewound duplicate of the descriptor, not the path:
	// the directory belongs to the application's user.
	int fd = fcntl(annotationsDirFd, F_DUPFD_CLOEXEC, 0);
	if (fd == -1) {
		return result;
	}
	DIR *dir = lseek(fd, 0, SEEK_SET) == -1 ? nullptr : fdopendir(fd);
	if (dir == nullptr) {
		close(fd);
		return result;
	}
	ScopeGuard guard(boost::bind(doClosedir, dir));
	while (struct dirent *ent = readdir(dir)) {
		if (ent->d_name[0] == '.'
		 || !HandshakePerform::responseFileExists(annotationsDirFd, ent->d_name))
		{
			continue;
		}
		try {
			result.insert(ent->d_name, strip(safeReadFile(annotationsDirFd, ent->d_name,
				HandshakePerform::MAX_TEXT_FILE_SIZE).first), true);
		} catch (const SystemException &) {
			// A link or an unreadable entry: not an annotation.
		}
	}
	result.compact();
	return result;
}

} // namespace SpawningKit
