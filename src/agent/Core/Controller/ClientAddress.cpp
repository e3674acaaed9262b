// Core::Controller: the client's address for the application when the
// front names none: the peer of a TCP connection that the core accepted
// itself (as in single-application mode), else nothing.
#include "Core/Controller/Controller.h"

#include <cstdio>
#include <IOTools/Sockets.h>

namespace Core {

void
Controller::lookUpPeerAddress(Client *client, StaticString &address, StaticString &port) {
	if (client->peerAddressState == Client::PEER_ADDRESS_UNKNOWN) {
		unsigned short number;
		if (readTcpPeerAddress(client->input.getFd(), client->peerAddress,
			sizeof(client->peerAddress), number))
		{
			snprintf(client->peerPort, sizeof(client->peerPort), "%u", (unsigned int) number);
			client->peerAddressState = Client::PEER_ADDRESS_KNOWN;
		} else {
			client->peerAddressState = Client::PEER_ADDRESS_NONE;
		}
	}
	if (client->peerAddressState == Client::PEER_ADDRESS_KNOWN) {
		address = client->peerAddress;
		port = client->peerPort;
	} else {
		address = StaticString();
		port = StaticString();
	}
}

} // namespace Core
