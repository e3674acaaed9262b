// /config.json: GET shows the core's configuration (secret values filtered),
// PUT changes it live. A change is prepared and committed by every component
// on its own thread; its callbacks only post back to the API loop, which
// alone writes the answer. From the body step until the change is freed the
// request holds one reference; the change is freed exactly once on every
// path, and a client that has gone away is not written to.
#include "Core/ApiServer/ApiServer.h"
#include <boost/bind/bind.hpp>
#include <llhttp.h>
#include <SafeLibev.h>
#include "Shared/ApiServerUtils.h"

namespace Core {
namespace ApiServer {

using namespace ApiServerUtils;

namespace {

const char OK_BODY[] = "{ \"status\": \"ok\" }";
const char ERROR_FORMAT[] = "{ \"status\": \"error\", \"message\": \"Error reconfiguring: %s\" }";

} // namespace

void
ApiServer::processConfig(Client *client, Request *req) {
	if (configAccess.inspect == nullptr) {
		// A server whose owner handed it no configuration has none to show.
		apiServerRespondWith404(this, client, req);
	} else if (req->method == HTTP_GET) {
		if (!authorizeStateInspectionOperation(this, client, req)) {
			apiServerRespondWith401(this, client, req);
			return;
		}
		ServerKit::HeaderTable headers(REPLY_HEADER_TABLE_SIZE);
		headers.insert(req->pool, "Content-Type", JSON_CONTENT_TYPE);
		apiServerReply(this, client, req, 200, headers,
			cvn_pstrdup(req->pool, configAccess.inspect().toStyledString()));
	} else if (req->method == HTTP_PUT) {
		if (!authorizeAdminOperation(this, client, req)) {
			apiServerRespondWith401(this, client, req);
		} else {
			// When accepted, the body is collected and processConfigBody follows.
			acceptRequestBody(client, req);
		}
	} else {
		apiServerRespondWith405(this, client, req);
	}
}

void
ApiServer::processConfigBody(Client *client, Request *req) {
	Core::ConfigChangeRequest *change = configAccess.create();
	refRequest(req, __FILE__, __LINE__);
	configAccess.prepare(req->jsonBody, change,
		boost::bind(&ApiServer::processConfigBody_prepareDone, this, client, req,
			boost::placeholders::_1, boost::placeholders::_2));
}

void
ApiServer::processConfigBody_prepareDone(Client *client, Request *req,
	const std::vector<ConfigKit::Error> &errors, Core::ConfigChangeRequest *change)
{
	ctx->libev->runLater(boost::bind(&ApiServer::processConfigBody_prepareDoneInEventLoop,
		this, client, req, errors, change));
}

void
ApiServer::processConfigBody_prepareDoneInEventLoop(Client *client, Request *req,
	const std::vector<ConfigKit::Error> &errors, Core::ConfigChangeRequest *change)
{
	if (req->ended()) {
		configAccess.free(change);
	} else if (errors.empty()) {
		// The reference stays taken until the commit is done.
		configAccess.commit(change,
			boost::bind(&ApiServer::processConfigBody_commitDone, this, client, req,
				boost::placeholders::_1));
		return;
	} else {
		const std::string body = formatJsonErrorBody(ERROR_FORMAT,
			ConfigKit::toString(errors));
		replyJsonNoCache(client, req, 500, cvn_pstrdup(req->pool, body));
		configAccess.free(change);
	}
	unrefRequest(req, __FILE__, __LINE__);
}

void
ApiServer::processConfigBody_commitDone(Client *client, Request *req,
	Core::ConfigChangeRequest *change)
{
	ctx->libev->runLater(boost::bind(&ApiServer::processConfigBody_commitDoneInEventLoop,
		this, client, req, change));
}

void
ApiServer::processConfigBody_commitDoneInEventLoop(Client *client, Request *req,
	Core::ConfigChangeRequest *change)
{
	if (!req->ended()) {
		replyJsonNoCache(client, req, 200, OK_BODY);
	}
	configAccess.free(change);
	unrefRequest(req, __FILE__, __LINE__);
}

} // namespace ApiServer
} // namespace Core
