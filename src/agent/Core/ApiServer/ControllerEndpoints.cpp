// The endpoints that act on the request controllers: disconnecting one
// controller client and freeing the controllers' spare memory. The work is
// posted to each controller's own loop, which owns its clients and its
// memory pool; the answer does not wait for it.
#include "Core/ApiServer/ApiServer.h"
#include <string>
#include <boost/bind/bind.hpp>
#include <llhttp.h>
#include <LoggingKit/Logging.h>
#include <MemoryKit/mbuf.h>
#include <SafeLibev.h>
#include "Shared/ApiServerUtils.h"

namespace Core {
namespace ApiServer {

using namespace ApiServerUtils;

namespace {

// A JSON answer without the no-cache header.
void
replyJson(ApiServer *server, Client *client, Request *req, int status,
	const StaticString &body)
{
	ServerKit::HeaderTable headers(REPLY_HEADER_TABLE_SIZE);
	headers.insert(req->pool, "Content-Type", JSON_CONTENT_TYPE);
	apiServerReply(server, client, req, status, headers, body);
}

// On the controller's loop. A controller that has finished its shutdown
// has no clients left, and its disconnect operation must not run then.
void
disconnectClient(Controller *controller, const std::string &clientName) {
	if (controller->serverState != Controller::FINISHED_SHUTDOWN) {
		controller->disconnect(clientName);
	}
}

// On the controller's loop.
void
garbageCollect(Controller *controller) {
	const unsigned int count = mbuf_pool_compact(&controller->ctx->mbuf_pool);
	P_NOTICE("[" << controller->getServerName() << "] Freed " << count << " mbufs");
	controller->compact(LoggingKit::NOTICE);
}

} // namespace

void
ApiServer::processServerConnectionOperation(Client *client, Request *req) {
	if (!authorizeAdminOperation(this, client, req)) {
		apiServerRespondWith401(this, client, req);
		return;
	}
	if (req->method != HTTP_DELETE) {
		apiServerRespondWith405(this, client, req);
		return;
	}
	const std::string path = req->getPathWithoutQueryString().toString();
	boost::smatch match;
	if (!boost::regex_match(path, match, serverConnectionPath)) {
		endAsBadRequest(&client, &req, "Invalid URI");
		return;
	}
	const std::string clientName = match.str(1);
	const int threadNumber = extractThreadNumberFromClientName(clientName);
	if (threadNumber < 1 || (unsigned int) threadNumber > controllers.size()) {
		replyJson(this, client, req, 400,
			"{ \"status\": \"error\", \"reason\": \"Invalid thread number\" }");
		return;
	}
	Controller *controller = controllers[threadNumber - 1];
	controller->ctx->libev->runLater(boost::bind(disconnectClient,
		controller, clientName));
	replyJson(this, client, req, 200, "{ \"status\": \"ok\" }");
}

void
ApiServer::processGc(Client *client, Request *req) {
	if (req->method != HTTP_PUT) {
		apiServerRespondWith405(this, client, req);
		return;
	}
	if (!authorizeAdminOperation(this, client, req)) {
		apiServerRespondWith401(this, client, req);
		return;
	}
	for (Controller *controller: controllers) {
		controller->ctx->libev->runLater(boost::bind(garbageCollect, controller));
	}
	replyJson(this, client, req, 200, "{ \"status\": \"ok\" }");
}

} // namespace ApiServer
} // namespace Core
