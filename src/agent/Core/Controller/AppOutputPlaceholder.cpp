// Core::Controller: where the request side hands over to the response
// side. The relay of the application's response replaces this file: it
// readies req->appResponse, parses the head from appSource and calls
// startUpgradedBodyForwarding() for an UPGRADED head. Until then any
// output (or the end) of the application ends the request with a 502.
#include "Core/Controller/Controller.h"

#include <LoggingKit/Logging.h>
#include "Core/Controller/StaticCallbackLogging.h"

namespace Core {

using namespace ServerKit;

void
Controller::reinitializeAppResponse(Client *client, Request *req) {
	(void) client;
	req->appResponseInitialized = true;
}

Channel::Result
Controller::onAppOutputWithoutRelay(Channel *channel, const MemoryKit::mbuf &buffer, int errcode) {
	(void) errcode;
	Request *req = static_cast<Request *>(channel->hooks->userData);
	Client *client = static_cast<Client *>(req->client);
	Controller *self = getServerFromClient(client);
	self->endRequestWithoutResponseRelay(&client, &req);
	return Channel::Result(buffer.size(), true);
}

void
Controller::endRequestWithoutResponseRelay(Client **client, Request **req) {
	SKC_LOG(::LoggingKit::ERROR, *client, "Cannot relay the response of process "
		<< (*req)->session->getPid() << ": this build does not read application responses");
	endRequestAsBadGateway(client, req);
}

void
Controller::startReadingAppOutput(Client *client, Request *req) {
	(void) client;
	req->appSource.dataCallback = onAppOutputWithoutRelay;
	req->appSource.startReading();
}

} // namespace Core
