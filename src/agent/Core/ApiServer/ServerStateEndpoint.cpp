// /server.json: the state of every request controller. A controller may be
// inspected only on its own loop, so each one's state is asked for there and
// posted back; the request is answered when the last state arrives, in
// whatever order they come. Each posting holds one request reference.
#include "Core/ApiServer/ApiServer.h"
#include <boost/bind/bind.hpp>
#include <SafeLibev.h>
#include <StrIntTools/StrIntUtils.h>
#include "Shared/ApiServerUtils.h"

namespace Core {
namespace ApiServer {

using namespace ApiServerUtils;

void
ApiServer::processServerStatus(Client *client, Request *req) {
	if (!authorizeStateInspectionOperation(this, client, req)) {
		apiServerRespondWith401(this, client, req);
		return;
	}
	req->controllerStates.resize(controllers.size());
	for (unsigned int i = 0; i < controllers.size(); i++) {
		refRequest(req, __FILE__, __LINE__);
		controllers[i]->ctx->libev->runLater(boost::bind(&ApiServer::gatherControllerState,
			this, client, req, controllers[i], i));
	}
}

void
ApiServer::gatherControllerState(Client *client, Request *req, Controller *controller,
	unsigned int index)
{
	const Json::Value state = controller->inspectStateAsJson();
	ctx->libev->runLater(boost::bind(&ApiServer::controllerStateGathered,
		this, client, req, index, state));
}

void
ApiServer::controllerStateGathered(Client *client, Request *req, unsigned int index,
	const Json::Value &state)
{
	if (!req->ended()) {
		req->controllerStatesGathered++;
		req->controllerStates[index] = state;
		if (req->controllerStatesGathered == req->controllerStates.size()) {
			Json::Value reply(Json::objectValue);
			reply["threads"] = (Json::UInt) req->controllerStates.size();
			for (unsigned int i = 0; i < req->controllerStates.size(); i++) {
				reply["thread" + toString(i + 1)] = req->controllerStates[i];
			}
			ServerKit::HeaderTable headers(REPLY_HEADER_TABLE_SIZE);
			headers.insert(req->pool, "Content-Type", JSON_CONTENT_TYPE);
			apiServerReply(this, client, req, 200, headers,
				cvn_pstrdup(req->pool, reply.toStyledString()));
		}
	}
	unrefRequest(req, __FILE__, __LINE__);
}

} // namespace ApiServer
} // namespace Core
