// SIGINT and SIGTERM: the first two start the graceful shutdown (the main
// thread does the work, woken through the exit event); the third ends the
// process at once with status 2. SIGHUP reopens the log files, as the API's
// reopen-logs endpoint does (log rotation). The watchers run on controller
// thread 1.
#include "Core/Lifecycle/Runtime.h"

#include <signal.h>
#include <unistd.h>
#include <string>
#include <LoggingKit/Logging.h>
#include "Shared/ApiServerUtils/LogReopening.h"
#include "Core/Lifecycle/InfoPrinter.h"

namespace Core {

static const unsigned int SIGNALS_TO_FORCE_SHUTDOWN = 3;

static void
onTerminationSignal(struct ev_loop *loop, struct ev_signal *watcher, int revents) {
	(void) loop;
	(void) watcher;
	(void) revents;
	WorkingObjects *wo = workingObjects;
	ssize_t ret = write(STDOUT_FILENO, "\n", 1);
	(void) ret;
	wo->terminationCount++;
	if (wo->terminationCount >= SIGNALS_TO_FORCE_SHUTDOWN) {
		P_NOTICE("Signal received. Forcing shutdown.");
		_exit(2);
	}
	P_NOTICE("Signal received. Gracefully shutting down... (send signal "
		<< SIGNALS_TO_FORCE_SHUTDOWN - wo->terminationCount
		<< " more time(s) to force shutdown)");
	wo->exitEvent.notify();
}

static void
onHangupSignal(struct ev_loop *loop, struct ev_signal *watcher, int revents) {
	(void) loop;
	(void) watcher;
	(void) revents;
	P_NOTICE("Received SIGHUP: reopening the log files");
	std::string body;
	if (ApiServerUtils::reopenLogFile(body) != 200) {
		P_WARN("Cannot reopen the log files: " << body);
	}
}

static void
ignoreHangupMeanwhile(int) { }

void
deferHangupSignal() {
	struct sigaction action = {};
	action.sa_handler = ignoreHangupMeanwhile;
	action.sa_flags = SA_RESTART;
	sigemptyset(&action.sa_mask);
	sigaction(SIGHUP, &action, nullptr);
}

void
registerSignalWatchers(struct ev_loop *firstLoop) {
	WorkingObjects *wo = workingObjects;
	ev_signal_init(&wo->sigquitWatcher, printInfo, SIGQUIT);
	ev_signal_start(firstLoop, &wo->sigquitWatcher);
	ev_signal_init(&wo->sigintWatcher, onTerminationSignal, SIGINT);
	ev_signal_start(firstLoop, &wo->sigintWatcher);
	ev_signal_init(&wo->sigtermWatcher, onTerminationSignal, SIGTERM);
	ev_signal_start(firstLoop, &wo->sigtermWatcher);
	ev_signal_init(&wo->sighupWatcher, onHangupSignal, SIGHUP);
	ev_signal_start(firstLoop, &wo->sighupWatcher);
}

} // namespace Core
