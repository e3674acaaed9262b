// ApplicationPool2::Process: one application process as the pool sees it:
// identity (pid, gupid, sticky session id), the sockets it listens on, how
// busy it is, its place in its group, its out-of-band work and its life
// (alive, shutting down, dead).
//
// Made from a spawn result by a group's spawner thread, or from JSON for
// the group's null process, always through create() so that it lives in
// the context's process object pool. Reference-counted (ProcessPtr); the
// last unref may happen on any thread.
//
// Threads: everything but the life status, the shutdown start time and the
// reference count is read and written under the pool lock. The life status
// and shutdown start time are guarded by the process's own spin lock, so
// isAlive() and friends need no pool lock. triggerShutdown, osProcessExists,
// cleanup and forceTriggerShutdownAndCleanup make system calls and run
// outside the pool lock (the group's detached-process checker, the spawner
// thread).
//
// Signals: only through signalProcess(), which reaches nothing for a dummy
// process or a pid below 2, and nothing once the process has exited (see
// OsProcessHandle.h).
#ifndef _CORVANE_APPLICATION_POOL_PROCESS_H_
#define _CORVANE_APPLICATION_POOL_PROCESS_H_

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <boost/cstdint.hpp>
#include <boost/intrusive_ptr.hpp>
#include <json/json.h>

#include <Core/ApplicationPool/AbstractSession.h>
#include <Core/ApplicationPool/BasicGroupInfo.h>
#include <Core/ApplicationPool/BasicProcessInfo.h>
#include <Core/ApplicationPool/OsProcessHandle.h>
#include <Core/ApplicationPool/Socket.h>
#include <FileDescriptor.h>
#include <StaticString.h>
#include <SystemTools/ProcessMetricsCollector.h>
#include <qel/spin_lock.h>

namespace SpawningKit {
	class Result;
}

namespace ApplicationPool2 {

class Process;
class Session;
typedef boost::intrusive_ptr<Process> ProcessPtr;

class Process {
public:
	enum LifeStatus {
		ALIVE,
		SHUTDOWN_TRIGGERED,
		DEAD
	};

	enum EnabledStatus {
		ENABLED,
		DISABLING,
		DISABLED,
		DETACHED
	};

	enum OobwStatus {
		OOBW_NOT_ACTIVE,
		OOBW_REQUESTED,
		OOBW_IN_PROGRESS
	};

	// Values of `type`, as the spawn result's.
	enum {
		TYPE_UNKNOWN = 0,
		TYPE_GENERIC = 1,
		TYPE_NATIVE = 2,
		TYPE_WRAPPED = 3,
		TYPE_DUMMY = 4
	};

	static const unsigned int MAX_SOCKETS_ACCEPTING_HTTP_REQUESTS = 3;
	static const unsigned int GUPID_MAX_SIZE = BasicProcessInfo::GUPID_MAX_SIZE;
	// How long forceTriggerShutdownAndCleanup() waits for a process to exit
	// after triggerShutdown() before it kills it.
	static const boost::uint64_t DEFAULT_SHUTDOWN_GRACE_USEC = 5000000;

	BasicProcessInfo info;

private:
	std::unique_ptr<char[]> stringBuffer;
	SocketList sockets;

public:
	// The sum of the concurrencies of the sockets that accept requests; 0
	// unlimited, -1 unknown.
	int concurrency = 0;
	// Point into `sockets`, which never grows after construction.
	Socket *socketsAcceptingHttpRequests[MAX_SOCKETS_ACCEPTING_HTTP_REQUESTS];
	unsigned int socketsAcceptingHttpRequestsCount = 0;

	FileDescriptor stdinFd;
	FileDescriptor stdoutAndErrFd;
	// Empty unless given.
	StaticString codeRevision;
	// Microseconds since the epoch.
	boost::uint64_t spawnerCreationTime;
	boost::uint64_t spawnStartTime;
	boost::uint64_t spawnEndTime;
	int type;

private:
	mutable std::atomic<int> refcount{1};
	// Guards `lifeStatus` and `shutdownStartTime`.
	mutable qel::spin_lock lifeStatusLock;

public:
	// Position in the group's list of enabled processes; -1 outside it.
	int index = -1;
	// Microseconds; when the process was last given a session.
	boost::uint64_t lastUsed;
	// Higher is newer.
	unsigned int generation;
	int sessions = 0;
	// Sessions closed so far.
	unsigned int processed = 0;

private:
	LifeStatus lifeStatus = ALIVE;

public:
	EnabledStatus enabled = ENABLED;
	OobwStatus oobwStatus = OOBW_NOT_ACTIVE;
	// ---- Out-of-band work ----
	// The out-of-band work found the process ENABLED and took it out of
	// routing itself, so it (and only it) puts the process back. False
	// whenever oobwStatus is OOBW_NOT_ACTIVE.
	bool oobwReenables = false;

private:
	bool osProcessMayExist = true;
	// Seconds since the epoch; 0 before triggerShutdown().
	boost::uint64_t shutdownStartTime = 0;
	// Must be DEAD before it is destroyed.
	bool requiresShutdown;
	OsProcessHandle osProcess;

public:
	// Filled in by the pool's analytics.
	ProcessMetrics metrics;

