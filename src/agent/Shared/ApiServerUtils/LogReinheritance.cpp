/*
 * Takes over a log file descriptor that the watchdog sends along with its HTTP answer. The body
 * reader checks the response header, receives the descriptor under a guard, then has the logging
 * kit prepare and commit a target built from it. Each failure is recorded as a status and an error
 * text in the response. The reply function later maps that status alone to the client's JSON, so
 * the detailed text is not part of the reply.
 */
#include "Shared/ApiServerUtils/LogReinheritance.h"
#include <vector>
#include <json/json.h>
#include <ConfigKit/ConfigKit.h>
#include <FileDescriptor.h>
#include <IOTools/MessageIO.h>
#include <LoggingKit/Context.h>
#include <LoggingKit/Logging.h>

namespace ApiServerUtils {

namespace {

const char RECONFIGURE_ERROR[] = "Error reconfiguring logging system: ";

// The current log target, pointed at `fd`. A target without a path (the
// log goes to standard error) takes `filename` as its path, which the
// logging kit requires of every descriptor target.
Json::Value
makeReinheritedTarget(int fd, const std::string &filename) {
	Json::Value target = LoggingKit::context->getConfig()["target"];
	if (!target.isObject()) {
		target = Json::Value(Json::objectValue);
	}
	// The copied target may still name standard error; that member must not remain beside the
	// descriptor that replaces it.
	target.removeMember("stderr");
	target["fd"] = fd;
	if (!target.isMember("path")) {
		target["path"] = filename;
	}
	Json::Value updates(Json::objectValue);
	updates["target"] = target;
	return updates;
}

// Prepares and commits the change; false, with the reason in the error
// text, when it cannot be made.
bool
switchLogTarget(int fd, const std::string &filename, InternalHttpResponseBase &resp) {
	std::vector<ConfigKit::Error> errors;
	LoggingKit::ConfigChangeRequest request;
	bool prepared;
	// The target is built inside the try as well, so an exception from reading the configuration
	// also becomes an error text and a false result.
	try {
		prepared = LoggingKit::context->prepareConfigChange(
			makeReinheritedTarget(fd, filename), errors, request);
	} catch (const std::exception &e) {
		resp.errorText.append(RECONFIGURE_ERROR).append(e.what());
		return false;
	}
	if (!prepared) {
		resp.errorText.append(RECONFIGURE_ERROR).append(ConfigKit::toString(errors));
		return false;
	}
	LoggingKit::context->commitConfigChange(request);
	return true;
}

std::string
internalErrorBody(const char *message) {
	// The message goes into the JSON unescaped, so it must not contain quotes or backslashes.
	return std::string("{ \"status\": \"error\", \"code\": \"INHERIT_ERROR\", "
		"\"message\": \"Error communicating with Watchdog process: ")
		+ message + "\" }\n";
}

} // namespace

void
reinheritLogFile(InternalHttpRequestBase &req, InternalHttpResponseBase &resp, BufferedIO &io) {
	const std::string *filename;
	// Checked before a descriptor is received, so this return has nothing to close.
	if (!resp.headers.lookup("Filename", &filename) || filename->empty()) {
		resp.status = INTERNAL_HTTP_INVALID_BODY;
		resp.errorText.append("Error communicating with Watchdog process: "
			"no log filename received in response");
		return;
	}

	int fd = readFileDescriptorWithNegotiation(io.getFd(), &req.timeout);
	// Until it is cleared, the guard closes the descriptor on each early return below.
	FdGuard guard(fd, __FILE__, __LINE__);
	P_LOG_FILE_DESCRIPTOR_PURPOSE(fd, "Reinherited log file handle");
	if (LoggingKit::context == NULL) {
		resp.status = INTERNAL_HTTP_INTERNAL_ERROR;
		resp.errorText.append(RECONFIGURE_ERROR).append("no logging context");
		return;
	}
	if (!switchLogTarget(fd, *filename, resp)) {
		resp.status = INTERNAL_HTTP_INTERNAL_ERROR;
		return;
	}
	// The logging kit owns the descriptor now.
	guard.clear();
	P_NOTICE("All log file(s) reinherited.");
}

int
reinheritLogsReply(int internalStatus, std::string &body) {
	// Everything but 200 ends as a 500 reply; a watchdog answer of 404, for instance, gives
	// "non-200 response".
	switch (internalStatus) {
	case 200:
		body = "{ \"status\": \"ok\" }\n";
		return 200;
	case INTERNAL_HTTP_INVALID_HEAD:
		body = internalErrorBody("invalid response headers from Watchdog");
		break;
	case INTERNAL_HTTP_INVALID_BODY:
		body = internalErrorBody("invalid response body from Watchdog");
		break;
	case INTERNAL_HTTP_INTERNAL_ERROR:
		body = internalErrorBody("an internal error occurred");
		break;
	default:
		body = internalErrorBody(internalStatus < 0 ? "unknown error" : "non-200 response");
		break;
	}
	return 500;
}

std::string
watchdogApiAddress(const StaticString &instanceDir) {
	// For "/tmp/x" this gives "unix:/tmp/x/agents.s/watchdog_api".
	return "unix:" + instanceDir.toString() + "/agents.s/watchdog_api";
}

} // namespace ApiServerUtils
