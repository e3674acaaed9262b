// ApiServerUtils::ApiServerBase: what the administrative API servers of the
// watchdog and the core are built from, between ServerKit::HttpServer and
// the server class itself: the exit event that the shutdown endpoint
// notifies, and the API accounts read from the configuration's
// "authorizations" at construction. `Derived` is the server class (the
// ServerKit CRTP argument), `Client` its client class.
//
// Set `exitEvent` before initialize(); everything else runs on the
// server's event-loop thread.
#ifndef _CORVANE_AGENT_API_SERVER_UTILS_API_SERVER_BASE_H_
#define _CORVANE_AGENT_API_SERVER_UTILS_API_SERVER_BASE_H_

#include <json/json.h>
#include <ConfigKit/DummyTranslator.h>
#include <Exceptions.h>
#include <FileDescriptor.h>
#include <ServerKit/HttpServer.h>
#include "Shared/ApiAccountDatabase.h"

namespace ApiServerUtils {

template<typename Derived, typename Client>
class ApiServerBase: public ServerKit::HttpServer<Derived, Client> {
public:
	typedef ServerKit::HttpServer<Derived, Client> HttpServerClass;

	// Notified by POST /shutdown.json; not owned.
	EventFd *exitEvent;

	// Throws as the HTTP server does for a bad configuration, and as
	// ApiAccountDatabase does when a password file cannot be read.
	ApiServerBase(ServerKit::Context *context, const ServerKit::HttpServerSchema &schema,
		const Json::Value &initialConfig, const ConfigKit::Translator &translator)
		: HttpServerClass(context, schema, initialConfig, translator),
		  exitEvent(NULL),
		  apiAccountDatabase(this->config["authorizations"])
		{ }

	// Throws RuntimeException "exitEvent must be non-NULL" without one.
	void initialize() override {
		if (exitEvent == NULL) {
			throw RuntimeException("exitEvent must be non-NULL");
		}
		HttpServerClass::initialize();
	}

	// The authorisation hook of the shared operations.
	const ApiAccountUtils::ApiAccountDatabase &getApiAccountDatabase() const {
		return apiAccountDatabase;
	}

protected:
	// Replaced as a whole by a live configuration change, on the loop thread.
	ApiAccountUtils::ApiAccountDatabase apiAccountDatabase;
};

} // namespace ApiServerUtils

#endif
