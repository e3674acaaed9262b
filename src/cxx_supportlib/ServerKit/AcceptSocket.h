// The accept step shared by the base server and the accept load balancer:
// accepting a connection as a non-blocking descriptor, sorting the ways
// accept(2) fails, and preparing a listen socket.
//
// Stateless apart from the caller's accept4 flag; each caller uses it on its
// own thread. Log lines carry the caller's prefix ("[Server] " or nothing)
// and name the caller's source position.
#ifndef _CORVANE_SERVER_KIT_ACCEPT_SOCKET_H_
#define _CORVANE_SERVER_KIT_ACCEPT_SOCKET_H_

#include <StaticString.h>

namespace ServerKit {

// Listen sockets per server, and per accept load balancer.
const unsigned int SERVER_KIT_MAX_SERVER_ENDPOINTS = 4;

// How long accepting pauses after the process ran out of resources.
const unsigned int ACCEPT_PAUSE_MSEC = 3000;

enum AcceptErrorKind {
	// No connection is waiting: the burst is over.
	ACCEPT_QUEUE_EMPTY,
	// This one connection failed (the peer reset it, a firewall refused
	// it, the network under it went away): skip it and accept the next.
	ACCEPT_CONNECTION_FAILED,
	// The process or the system ran out of descriptors or memory; retrying
	// at once would fail again, so accepting pauses.
	ACCEPT_RESOURCES_EXHAUSTED,
	// The listen socket itself is unusable; retrying at once would spin,
	// so this pauses too.
	ACCEPT_SOCKET_BROKEN
};

AcceptErrorKind classifyAcceptError(int errcode);

// Accepts one connection from `serverFd` as a non-blocking descriptor, or
// returns -1 with errno. Uses accept4 while `accept4Available`; when the
// kernel lacks it, clears the flag for good and falls back to accept plus
// setNonBlocking. With `logOpened`, a descriptor from accept4 is announced
// on the descriptor log (the fallback's guard always announces it).
int acceptNonBlockingSocket(int serverFd, bool &accept4Available, bool logOpened,
	const StaticString &logPrefix, const char *file, unsigned int line);

// Makes a listen socket non-blocking (a SystemException reaches the caller)
// and disables Nagle's algorithm on it; a socket without TCP options (Unix)
// is silently left alone, any other refusal is only a warning.
void prepareListenSocket(int fd, const StaticString &logPrefix,
	const char *file, unsigned int line);

} // namespace ServerKit

#endif
