// The pool endpoints: the three state reports, restarting a group and
// detaching a process.
#include "Core/ApiServer/ApiServer.h"
#include <llhttp.h>
#include <Exceptions.h>
#include <IOTools/Sockets.h>
#include <Utils/JsonUtils.h>
#include <Utils/VariantMap.h>
#include "Shared/ApiServerUtils.h"

namespace Core {
namespace ApiServer {

using namespace ApiServerUtils;
using ApplicationPool2::Pool;

namespace {

// Looks at the local end of the connection, which shows its address family even when the peer has
// no name. A failed getsockname counts as not a Unix socket.
bool
isUnixSocket(int fd) {
	struct sockaddr_storage addr;
	socklen_t len = sizeof(addr);
	return getsockname(fd, (struct sockaddr *) &addr, &len) == 0
		&& addr.ss_family == AF_UNIX;
}

// Rights and secrets for the pool: secrets only for administrators.
void
applyAuthorization(const Authorization &auth, Pool::AuthenticationOptions &options) {
	options.uid = (uid_t) auth.uid;
	options.apiKey = auth.apiKey;
	options.maySeeSecrets = auth.mayAdminister;
}

} // namespace

// Fills auth before deciding, so a caller may use it after true. After false the 401 has already
// been sent, and the caller must not answer again.
bool
ApiServer::authorizePoolReport(Client *client, Request *req, Authorization &auth) {
	auth = authorize(this, client, req);
	if (auth.mayReadPool) {
		return true;
	}
	ServerKit::HeaderTable headers(REPLY_HEADER_TABLE_SIZE);
	headers.insert(req->pool, "Cache-Control", CACHE_CONTROL_NO_CACHE);
	headers.insert(req->pool, "WWW-Authenticate", BASIC_AUTH_CHALLENGE);
	// Lets a refused caller on a Unix socket tell an empty pool from mere lack of rights. Over TCP
	// the header is left out, so the pool's state is not disclosed there.
	if (isUnixSocket(client->input.getFd()) && appPool->getGroupCount() == 0) {
		headers.insert(req->pool, "Pool-Empty", "true");
	}
	apiServerReply(this, client, req, 401, headers, "Unauthorized");
	return false;
}

void
ApiServer::processPoolStatusXml(Client *client, Request *req) {
	Authorization auth;
	if (authorizePoolReport(client, req, auth)) {
		Pool::ToXmlOptions options(parseQueryString(req->getQueryString()));
		// Applied after the query string has been parsed, so the uid, the key and the right to see
		// secrets come from the authorization, whatever the query asked for.
		applyAuthorization(auth, options);
		// The report is a temporary string, so its text is copied into the request's pool to
		// outlive this statement.
		apiServerReplyNoCache(this, client, req, 200,
			cvn_pstrdup(req->pool, appPool->toXml(options)), "text/xml");
	}
}

void
ApiServer::processPoolStatusJson(Client *client, Request *req) {
	Authorization auth;
	if (authorizePoolReport(client, req, auth)) {
		Pool::ToJsonOptions options(parseQueryString(req->getQueryString()));
		applyAuthorization(auth, options);
		apiServerReplyNoCache(this, client, req, 200,
			cvn_pstrdup(req->pool, stringifyJson(
				appPool->inspectConfigInAdminPanelFormat(options))),
			JSON_CONTENT_TYPE);
	}
}

void
ApiServer::processPoolStatusTxt(Client *client, Request *req) {
	Authorization auth;
	if (authorizePoolReport(client, req, auth)) {
		Pool::InspectOptions options(parseQueryString(req->getQueryString()));
		applyAuthorization(auth, options);
		apiServerReplyNoCache(this, client, req, 200,
			cvn_pstrdup(req->pool, appPool->inspect(options)), "text/plain");
	}
}

// Rights are checked before the method, so a caller without them gets 401 even for a GET. Each
// failing branch has sent its own answer.
void
ApiServer::beginPoolModification(Client *client, Request *req) {
	const Authorization auth(authorize(this, client, req));
	if (!auth.mayModifyPool) {
		apiServerRespondWith401(this, client, req);
	} else if (req->method != HTTP_POST) {
		apiServerRespondWith405(this, client, req);
	} else if (acceptRequestBody(client, req)) {
		// The body arrives in a later step, which reads the rights from here instead of
		// authorizing again.
		req->authorization = auth;
	}
}

void
ApiServer::processPoolRestartAppGroup(Client *client, Request *req) {
	beginPoolModification(client, req);
}

void
ApiServer::processPoolDetachProcess(Client *client, Request *req) {
	beginPoolModification(client, req);
}

void
ApiServer::processPoolRestartAppGroupBody(Client *client, Request *req) {
	const Json::Value &doc = req->jsonBody;
	// The object check comes first because looking up a key is only valid on an object or null. A
	// missing name reads as null and so fails the string test.
	if (!doc.isObject() || !doc["name"].isString()) {
		endAsBadRequest(&client, &req, "Name required");
		return;
	}
	Pool::RestartOptions options;
	applyAuthorization(req->authorization, options);
	// Without this key the default method of the options stands. A present value must be exactly
	// "blocking" or "rolling"; "Rolling", 1 or null gets 400 and nothing is restarted.
	if (doc.isMember("restart_method")) {
		const Json::Value &method = doc["restart_method"];
		if (method.isString() && method.asString() == "blocking") {
			options.method = ApplicationPool2::RM_BLOCKING;
		} else if (method.isString() && method.asString() == "rolling") {
			options.method = ApplicationPool2::RM_ROLLING;
		} else {
			endAsBadRequest(&client, &req, "Unsupported restart method");
			return;
		}
	}
	bool restarted;
	// Passing the check at the head of the request is not final: the pool receives the caller's
	// uid and key and can still refuse by throwing, which becomes a 401.
	try {
		restarted = appPool->restartGroupByName(doc["name"].asString(), options);
	} catch (const SecurityException &) {
		apiServerRespondWith401(this, client, req);
		return;
	}
	// A false result is still a 200; the body alone tells the caller that no restart took place.
	replyJsonNoCache(client, req, 200, restarted
		? "{ \"restarted\": true }" : "{ \"restarted\": false }");
}

void
ApiServer::processPoolDetachProcessBody(Client *client, Request *req) {
	const Json::Value &doc = req->jsonBody;
	// A body that is not an object yields null here, which the next test rejects like a missing
	// PID.
	const Json::Value pid = doc.isObject() ? doc["pid"] : Json::Value();
	// 42 passes, while -1, 4.5 and the string "42" all get 400, so asUInt() below cannot throw.
	if (!pid.isIntegral() || !pid.isUInt()) {
		endAsBadRequest(&client, &req, "PID required");
		return;
	}
	Pool::AuthenticationOptions options;
	applyAuthorization(req->authorization, options);
	bool detached;
	try {
		detached = appPool->detachProcess((pid_t) pid.asUInt(), options);
	} catch (const SecurityException &) {
		apiServerRespondWith401(this, client, req);
		return;
	}
	replyJsonNoCache(client, req, 200, detached
		? "{ \"detached\": true }" : "{ \"detached\": false }");
}

} // namespace ApiServer
} // namespace Core
