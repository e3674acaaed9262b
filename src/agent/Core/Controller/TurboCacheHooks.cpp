// Core::Controller: the points where the response relay offers the head
// and the body to the turbocache. This build has no turbocache, so they
// only pass the data on; the cache fills them in.
#include "Core/Controller/Controller.h"
#include "Core/Controller/BenchmarkMode.h"

namespace Core {

using namespace ServerKit;

void
Controller::prepareAppResponseCaching(Client *client, Request *req) {
	(void) client;
	(void) req;
}

void
Controller::writeResponseAndMarkForTurboCaching(Client *client, Request *req,
	const MemoryKit::mbuf &buffer)
{
	// In the benchmark mode "response_begin" the benchmark response stands
	// in for the application's whole response, its body included.
	if (mainConfig.benchmarkMode != BM_RESPONSE_BEGIN) {
		writeResponse(client, buffer);
	}
	markResponsePartForTurboCaching(client, req, buffer);
}

void
Controller::markResponsePartForTurboCaching(Client *client, Request *req,
	const MemoryKit::mbuf &buffer)
{
	(void) client;
	(void) req;
	(void) buffer;
}

void
Controller::markHeaderBuffersForTurboCaching(Client *client, Request *req,
	const struct iovec *buffers, unsigned int nbuffers)
{
	(void) client;
	(void) req;
	(void) buffers;
	(void) nbuffers;
}

void
Controller::storeAppResponseInTurboCache(Client *client, Request *req) {
	(void) client;
	(void) req;
}

} // namespace Core
