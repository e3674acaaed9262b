// Core::Client: one connection of the web-server module to a request
// controller, carrying one request after another. Recycled through the
// controller's freelist; used only on its event-loop thread (reference
// counts aside).
#ifndef _CORVANE_CORE_CONTROLLER_CLIENT_H_
#define _CORVANE_CORE_CONTROLLER_CLIENT_H_

#include <netinet/in.h>
#include <ServerKit/HttpClient.h>
#include "Core/Controller/Request.h"

namespace Core {

class Client: public ServerKit::BaseHttpClient<Request> {
public:
	// Loop time of the accept, in seconds.
	double connectedAt;

	// The peer of a TCP connection that the core accepted itself, for the
	// requests whose front names no client address: looked up at the first
	// such request of the connection (lookUpPeerAddress).
	enum PeerAddressState { PEER_ADDRESS_UNKNOWN, PEER_ADDRESS_NONE, PEER_ADDRESS_KNOWN };
	PeerAddressState peerAddressState;
	char peerAddress[INET6_ADDRSTRLEN];
	char peerPort[sizeof("65535")];

	SERVER_KIT_CLIENT_FOOTER(Client);
	boost::uint32_t lingeringRequestCount;
	ServerKit::HttpRequestList<Request> lingeringRequests;

	explicit Client(void *server)
		: ServerKit::BaseHttpClient<Request>(server),
		  connectedAt(0),
		  peerAddressState(PEER_ADDRESS_UNKNOWN),
		  lingeringRequestCount(0)
		{ }

	virtual ~Client() { }
};

} // namespace Core

#endif
