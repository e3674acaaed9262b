// Watchdog::ApiServer::ApiServer: the watchdog's administrative HTTP API,
// a ServerKit HTTP server on the watchdog's API event loop. Routes (tried
// against the whole request path, query string included):
//   /status.txt, /ping.json, /info.json, /version.json, /shutdown.json,
//   /backtraces.txt, /reopen_logs.json  the shared operations (ApiServerUtils.h)
//   /config.json                        the logging configuration (GET, PUT)
//   /config/log_file.fd                 the log file's descriptor, for the core
// Anything else gets 404.
//
// Authorisation: a Unix-socket peer whose uid is 0 or the watchdog's own
// effective uid is an administrator; otherwise only the API accounts of
// "authorizations" give rights. Application API keys give none here. Log
// paths ("target", "file_descriptor_log_target") may be changed only by a
// peer authorised by its uid: the watchdog often runs as root, and an
// account holder must not make it append to an arbitrary file.
//
// Everything runs on the server's event-loop thread. Passing the log
// descriptor may block that thread for up to one second.
#ifndef _CORVANE_WATCHDOG_API_SERVER_H_
#define _CORVANE_WATCHDOG_API_SERVER_H_

#include <string>
#include <sys/types.h>
#include <json/json.h>
#include <FileDescriptor.h>
#include <ServerKit/HttpServer.h>
#include "Shared/ApiAccountDatabase.h"
#include "Shared/ApiKey.h"
#include "Shared/ApiServerUtils/ApiServerBase.h"
#include "Watchdog/ApiServerSchema.h"

namespace Watchdog {
namespace ApiServer {

// The largest PUT body that the server collects.
const unsigned int MAX_REQUEST_BODY_SIZE = 131072;

class Request: public ServerKit::BaseHttpRequest {
public:
	// The request body, collected in full; only for PUT /config.json.
	std::string body;
	// `body` parsed; null until then.
	Json::Value jsonBody;
	// The caller was authorised by its peer uid (root or the watchdog's
	// own user) and so may change the log paths.
	bool mayChangeLogPaths = false;

	ServerKit::HttpRequestLink<Request> nextRequest;
};

typedef ServerKit::HttpClient<Request> Client;

class ApiServer: public ApiServerUtils::ApiServerBase<ApiServer, Client> {
public:
	typedef ApiServerUtils::ApiServerBase<ApiServer, Client> ParentClass;

	// Set `exitEvent` before initialize(), which throws without one.
	// Throws as ApiAccountDatabase does when a password file cannot be read.
	ApiServer(ServerKit::Context *context, const Schema &schema,
		const Json::Value &initialConfig,
		const ConfigKit::Translator &translator = ConfigKit::DummyTranslator());
	~ApiServer() override;

	unsigned int getClientName(const Client *client, char *buf, size_t size)
		const override;
	StaticString getServerName() const override;

	// The authorisation hooks of the shared operations, besides
	// getApiAccountDatabase().
	bool authorizeByUid(uid_t uid) const;
	bool authorizeByApiKey(const ApplicationPool2::ApiKey &key) const;

protected:
	void onRequestBegin(Client *client, Request *req) override;
	ServerKit::Channel::Result onRequestBody(Client *client, Request *req,
		const MemoryKit::mbuf &buffer, int errcode) override;
	void deinitializeRequest(Client *client, Request *req) override;

private:
	void route(Client *client, Request *req);

	void processStatusTxt(Client *client, Request *req);

	// ApiServerConfigEndpoint.cpp
	void processConfig(Client *client, Request *req);
	void processConfigBody(Client *client, Request *req, const MemoryKit::mbuf &buffer,
		int errcode);
	void processConfigBodyEnd(Client *client, Request *req);
	void applyLoggingConfig(Client *client, Request *req);
	void replyConfigError(Client *client, Request *req, const std::string &message);

	// ApiServerLogFileEndpoint.cpp
	void processLogFileFd(Client *client, Request *req);
	bool fdPassingPasswordMatches(Request *req) const;
	void passLogFileFd(Client *client, Request *req);
};

} // namespace ApiServer
} // namespace Watchdog

#endif
