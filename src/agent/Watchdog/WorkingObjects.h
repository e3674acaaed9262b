// The watchdog's shared state: created once by the main thread at start-up,
// filled before any agent runs, and shared (by shared pointer) with the
// agent watchers and the instance-directory toucher until the process ends.
//
// Other threads reach the main thread only through the wake-up events:
// `errorEvent` (a watcher thread ended on an error), `exitEvent` (a
// signal, the API server's shutdown call, or a core that ended by itself)
// and `operatorSignalEvent` (SIGHUP, SIGQUIT). The process-wide pointer lets the signal
// handlers reach them.
#ifndef _CORVANE_WATCHDOG_WORKING_OBJECTS_H_
#define _CORVANE_WATCHDOG_WORKING_OBJECTS_H_

#include <memory>
#include <string>
#include <vector>
#include <sys/types.h>
#include <json/json.h>

#include <FileDescriptor.h>
#include <RandomGenerator.h>
#include "Watchdog/InstanceDirectory.h"

class BackgroundEventLoop;
namespace ServerKit {
	class Context;
}

namespace Watchdog {

namespace ApiServer {
	class ApiServer;
}

struct WorkingObjects {
	// A clean-up pid file, with its directory opened before the privileges
	// were lowered, so that it stays readable afterwards.
	struct CleanupPidfile {
		std::string path;
		// -1 when the directory could not be opened.
		int dirFd;
	};

	// Pauses and limits, parameters so that the tests need not wait them.
	struct Timing {
		// Between SIGTERM and SIGKILL on a forced end.
		unsigned long long forcedShutdownPauseUsec;
		// How long the clean-up process waits for the agents to exit.
		unsigned long long cleanupLimitMsec;

		Timing()
			: forcedShutdownPauseUsec(1000000),
			  cleanupLimitMsec(30000)
			{ }
	};

	static constexpr unsigned int MAX_API_SERVER_FDS = 4;

	RandomGenerator randomGenerator;
	EventFd errorEvent;
	EventFd exitEvent;
	// Written by the SIGHUP and SIGQUIT handler: one byte per signal, the
	// signal's number.
	EventFd operatorSignalEvent;
	uid_t defaultUid;
	gid_t defaultGid;
	InstanceDirectoryPtr instanceDir;
	int startupReportFile;
	int lockFile;
	std::vector<CleanupPidfile> cleanupPidfiles;
	bool cleanupPidsKilled;
	bool pidFileDeleted;
	// The watchdog's own pid (after daemonising): its pid file is removed
	// only while it still holds this number.
	pid_t watchdogPid;
	std::string corePidFile;
	std::string fdPassingPassword;
	Json::Value subAgentConfig;
	Json::Value controllerAddresses;
	Json::Value coreApiServerAddresses;
	Json::Value coreApiServerAuthorizations;
	Json::Value apiServerAddresses;
	Json::Value apiServerAuthorizations;
	int apiServerFds[MAX_API_SERVER_FDS];
	// The API server and its loop, built by initializeApiServer; the loop
	// runs while the watchdog waits (ApiServerLoop.h). Destroyed in
	// reverse order: server, context, loop.
	std::unique_ptr<BackgroundEventLoop> eventLoop;
	std::unique_ptr<ServerKit::Context> serverKitContext;
	std::unique_ptr<ApiServer::ApiServer> apiServer;
	Timing timing;

	WorkingObjects();
	~WorkingObjects();
	WorkingObjects(const WorkingObjects &) = delete;
	WorkingObjects &operator=(const WorkingObjects &) = delete;
};

typedef std::shared_ptr<WorkingObjects> WorkingObjectsPtr;

// Set once, as soon as the working objects exist; read by the signal
// handler.
extern WorkingObjects *workingObjects;

} // namespace Watchdog

#endif /* _CORVANE_WATCHDOG_WORKING_OBJECTS_H_ */
