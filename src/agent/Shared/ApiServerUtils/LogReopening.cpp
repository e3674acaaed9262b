/*
 * Reopens log files by path and reports the outcome as an HTTP status with a JSON body.
 * Application logs are handled first, whatever becomes of the agent's own log. The agent's target
 * path is then read from the current configuration and fed back through the logging kit's prepare
 * and commit steps, and each way of failing before the commit has its own error code.
 */
#include "Shared/ApiServerUtils/LogReopening.h"
#include <vector>
#include <json/json.h>
#include <ConfigKit/ConfigKit.h>
#include <Constants.h>
#include <Exceptions.h>
#include <LoggingKit/AppLogFile.h>
#include <LoggingKit/Context.h>
#include <LoggingKit/Logging.h>
#include "Shared/ApiServerUtils/ErrorBody.h"

namespace ApiServerUtils {

namespace {

const char NO_LOG_FILE_BODY[] =
	"{ \"status\": \"error\", \"code\": \"NO_LOG_FILE\", "
	"\"message\": \"" CORVANE_PRODUCT_NAME " was not configured with a log file.\" }\n";
// Each format has one %s, which formatJsonErrorBody fills with the error text.
const char VALIDATION_ERROR_FORMAT[] =
	"{ \"status\": \"error\", \"code\": \"CONFIG_VALIDATION_ERROR\", "
	"\"message\": \"Cannot reopen log files: invalid logging system configuration: %s\" }";
const char OS_ERROR_FORMAT[] =
	"{ \"status\": \"error\", \"code\": \"OS_ERROR\", "
	"\"message\": \"Cannot reopen log files: %s\" }";
const char GENERIC_ERROR_FORMAT[] =
	"{ \"status\": \"error\", \"code\": \"GENERIC_ERROR\", "
	"\"message\": \"Cannot reopen log files: %s\" }";

} // namespace

int
reopenLogFile(std::string &body) {
	// Applications' own log files rotate too, also when the agent logs to
	// its standard error.
	LoggingKit::reopenAppLogFiles();
	if (LoggingKit::context == NULL) {
		body = NO_LOG_FILE_BODY;
		return 500;
	}
	Json::Value target = LoggingKit::context->getConfig()["target"];
	if (!target.isObject() || !target.isMember("path")) {
		body = NO_LOG_FILE_BODY;
		return 500;
	}

	Json::Value updates(Json::objectValue);
	// Just the path is passed on, not the whole target object: an "fd" member, as log
	// reinheritance sets it, would otherwise keep the old open file in use.
	updates["target"] = target["path"];
	std::vector<ConfigKit::Error> errors;
	LoggingKit::ConfigChangeRequest request;
	bool prepared;
	// Handlers are tried in order, so the system error comes before the general one to get its own
	// OS_ERROR code.
	try {
		prepared = LoggingKit::context->prepareConfigChange(updates, errors, request);
	} catch (const SystemException &e) {
		body = formatJsonErrorBody(OS_ERROR_FORMAT, e.what());
		return 500;
	} catch (const std::exception &e) {
		body = formatJsonErrorBody(GENERIC_ERROR_FORMAT, e.what());
		return 500;
	}
	if (!prepared) {
		body = formatJsonErrorBody(VALIDATION_ERROR_FORMAT, ConfigKit::toString(errors));
		return 500;
	}

	LoggingKit::context->commitConfigChange(request);
	P_NOTICE("All log file(s) reopened.");
	body = "{ \"status\": \"ok\" }\n";
	return 200;
}

} // namespace ApiServerUtils
