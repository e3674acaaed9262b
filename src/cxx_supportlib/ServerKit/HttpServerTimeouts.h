// HttpServer: the client time-outs. A client that sends its head too slowly,
// sits idle between requests, stalls its body or stops taking its response
// holds a connection, a descriptor and buffer space only for a bounded time.
//
// The base server's sweep calls checkClientTimeouts() once a second. The
// times it compares are the loop's cached time, stored where the events
// happen anyway (a request beginning, the head's first bytes, the body input
// resuming, a write finding the socket full), so the hot path makes no
// system call and arms no timer. An upgraded connection is exempt: its idle
// times are the application's business.
//
// Part of ServerKit/HttpServer.h, which includes it; not to be included on
// its own.
#ifndef _CORVANE_SERVER_KIT_HTTP_SERVER_TIMEOUTS_H_
#define _CORVANE_SERVER_KIT_HTTP_SERVER_TIMEOUTS_H_

namespace ServerKit {

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::checkClientTimeouts(double now) {
	// Ending a request runs the derived server's hooks, which may change the
	// client list: the due clients are collected first, under a reference.
	std::vector<std::pair<Client *, ClientTimeout> > due;
	Client *client;
	TAILQ_FOREACH (client, &this->activeClients, nextClient.activeOrDisconnectedClient) {
		ClientTimeout timeout = dueClientTimeout(client, now);
		if (timeout != NO_CLIENT_TIMEOUT) {
			this->refClient(client, __FILE__, __LINE__);
			due.push_back(std::make_pair(client, timeout));
		}
	}
	for (const std::pair<Client *, ClientTimeout> &entry: due) {
		Client *c = entry.first;
		if (c->getConnState() == Client::ACTIVE && dueClientTimeout(c, now) == entry.second) {
			handleClientTimeout(c, entry.second);
		}
		this->unrefClient(entry.first, __FILE__, __LINE__);
	}
}

template<typename DerivedServer, typename Client>
auto
HttpServer<DerivedServer, Client>::dueClientTimeout(Client *client, double now)
	-> ClientTimeout
{
	Request *req = client->currentRequest;
	if (req == NULL || req->upgraded()) {
		return NO_CLIENT_TIMEOUT;
	}
	const HttpServerConfigRealization &rlz = httpConfigRlz;
	if (client->output.waitingForWritable()
	 && expired(rlz.sendTimeout, client->output.writeBlockedSince, now))
	{
		return SEND_TIMEOUT;
	}

	switch (req->httpState) {
	case Request::PARSING_HEADERS:
		// No parser state yet: no byte of the head has arrived.
		if (req->parseContext.headerParser == NULL
		 || req->parseContext.headerParser->headSize == 0)
		{
			return expired(rlz.keepAliveTimeout, req->waitingForClientSince, now)
				? KEEPALIVE_TIMEOUT : NO_CLIENT_TIMEOUT;
		} else {
			return expired(rlz.headerTimeout, req->waitingForClientSince, now)
				? HEADER_TIMEOUT : NO_CLIENT_TIMEOUT;
		}
	case Request::PARSING_BODY:
	case Request::PARSING_CHUNKED_BODY:
		if (req->bodyFullyRead()) {
			return NO_CLIENT_TIMEOUT;
		}
		if (!client->input.acceptingInput() || !req->bodyChannel.acceptingInput()) {
			// The server holds the body back (its consumer is busy or not
			// ready): the wait for the client begins again afterwards.
			req->waitingForClientSince = NOT_WAITING_FOR_CLIENT;
			return NO_CLIENT_TIMEOUT;
		}
		if (req->waitingForClientSince == NOT_WAITING_FOR_CLIENT) {
			req->waitingForClientSince = now;
		}
		return expired(rlz.bodyTimeout,
				std::max(req->lastDataReceiveTime, req->waitingForClientSince), now)
			? BODY_TIMEOUT : NO_CLIENT_TIMEOUT;
	default:
		return NO_CLIENT_TIMEOUT;
	}
}

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::handleClientTimeout(Client *client, ClientTimeout timeout) {
	TRACE_POINT_WITH_DATA_FUNCTION(ParentClass::_getClientNameFromTracePoint, client);
	Request *req = client->currentRequest;
	clientTimeoutCounts[timeout]++;

	switch (timeout) {
	case HEADER_TIMEOUT:
		if (req->responseBegun) {
			SKC_DEBUG(client, "The request head did not arrive within "
				<< httpConfigRlz.headerTimeout << " seconds; closing the connection");
			this->disconnect(&client);
		} else {
			SKC_DEBUG(client, "The request head did not arrive within "
				<< httpConfigRlz.headerTimeout << " seconds; answering 408");
			// As a head that failed to parse: the answer ends a request
			// that never began.
			releaseHeaderParserState(req);
			req->httpState = Request::COMPLETE;
			req->wantKeepAlive = false;
			endWithErrorResponse(&client, &req, 408, "Request Timeout\n");
		}
		break;
	case KEEPALIVE_TIMEOUT:
		SKC_DEBUG(client, "No request within " << httpConfigRlz.keepAliveTimeout
			<< " seconds; closing the connection");
		this->disconnect(&client);
		break;
	case BODY_TIMEOUT:
		SKC_DEBUG(client, "The request body made no progress for "
			<< httpConfigRlz.bodyTimeout << " seconds; ending it as cut short");
		// The road of a connection that failed in mid-body: the consumer
		// sees an error, never a complete body.
		client->input.endWithError(ETIMEDOUT);
		break;
	case SEND_TIMEOUT:
		SKC_DEBUG(client, "Nothing could be written to the client for "
			<< httpConfigRlz.sendTimeout << " seconds; closing the connection");
		// Ends the request and gives the output's buffer file up.
		this->disconnect(&client);
		break;
	default:
		P_BUG("Unknown client time-out " << (int) timeout);
	}
}

template<typename DerivedServer, typename Client>
Json::Value
HttpServer<DerivedServer, Client>::inspectClientTimeoutsAsJson() const {
	Json::Value doc;
	doc["header"] = (Json::UInt64) clientTimeoutCounts[HEADER_TIMEOUT];
	doc["keepalive"] = (Json::UInt64) clientTimeoutCounts[KEEPALIVE_TIMEOUT];
	doc["body"] = (Json::UInt64) clientTimeoutCounts[BODY_TIMEOUT];
	doc["send"] = (Json::UInt64) clientTimeoutCounts[SEND_TIMEOUT];
	return doc;
}

} // namespace ServerKit

#endif
