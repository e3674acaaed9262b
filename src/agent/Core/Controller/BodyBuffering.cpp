// Core::Controller: reading a whole request body (the "B" flag) into the
// request's file-buffered bodyBuffer before the session checkout, so that
// no application process waits on a slow upload. The body is bounded by
// "max_request_body_buffer_size"; a chunked body reaches the application
// with a fixed length. The buffered body is replayed later through the
// ordinary body forwarding.
#include "Core/Controller/Controller.h"

#include <cerrno>
#include <LoggingKit/Logging.h>
#include <StrIntTools/StrIntUtils.h>
#include "Core/Controller/StaticCallbackLogging.h"

namespace Core {

using namespace std;
using namespace ServerKit;

namespace {

// The request of one of its channels (through the request's hooks).
Request *
requestOfChannel(Channel *channel) {
	return static_cast<Request *>(channel->hooks->userData);
}

// The request's client while the request still buffers its body; null once
// it has ended or moved on.
Client *
clientStillBuffering(Request *req) {
	if (req->ended() || req->state != Request::BUFFERING_REQUEST_BODY) {
		return NULL;
	}
	return static_cast<Client *>(req->client);
}

bool
exceedsLimit(boost::uint64_t size, boost::uint64_t limit) {
	return limit != 0 && size > limit;
}

} // namespace

// BUFFERING_REQUEST_BODY: the client's body channel flows into bodyBuffer,
// which holds it (stopped) until the forwarding starts it.
void
Controller::beginBufferingBody(Client *client, Request *req) {
	if (req->bodyType == Request::CONTENT_LENGTH
		&& exceedsLimit(req->aux.bodyInfo.contentLength, mainConfig.maxRequestBodyBufferSize))
	{
		endRequestAsBodyTooLarge(&client, &req);
		return;
	}
	req->state = Request::BUFFERING_REQUEST_BODY;
	// The body is read before any application sees the request: a client
	// that waits for the interim response would otherwise never send it.
	if (clientAwaits100Continue(req)) {
		write100Continue(client, req);
	}
	req->bodyBuffer.reinitialize();
	req->bodyBuffer.stop();
	req->bodyBuffer.failureCallback = _bodyBufferFailed;
	req->bodyChannel.start();
}

Channel::Result
Controller::whenBufferingBody_onRequestBody(Client *client, Request *req,
	const MemoryKit::mbuf &buffer, int errcode)
{
	if (!buffer.empty()) {
		req->bodyBytesBuffered += buffer.size();
		if (exceedsLimit(req->bodyBytesBuffered, mainConfig.maxRequestBodyBufferSize)) {
			endRequestAsBodyTooLarge(&client, &req);
			return Channel::Result(buffer.size(), true);
		}
		SKC_DEBUG3(client, "Buffering " << buffer.size() << " bytes of client request body: \""
			<< cEscapeString(StaticString(buffer.start, buffer.size())) << "\"; "
			<< req->bodyBytesBuffered << " bytes buffered so far");
		req->bodyBuffer.feed(buffer);
		if (req->ended()) {
			// The buffer failed and the client has been answered.
			return Channel::Result(buffer.size(), true);
		}
		if (req->bodyBuffer.passedThreshold()) {
			// Reading the client resumes once the memory part is on disk.
			req->bodyChannel.stop();
			assert(req->bodyBuffer.getBuffersFlushedCallback() == NULL);
			req->bodyBuffer.buffersFlushedCallback = _bodyBufferFlushed;
		}
		return Channel::Result(buffer.size(), false);
	}

	if (errcode != 0) {
		// A reset included: a cut upload is never passed on as complete.
		endRequestAsCutBody(&client, &req, errcode);
		return Channel::Result(0, true);
	}

	SKC_DEBUG2(client, "End of request body encountered");
	if (req->bodyType == Request::CHUNKED) {
		SKC_DEBUG2(client, "Adjusting forwarding headers as fixed-length, non-chunked");
		replaceChunkedFramingWithContentLength(req);
	}
	if (req->bodyBuffer.getMode() == FileBufferedChannel::IN_FILE_MODE
	 && req->bodyBuffer.getBytesBuffered() > 0)
	{
		// What the file has not taken yet may still fail to go there: no
		// application may see the head of a body that is not all stored.
		SKC_DEBUG2(client, "Waiting until the buffer file holds the whole request body");
		req->bodyBuffer.buffersFlushedCallback = _bodyBufferWrittenWhole;
	} else {
		finishBufferingBody(client, req);
	}
	return Channel::Result(0, true);
}

void
Controller::finishBufferingBody(Client *client, Request *req) {
	// From here on a failure of the buffer is a failure to read the body
	// back, which the forwarding handles.
	req->bodyBuffer.failureCallback = NULL;
	req->bodyBuffer.feed(MemoryKit::mbuf());
	checkoutSession(client, req);
}

void
Controller::_bodyBufferWrittenWhole(FileBufferedChannel *channel) {
	Request *req = requestOfChannel(channel);
	req->bodyBuffer.buffersFlushedCallback = NULL;
	Client *client = clientStillBuffering(req);
	if (client != NULL) {
		getServerFromClient(client)->finishBufferingBody(client, req);
	}
}

void
Controller::_bodyBufferFailed(FileBufferedChannel *channel) {
	Request *req = requestOfChannel(channel);
	req->bodyBuffer.failureCallback = NULL;
	Client *client = clientStillBuffering(req);
	if (client != NULL) {
		getServerFromClient(client)->endRequestAsBodyBufferError(&client, &req,
			channel->getErrcode());
	}
}

// The body arrived dechunked: the application is told its length instead.
void
Controller::replaceChunkedFramingWithContentLength(Request *req) {
	req->headers.erase(HTTP_TRANSFER_ENCODING);
	const unsigned int BUFSIZE = 21;
	char *value = (char *) cvn_pnalloc(req->pool, BUFSIZE);
	unsigned int size = integerToOtherBase<boost::uint64_t, 10>(req->bodyBytesBuffered,
		value, BUFSIZE);
	req->headers.insert(req->pool, "Content-Length", StaticString(value, size));
}

void
Controller::_bodyBufferFlushed(FileBufferedChannel *channel) {
	Request *req = requestOfChannel(channel);
	req->bodyBuffer.buffersFlushedCallback = NULL;
	if (clientStillBuffering(req) != NULL) {
		req->bodyChannel.start();
	}
}

Channel::Result
Controller::onBodyBufferData(Channel *channel, const MemoryKit::mbuf &buffer, int errcode) {
	Request *req = requestOfChannel(channel);
	Client *client = static_cast<Client *>(req->client);
	Controller *self = getServerFromClient(client);
	SKC_LOG_FROM(self, ::LoggingKit::DEBUG3, client, "Event: onBodyBufferData");
	assert(req->requestBodyBuffering);
	return self->whenSendingRequest_onRequestBody(client, req, buffer, errcode);
}

void
Controller::endRequestAsBodyTooLarge(Client **client, Request **req) {
	SKC_WARN(*client, "Request body larger than " << mainConfig.maxRequestBodyBufferSize
		<< " bytes (max_request_body_buffer_size); answering 413");
	// Whatever the client still sends is not read.
	(*req)->wantKeepAlive = false;
	endRequestWithSimpleResponse(client, req,
		getFormattedMessage(*req, "Request Entity Too Large"), 413);
}

} // namespace Core
