// /config.json: reading and changing the logging configuration.
#include "Watchdog/ApiServer.h"
#include <unistd.h>
#include <exception>
#include <vector>
#include <llhttp.h>
#include <ConfigKit/Error.h>
#include <LoggingKit/Context.h>
#include <LoggingKit/Logging.h>
#include "Shared/ApiServerUtils.h"

namespace Watchdog {
namespace ApiServer {

using namespace ApiServerUtils;
using MemoryKit::mbuf;

namespace {

const char CONFIG_ERROR_FORMAT[] =
	"{ \"status\": \"error\", \"message\": \"Error reconfiguring logging system: %s\" }";

bool
changesLogPaths(const Json::Value &updates) {
	// The type is tested first because isMember is only valid on an object or null. The mere
	// presence of a key counts, even if its value equals the current one.
	return updates.isObject()
		&& (updates.isMember("target") || updates.isMember("file_descriptor_log_target"));
}

} // namespace

void
ApiServer::processConfig(Client *client, Request *req) {
	if (req->method == HTTP_GET) {
		if (!authorizeStateInspectionOperation(this, client, req)) {
			apiServerRespondWith401(this, client, req);
			return;
		}
		const std::string doc = LoggingKit::context->inspectConfig().toStyledString();
		apiServerReplyNoCache(this, client, req, 200, cvn_pstrdup(req->pool, doc),
			JSON_CONTENT_TYPE);
	} else if (req->method == HTTP_PUT) {
		// Reading needs only the right to inspect state, but a change needs full administration.
		// Rights are settled before the body is looked at, so a caller without them learns nothing
		// about its size limits.
		const Authorization auth(authorize(this, client, req));
		if (!auth.mayAdminister) {
			apiServerRespondWith401(this, client, req);
		} else if (!req->hasBody()) {
			endAsBadRequest(&client, &req, "Body required");
		} else if (req->bodyType == Request::CONTENT_LENGTH
			&& req->aux.bodyInfo.contentLength > MAX_REQUEST_BODY_SIZE)
		{
			// A declared length of 131073 is refused before the body is collected, while 131072
			// passes. A body without a declared length is bounded in processConfigBody as it
			// arrives. The connection is not reused, since the unwanted body may still follow on
			// it.
			req->wantKeepAlive = false;
			apiServerRespondWith413(this, client, req);
		} else {
			// Peer credentials that passed authorizeByUid are root's or ours.
			req->mayChangeLogPaths = auth.uid != -1;
		}
		// Otherwise the body follows in onRequestBody.
	} else {
		apiServerRespondWith405(this, client, req);
	}
}

// Runs once for each piece of the body. The ended test comes first because pieces can still arrive
// after a refusal has been sent, and they must neither be stored nor answered again.
void
ApiServer::processConfigBody(Client *client, Request *req, const mbuf &buffer, int errcode) {
	if (req->ended()) {
		return;
	} else if (errcode != 0) {
		disconnect(&client);
	} else if (buffer.empty()) {
		// An empty buffer without an error marks the end of the body.
		processConfigBodyEnd(client, req);
	} else if (req->body.size() + buffer.size() > MAX_REQUEST_BODY_SIZE) {
		// With 131000 bytes held, a piece of 72 still fits but one of 73 is refused, and nothing
		// of it is stored.
		req->wantKeepAlive = false;
		apiServerRespondWith413(this, client, req);
	} else {
		req->body.append(buffer.start, buffer.size());
	}
}

void
ApiServer::processConfigBodyEnd(Client *client, Request *req) {
	Json::Reader reader;
	// Syntax alone is judged here: an array parses too and goes on to applyLoggingConfig.
	if (reader.parse(req->body, req->jsonBody)) {
		applyLoggingConfig(client, req);
	} else {
		apiServerRespondWith422(this, client, req,
			cvn_pstrdup(req->pool, reader.getFormattedErrorMessages()));
	}
}

void
ApiServer::applyLoggingConfig(Client *client, Request *req) {
	// Checked before anything is prepared, so an update that mixes a log path with other keys is
	// refused as a whole.
	if (changesLogPaths(req->jsonBody) && !req->mayChangeLogPaths) {
		P_WARN("[Client " << apiServerClientName(this, client) << "] Refused a change "
			"of the log paths: only root or the watchdog's own user may change them");
		apiServerRespondWith401(this, client, req);
		return;
	}
	std::vector<ConfigKit::Error> errors;
	LoggingKit::ConfigChangeRequest change;
	bool prepared;
	try {
		// Preparing reports a bad value through its result and the error list, but may also throw;
		// both ways end in replyConfigError, and the commit is reached only after success.
		prepared = LoggingKit::context->prepareConfigChange(req->jsonBody, errors, change);
	} catch (const std::exception &e) {
		replyConfigError(client, req, e.what());
		return;
	}
	if (prepared) {
		LoggingKit::context->commitConfigChange(change);
		apiServerReplyNoCache(this, client, req, 200, "{ \"status\": \"ok\" }",
			JSON_CONTENT_TYPE);
	} else {
		replyConfigError(client, req, ConfigKit::toString(errors));
	}
}

void
ApiServer::replyConfigError(Client *client, Request *req, const std::string &message) {
	const std::string body = formatJsonErrorBody(CONFIG_ERROR_FORMAT, message);
	apiServerReplyNoCache(this, client, req, 500, cvn_pstrdup(req->pool, body),
		JSON_CONTENT_TYPE);
}

} // namespace ApiServer
} // namespace Watchdog
