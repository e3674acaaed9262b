// Core::Client: one connection of the web-server module to a request
// controller, carrying one request after another. Recycled through the
// controller's freelist; used only on its event-loop thread (reference
// counts aside).
#ifndef _CORVANE_CORE_CONTROLLER_CLIENT_H_
#define _CORVANE_CORE_CONTROLLER_CLIENT_H_

#include <ServerKit/HttpClient.h>
#include "Core/Controller/Request.h"

namespace Core {

class Client: public ServerKit::BaseHttpClient<Request> {
public:
	// Loop time of the accept, in seconds.
	double connectedAt;

	SERVER_KIT_CLIENT_FOOTER(Client);
	boost::uint32_t lingeringRequestCount;
	ServerKit::HttpRequestList<Request> lingeringRequests;

	explicit Client(void *server)
		: ServerKit::BaseHttpClient<Request>(server),
		  connectedAt(0),
		  lingeringRequestCount(0)
		{ }

	virtual ~Client() { }
};

} // namespace Core

#endif
