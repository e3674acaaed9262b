// The core's start-up steps up to its long-lived objects, and its
// readiness report: the secure-headers password, single-application mode,
// the open-files limit, the listening sockets, the pid file, libcurl, the
// two outside services, and the "online" report. Main thread only.
#include "Core/Lifecycle/Runtime.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>

#include <FileTools/FileManip.h>
#include <IOTools/MessageIO.h>
#include <IOTools/Sockets.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/StrIntUtils.h>
#include "Core/Lifecycle/OutsideServicesLifecycle.h"
#include "Core/Config/SingleAppMode.h"
#include "Shared/Fundamentals/Context.h"
#include "Shared/Fundamentals/Initialization.h"

namespace Core {

using namespace std;

// Must equal the constant of the same name in Shutdown.cpp, which polls this descriptor to notice
// the loss of the watchdog.
static const int FEEDBACK_FD = 3;

// Creates the object that the later steps fill in, so it must run before them. The password is
// either a string, used as it stands, or an object whose "path" names a file. The file's text is
// stripped, so a final line break does not become part of the password. With any other type, null
// included, the member keeps its initial value.
void
initializePrivilegedWorkingObjects() {
	workingObjects = new WorkingObjects();
	Json::Value password = (*coreConfig)["controller_secure_headers_password"];
	if (password.isString()) {
		workingObjects->secureHeadersPassword = password.asString();
	} else if (password.isObject()) {
		workingObjects->secureHeadersPassword =
			strip(unsafeReadFile(password["path"].asString()));
	}
}

void
initializeSingleAppModeStep() {
	SingleAppModeSetup setup = initializeSingleAppMode(*coreConfig, *coreWrapperRegistry);
	if (!setup.ok()) {
		fputs(setup.error.c_str(), stderr);
		exit(1);
	}
	// buildControllerThread later passes this to each controller.
	workingObjects->singleAppModeConfigJson = setup.config;
}

// A limit of 0 leaves the inherited limits alone. Otherwise the soft and hard limits get the same
// value; raising the hard one needs privilege, and a failure is logged without stopping the start.
void
setUlimits() {
	unsigned int limit = (*coreConfig)["file_descriptor_ulimit"].asUInt();
	if (limit == 0) {
		return;
	}
	struct rlimit rl;
	rl.rlim_cur = limit;
	rl.rlim_max = limit;
	int ret;
	do {
		ret = setrlimit(RLIMIT_NOFILE, &rl);
	} while (ret == -1 && errno == EINTR);
	if (ret == -1) {
		// Saved first, because logging may change errno.
		int e = errno;
		P_ERROR("Unable to set file descriptor ulimit to " << limit << ": "
			<< strerror(e) << " (errno=" << e << ")");
	}
}

// Sets the socket file's mode to 0666; failures other than EINTR are ignored.
static void
makeFileWorldReadableAndWritable(const string &path) {
	int ret;
	do {
		ret = chmod(path.c_str(), S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH);
	} while (ret == -1 && errno == EINTR);
}

// Basic credentials cross the network in clear to such an address.
static void
warnAboutNonLoopbackApiAddresses(const Json::Value &addresses) {
	for (const Json::Value &address: addresses) {
		const string text = address.asString();
		// Unix socket addresses never leave the machine, so only TCP ones are looked at.
		if (getSocketAddressType(text) == SocketAddressType::TcpSocketAddress
			&& !isLocalSocketAddress(text))
		{
			P_WARN("The API server listens on " << text << ", which is not a loopback"
				" address: HTTP basic credentials sent to it cross the network"
				" unencrypted");
		}
	}
}

// Opens a listening socket for each address and stores it at the same index in fds; addresses from
// index MAX_SERVER_ADDRESSES on are ignored. Writing straight into the array matters when a later
// address fails: cleanupFailedStart finds the sockets already opened there and closes them.
static void
listenOn(const Json::Value &addresses, unsigned int backlog, const char *purpose,
	int *fds)
{
	for (Json::Value::ArrayIndex i = 0; i < addresses.size() && i < MAX_SERVER_ADDRESSES; i++) {
		string address = addresses[i].asString();
		fds[i] = createServer(address, backlog, true, __FILE__, __LINE__);
		P_LOG_FILE_DESCRIPTOR_PURPOSE(fds[i], purpose << address);
		if (getSocketAddressType(address) == SocketAddressType::UnixSocketAddress) {
			string path = parseUnixSocketAddress(address);
			// Recorded as soon as the file exists, so that the clean-up can remove it even if a
			// later step fails.
			workingObjects->createdSocketFiles.add(path);
			// On Linux, connecting to a Unix socket needs write permission on its file, so this
			// lets processes of other users connect.
			makeFileWorldReadableAndWritable(path);
		}
	}
}

void
startListening() {
	listenOn((*coreConfig)["controller_addresses"],
		(*coreConfig)["controller_socket_backlog"].asUInt(), "Server address: ",
		workingObjects->controllerFds);
	listenOn((*coreConfig)["api_server_addresses"], 0, "ApiServer address: ",
		workingObjects->apiServerFds);
	warnAboutNonLoopbackApiAddresses((*coreConfig)["api_server_addresses"]);
}

// With a null setting no file is written. Otherwise pidFile remembers the file for deletePidFile.
void
createPidFile() {
	Json::Value path = (*coreConfig)["pid_file"];
	if (!path.isNull()) {
		workingObjects->pidFile.write(path.asString(), getpid());
	}
}

void
lowerPrivilege() {
	// The core keeps the identity it was started with.
}

// Has to come before other use of libcurl. A failure ends the process with status 1 here instead
// of throwing.
void
initializeCurl() {
	CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
	if (code != CURLE_OK) {
		P_CRIT("Could not initialize libcurl: " << curl_easy_strerror(code));
		exit(1);
	}
}

void
initializeSecurityUpdateChecker() {
	workingObjects->securityUpdateChecker = startSecurityUpdateChecker(*coreSchema,
		coreConfig->inspectEffectiveValues(),
		Agent::Fundamentals::context->resourceLocator);
}

// Runs after the controllers exist, since each gets one counter source. The sources belong to
// telemetrySources; the collector receives plain pointers to them.
void
initializeTelemetryCollector() {
	vector<TelemetryCounterSource *> sources;
	for (ThreadWorkingObjects &thread: workingObjects->threadWorkingObjects) {
		workingObjects->telemetrySources.emplace_back(
			new HttpServerCounterSource<Controller>(thread.controller));
		sources.push_back(workingObjects->telemetrySources.back().get());
	}
	workingObjects->telemetryCollector = startTelemetryCollector(*coreSchema,
		coreConfig->inspectEffectiveValues(), sources);
	workingObjects->shutdownCounter.fetch_add(1, std::memory_order_relaxed);
}

string
addressForDisplay(const string &address) {
	if (startsWith(address, "tcp://")) {
		return "http://" + address.substr(strlen("tcp://")) + "/";
	}
	return address;
}

static void
logAddresses(const Json::Value &addresses) {
	for (const Json::Value &address: addresses) {
		P_NOTICE(" * " << addressForDisplay(address.asString()));
	}
}

// With a feedback descriptor, readiness is the one-item message "initialized", and the addresses
// are not logged. Without one, the log lists them. The sockets already listen but the loops start
// only in mainLoop, so a client that connects on this report waits in the socket's backlog until
// then.
void
reportInitializationInfo() {
	if (Agent::Fundamentals::feedbackFdAvailable()) {
		P_NOTICE("Corvane core online, PID " << getpid());
		const StaticString items[] = { "initialized" };
		writeArrayMessage(FEEDBACK_FD, items, 1);
		return;
	}
	const Json::Value &controllerAddresses = (*coreConfig)["controller_addresses"];
	P_NOTICE("Corvane core online, PID " << getpid() << ", listening on "
		<< controllerAddresses.size() << " socket(s):");
	logAddresses(controllerAddresses);
	const Json::Value &apiAddresses = (*coreConfig)["api_server_addresses"];
	if (!apiAddresses.empty()) {
		P_NOTICE("API server listening on " << apiAddresses.size() << " socket(s):");
		logAddresses(apiAddresses);
	}
}

} // namespace Core