	// From a successful spawn. `args` must hold "spawner_creation_time" and
	// may hold "log_file". The process must be DEAD before it is destroyed.
	// Throws VariantMap::MissingKeyException, or RuntimeException "The
	// process has too many sockets that accept HTTP requests. A maximum of 3
	// is allowed"; nothing built is kept then.
	// REQUIRES: the gupid has at most GUPID_MAX_SIZE characters.
	Process(const BasicGroupInfo *groupInfo, unsigned int generation,
		const SpawningKit::Result &result, const Json::Value &args);
	// From JSON: "pid", "gupid", "spawner_creation_time", "spawn_start_time",
	// "sockets" ("address", "protocol", optional "description",
	// "concurrency", "accept_http_requests"), optional "type" ("dummy") and
	// "code_revision". Throws as the other constructor.
	Process(const BasicGroupInfo *groupInfo, unsigned int generation,
		const Json::Value &json);
	~Process();
	Process(const Process &) = delete;
	Process &operator=(const Process &) = delete;

	// Constructs a process in the context's process object pool (under its
	// lock); memory goes back when a constructor throws.
	static ProcessPtr create(const BasicGroupInfo *groupInfo, unsigned int generation,
		const SpawningKit::Result &result, const Json::Value &args);
	static ProcessPtr create(const BasicGroupInfo *groupInfo, unsigned int generation,
		const Json::Value &json);

	// ---- Identity ----
	pid_t getPid() const { return info.pid; }
	StaticString getGupid() const { return info.getGupid(); }
	unsigned int getStickySessionId() const { return info.stickySessionId; }
	Group *getGroup() const { return info.groupInfo->group; }
	Context *getContext() const { return info.groupInfo->context; }
	StaticString getGroupName() const { return info.groupInfo->name; }
	bool isDummy() const { return type == TYPE_DUMMY; }
	const SocketList &getSockets() const { return sockets; }
	SocketList &getSockets() { return sockets; }
	int getIndex() const { return index; }
	void setIndex(int value) { index = value; }
	void initializeStickySessionId(unsigned int id) { info.stickySessionId = id; }
	// Words for the time since spawnEndTime.
	std::string uptime() const;
	// "(pid=" pid ", group=" group name ")". REQUIRES: not DEAD.
	std::string inspect() const;
	// The inside of one "process" element (ProcessXml.cpp); the sockets
	// only with `includeSockets`. Under the pool lock.
	void inspectXml(std::ostream &stream, bool includeSockets) const;

	// ---- Routing; under the pool lock ----
	int busyness() const {
		return calculateBusyness(sessions, concurrency);
	}
	bool isTotallyBusy() const {
		return calculateTotallyBusy(sessions, concurrency);
	}
	bool canBeRoutedTo() const {
		return !isTotallyBusy();
	}
	// Among the sockets that accept requests the least busy, the first on a
	// tie; null when there is none.
	Socket *findSocketsAcceptingHttpRequestsAndWithLowestBusyness() const;
	// REQUIRES: value >= 0.
	void forceMaxConcurrency(int value);

	// ---- Sessions; under the pool lock ----
	// A new session on the least busy accepting socket, or null when that
	// socket is totally busy. `now` in microseconds; 0 is the current time.
	// REQUIRES: a socket that accepts requests.
	SessionPtr newSession(boost::uint64_t now = 0);
	// A session object from the context's pool; `socket` null for a "noop"
	// checkout's session.
	SessionPtr createSessionObject(Socket *socket);
	// REQUIRES: open sessions on the session's socket and on the process.
	void sessionClosed(Session *session);

	// ---- Life ----
	LifeStatus getLifeStatus() const;
	bool isAlive() const { return getLifeStatus() == ALIVE; }
	bool isDead() const { return getLifeStatus() == DEAD; }
	bool canTriggerShutdown() const;
	// ALIVE -> SHUTDOWN_TRIGGERED: closes stdin and, for a generic
	// application (type 1), sends SIGTERM. REQUIRES: canTriggerShutdown().
	void triggerShutdown();
	// More than 59 seconds since triggerShutdown().
	bool shutdownTimeoutExpired() const;
	// Whether the operating-system process may still run; once false,
	// always false. False for a dummy.
	bool osProcessExists();
	bool canCleanup();
	// Removes its Unix socket files (see SocketFileRemoval.h), closes idle
	// connections, -> DEAD. REQUIRES: canCleanup().
	void cleanup();
	// Sends SIGTERM, SIGINT or SIGKILL to the process. False, sending
	// nothing, for a dummy, a pid below 2 or an exited process.
	bool signalProcess(int signo);
	// Brings a process to DEAD for certain: triggers its shutdown (when it
	// can be), waits up to the grace time for it to exit, else kills it with
	// SIGKILL and waits again, then cleans up. Nothing for null. Outside the
	// pool lock: it blocks.
	static void forceTriggerShutdownAndCleanup(Process *process);
	// Test seam: the grace time of forceTriggerShutdownAndCleanup().
	static void setShutdownGraceUsec(boost::uint64_t usec);
	// Lets the process be destroyed without having become DEAD.
	void shutdownNotRequired() { requiresShutdown = false; }
	bool isShutdownRequired() const { return requiresShutdown; }

	// ---- References ----
	void ref() const {
		refcount.fetch_add(1, std::memory_order_relaxed);
	}
	void unref() const;
	int getRefcount() const {
		return refcount.load(std::memory_order_relaxed);
	}
	ProcessPtr shared_from_this() {
		return ProcessPtr(this);
	}

private:
	// Constructs a process with `args` in the context's object pool.
	template<typename... Args>
	static ProcessPtr constructInPool(Context *context, Args&&... args);
	void initializeFromJson(const Json::Value &json);
	void indexSocketsAcceptingHttpRequests();
	// Starts the output pipe watcher on `stdoutAndErrFd`, when open.
	void hookUpOutputWatcher(const Json::Value &args, uid_t appUid, gid_t appGid);
	void destroySelf() const;
};

inline void
intrusive_ptr_add_ref(const Process *process) {
	process->ref();
}

inline void
intrusive_ptr_release(const Process *process) {
	process->unref();
}

} // namespace ApplicationPool2

#endif
