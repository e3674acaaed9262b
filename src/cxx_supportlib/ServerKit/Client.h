// The base of every client object of a server kit server: one accepted
// connection, its input and output channels, its reference count, and the
// connection state packed into the low bits of the owning server's address.
//
// Objects are owned by their server (ServerKit/Server.h), which checks them
// out of its freelist, links them on its client lists and recycles them. All
// fields but `refcount` are used on the server's event-loop thread only;
// `refcount` is changed from any thread through the server (see
// ServerKit/ClientRef.h).
#ifndef _CORVANE_SERVER_KIT_CLIENT_H_
#define _CORVANE_SERVER_KIT_CLIENT_H_

#include <sys/queue.h>
#include <atomic>
#include <cstdint>
#include <ServerKit/Hooks.h>
#include <ServerKit/FdSourceChannel.h>
#include <ServerKit/FileBufferedFdSinkChannel.h>

namespace ServerKit {

// Links and list heads for <sys/queue.h>'s STAILQ_ and TAILQ_ operations,
// declared as templates because its own declaration macros cannot name
// template types.
template<typename T>
struct FreeClientLink {
	T *stqe_next;
};

template<typename T>
struct ClientListLink {
	T *tqe_next;
	T **tqe_prev;  // the previous element's tqe_next, or the head's tqh_first
};

template<typename T>
struct FreeClientListHead {
	T *stqh_first;
	T **stqh_last;
};

template<typename T>
struct ClientListHead {
	T *tqh_first;
	T **tqh_last;
};

class BaseClient {
public:
	enum ConnState {
		IN_FREELIST,
		ACTIVE,
		DISCONNECTED
	};

	// The server's address | ConnState. Servers are at least 4-byte aligned.
	std::uintptr_t server;
	std::atomic<int> refcount;
	// impl = the server, userData = this client; both channels point here.
	Hooks hooks;
	FdSourceChannel input;
	FileBufferedFdSinkChannel output;

	// `server` is the address of the owning BaseServer. The channels are
	// unusable until the server binds them to a connection.
	explicit BaseClient(void *_server)
		: server((std::uintptr_t) _server),
		  refcount(2)
	{
		setConnState(DISCONNECTED);
	}

	// Members go in reverse order: output first, then input.
	virtual ~BaseClient() { }

	BaseClient(const BaseClient &) = delete;
	BaseClient &operator=(const BaseClient &) = delete;

	ConnState getConnState() const {
		return (ConnState) (server & 3);
	}

	void setConnState(ConnState state) {
		server = (server & ~(std::uintptr_t) 3) | (std::uintptr_t) state;
	}

	void *getServerBaseClassPointer() const {
		return (void *) (server & ~(std::uintptr_t) 3);
	}

	// "IN_FREELIST", "ACTIVE", "DISCONNECTED", or "UNKNOWN" for 3.
	static const char *getConnStateString(unsigned int state) {
		switch (state) {
		case IN_FREELIST:
			return "IN_FREELIST";
		case ACTIVE:
			return "ACTIVE";
		case DISCONNECTED:
			return "DISCONNECTED";
		default:
			return "UNKNOWN";
		}
	}

	const char *getConnStateString() const {
		return getConnStateString(getConnState());
	}
};

} // namespace ServerKit

// The members every concrete client class declares after its own fields:
// the one link that chains it on the server's freelist (singly) or on its
// active or disconnected list (doubly), and its client number.
#define SERVER_KIT_CLIENT_FOOTER(ClientType) \
	union { \
		::ServerKit::FreeClientLink<ClientType> freeClient; \
		::ServerKit::ClientListLink<ClientType> activeOrDisconnectedClient; \
	} nextClient; \
	unsigned int number

#endif
