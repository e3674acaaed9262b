// The core's steps for its administrative API server, called from the
// core's start-up, main loop, shutdown and clean-up. Each does nothing when
// "api_server_addresses" is empty (no API server exists then). Main thread,
// except where a comment says otherwise.
#ifndef _CORVANE_CORE_LIFECYCLE_API_SERVER_LIFECYCLE_H_
#define _CORVANE_CORE_LIFECYCLE_API_SERVER_LIFECYCLE_H_

namespace Core {

namespace ApiServer {
class ApiServer;
}

// Start-up: the API loop, its server-kit context and the server, given the
// controllers, the pool and the exit event; one more share of the shutdown
// counter. Throws what their constructors and initialize() throw.
void createApiServer();
// Start-up: the server listens on every API socket.
void startApiServerListening();
// Main loop: starts the API loop thread ("API event loop").
void startApiServerLoop();
// Shutdown: posts shutdownApiServer to the API loop.
void postApiServerShutdown();
// On the API loop.
void shutdownApiServer();
// On the API loop, when the server's shutdown has finished.
void apiServerShutdownFinished(ApiServer::ApiServer *server);
// Clean-up: stops the API loop (joining its threads).
void stopApiServerLoop();

} // namespace Core

#endif
