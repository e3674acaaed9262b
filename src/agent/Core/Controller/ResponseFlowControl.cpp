// Core::Controller: pausing the application while the client falls behind
// (the output channel's watermark and file-buffering threshold), resuming
// it from the output channel's flushed callbacks, and what a complete
// response body does to the application connection.
#include "Core/Controller/Controller.h"

#include <LoggingKit/Logging.h>

namespace Core {

using namespace std;
using namespace ServerKit;

void
Controller::maybeThrottleAppSource(Client *client, Request *req) {
	if (req->ended()) {
		return;
	}
	FileBufferedChannel &output = client->output;
	if (output.buffersFlushedCallback != NULL
		|| output.dataFlushedCallback != ParentClass::_onClientOutputDataFlushed)
	{
		P_BUG("Output channel callbacks are not the defaults while the application "
			"source is being read");
	}
	boost::uint32_t watermark = mainConfig.responseBufferHighWatermark;
	if (watermark != 0 && output.getTotalBytesBuffered() >= watermark) {
		SKC_DEBUG2(client, "Application is sending response data quicker than the client "
			"can keep up with. Throttling application socket");
		output.dataFlushedCallback = _outputDataFlushed;
		req->appSource.stop();
	} else if (output.passedThreshold()) {
		SKC_DEBUG2(client, "Application is sending response data quicker than the on-disk "
			"buffer can keep up with (currently buffered " << output.getBytesBuffered()
			<< " bytes). Throttling application socket");
		output.buffersFlushedCallback = _outputBuffersFlushed;
		req->appSource.stop();
	}
}

namespace {

// The client of an output channel, when it is still connected and busy
// with a request; NULL otherwise.
Client *
activeClientOf(FileBufferedChannel *channel) {
	Client *client = static_cast<Client *>(channel->hooks->userData);
	if (client->getConnState() != BaseClient::ACTIVE || client->currentRequest == NULL) {
		return NULL;
	}
	return client;
}

} // namespace

void
Controller::_outputBuffersFlushed(FileBufferedChannel *channel) {
	Client *client = activeClientOf(channel);
	if (client != NULL) {
		getServerFromClient(client)->outputBuffersFlushed(client, client->currentRequest);
	}
}

void
Controller::_outputDataFlushed(FileBufferedChannel *channel) {
	ParentClass::_onClientOutputDataFlushed(channel);
	Client *client = activeClientOf(channel);
	if (client != NULL) {
		getServerFromClient(client)->outputDataFlushed(client, client->currentRequest);
	}
}

void
Controller::outputBuffersFlushed(Client *client, Request *req) {
	if (req->ended()) {
		return;
	}
	assert(!req->appSource.isStarted());
	SKC_DEBUG2(client, "Buffered response data has been written to disk. Resuming "
		"application socket");
	client->output.buffersFlushedCallback = NULL;
	req->appSource.start();
}

void
Controller::outputDataFlushed(Client *client, Request *req) {
	if (req->ended()) {
		return;
	}
	assert(!req->appSource.isStarted());
	SKC_DEBUG2(client, "The client is ready to receive more data. Resuming application "
		"socket");
	client->output.dataFlushedCallback = ParentClass::_onClientOutputDataFlushed;
	req->appSource.start();
}

void
Controller::handleAppResponseBodyEnd(Client *client, Request *req) {
	if (req->ended()) {
		P_BUG("The request has already ended");
	}
	keepAliveAppConnection(client, req);
	storeAppResponseInTurboCache(client, req);
}

void
Controller::keepAliveAppConnection(Client *client, Request *req) {
	if (req->session->isClosed()) {
		// Given back already, as the response's last bytes arrived.
		return;
	}
	if (req->halfClosePolicy == Request::HALF_CLOSE_DONE) {
		SKC_DEBUG2(client, "Not keep-aliving application session connection because it "
			"had been half-closed before");
		req->session->close(true, false);
		return;
	}
	if (req->halfClosePolicy == Request::HALF_CLOSE_POLICY_UNINITIALIZED) {
		P_BUG("Half-close policy is uninitialized");
	}
	if (!req->appResponse.wantKeepAlive) {
		SKC_DEBUG2(client, "Not keep-aliving application session connection because "
			"application did not allow it");
		req->session->close(true, false);
	} else if (req->state != Request::WAITING_FOR_APP_OUTPUT || !req->appSink.acceptingInput()) {
		// The process answered before it had the whole request (it need not
		// read a body to answer): the rest would be taken for the start of
		// the next request on this connection.
		SKC_DEBUG2(client, "Not keep-aliving application session connection because "
			"the request was not sent in full");
		req->session->close(true, false);
	} else {
		SKC_DEBUG2(client, "Keep-aliving application session connection");
		// The descriptor stays in this loop's edge set for the next request
		// that takes the connection (perhaps at once, on this thread, while
		// this request's source is still bound): it takes the registration
		// over, or another loop's takes it out.
		req->session->keepEdgeRegistration(req->appSource.parkEdgeRegistration());
		req->session->close(true, true);
	}
}

} // namespace Core
