/*
 * Carries each request of the administrative server from its beginning to its release.
 * onRequestBegin lets the parent class begin it and then dispatches it by path through route. A
 * configuration PUT that passes its checks gets no answer there: it waits for its body, which
 * onRequestBody hands on piece by piece. What a request gathers meanwhile lives in the request
 * object until deinitializeRequest resets it.
 */
#include "Watchdog/ApiServer.h"
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <StrIntTools/StrIntUtils.h>
#include "Shared/ApiServerUtils.h"

namespace Watchdog {
namespace ApiServer {

using namespace ApiServerUtils;
using MemoryKit::mbuf;

ApiServer::ApiServer(ServerKit::Context *context, const Schema &schema,
	const Json::Value &initialConfig, const ConfigKit::Translator &translator)
	: ParentClass(context, schema, initialConfig, translator)
	{ }

ApiServer::~ApiServer() { }

unsigned int
ApiServer::getClientName(const Client *client, char *buf, size_t size) const {
	return ParentClass::getClientName(client, buf, size);
}

StaticString
ApiServer::getServerName() const {
	return "WatchdogApiServer";
}

bool
ApiServer::authorizeByUid(uid_t uid) const {
	return uid == 0 || uid == geteuid();
}

// A key built from a password is never the super key: application keys
// give no rights on this server.
bool
ApiServer::authorizeByApiKey(const ApplicationPool2::ApiKey &key) const {
	return key.isSuper();
}

void
ApiServer::onRequestBegin(Client *client, Request *req) {
	ParentClass::onRequestBegin(client, req);
	apiServerBeginRequest(this, client, req, [&]() {
		route(client, req);
	});
}

void
ApiServer::route(Client *client, Request *req) {
	// The view joins the first part's data with the whole string's size, so it relies on the path
	// being one contiguous piece.
	const StaticString path(req->path.head->data, req->path.size);
	if (path == "/status.txt") {
		processStatusTxt(client, req);
	} else if (apiServerRouteCommonEndpoint(this, client, req, path)) {
		// Served.
	} else if (path == "/config.json") {
		processConfig(client, req);
	} else if (path == "/config/log_file.fd") {
		processLogFileFd(client, req);
	} else {
		apiServerRespondWith404(this, client, req);
	}
}

// The info endpoint's fields, one "name: value" line each.
void
ApiServer::processStatusTxt(Client *client, Request *req) {
	if (!authorizeStateInspectionOperation(this, client, req)) {
		apiServerRespondWith401(this, client, req);
		return;
	}
	const Json::Value doc(makeInfoDocument());
	std::string body;
	for (const std::string &name: doc.getMemberNames()) {
		const Json::Value &value = doc[name];
		body.append(name).append(": ");
		body.append(value.isString() ? value.asString() : value.toStyledString());
		// The styled form of a number such as 5 ends in a newline, so trailing newlines go before
		// exactly one is added back.
		while (!body.empty() && body.back() == '\n') {
			body.pop_back();
		}
		body.append("\n");
	}
	apiServerReplyNoCache(this, client, req, 200, cvn_pstrdup(req->pool, body),
		"text/plain");
}

ServerKit::Channel::Result
ApiServer::onRequestBody(Client *client, Request *req, const mbuf &buffer, int errcode) {
	apiServerRunHandler(this, client, req, [&]() {
		processConfigBody(client, req, buffer, errcode);
	});
	// The whole buffer counts as consumed, even when the handler refused or ignored it.
	return ServerKit::Channel::Result(buffer.size(), false);
}

void
ApiServer::deinitializeRequest(Client *client, Request *req) {
	req->body.clear();
	// clear() may keep the capacity, up to MAX_REQUEST_BODY_SIZE or more; the swap gives it up.
	std::string().swap(req->body);
	req->jsonBody = Json::Value();
	// Reset so that one request's right cannot carry over to another served by the same object.
	req->mayChangeLogPaths = false;
	ParentClass::deinitializeRequest(client, req);
}

} // namespace ApiServer
} // namespace Watchdog
