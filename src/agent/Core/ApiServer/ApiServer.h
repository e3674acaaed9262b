// Core::ApiServer::ApiServer: the core's administrative HTTP API, a
// ServerKit HTTP server on the core's API event loop. Routes (the path
// without its query string, compared exactly):
//   /server.json               every controller's state, gathered on its loop
//   /config.json               GET the configuration, PUT a live change
//   /server/<thread>-<n>.json  DELETE: disconnect a controller client
//   /pool.xml, /pool.json, /pool.txt           the pool's state reports
//   /pool/restart_app_group.json, /pool/detach_process.json   POST, JSON body
//   /gc.json                   PUT: free the controllers' spare memory
//   /backtraces.txt, /ping.json, /info.json, /version.json, /shutdown.json,
//   /reinherit_logs.json, /reopen_logs.json   the shared operations
// Anything else gets 404.
//
// Rights come from ApiServerUtils::authorize with this server's accounts and
// the pool's uid and key checks. Secrets in the pool reports are shown only
// to a caller with administrator rights.
//
// Everything runs on the API loop thread, except the work posted to a
// controller's own loop (disconnecting a client, freeing memory, reporting
// its state) and the callbacks of a live configuration change, which only
// post back to the API loop. Requests answered later are held by a request
// reference meanwhile, and never written to once they have ended.
#ifndef _CORVANE_CORE_API_SERVER_API_SERVER_H_
#define _CORVANE_CORE_API_SERVER_API_SERVER_H_

#include <string>
#include <vector>
#include <sys/types.h>
#include <boost/function.hpp>
#include <boost/regex.hpp>
#include <json/json.h>
#include <FileDescriptor.h>
#include <ServerKit/HttpServer.h>
#include "Core/ApiServer/ApiServerSchema.h"
#include "Core/ApplicationPool/Pool.h"
#include "Core/Controller/Controller.h"
#include "Shared/ApiAccountDatabase.h"
#include "Shared/ApiKey.h"
#include "Shared/ApiServerUtils/ApiServerBase.h"
#include "Shared/ApiServerUtils/Authorization.h"

namespace Core {

// A live configuration change (Core/Lifecycle/ConfigChange.h).
struct ConfigChangeRequest;

namespace ApiServer {

// What /config.json needs of the core it serves: the inspection of its
// configuration and the steps of a live change. The owner sets them to the
// core's own functions (Core/Lifecycle/ConfigChange.h) before the server
// takes requests; through them the server reaches the core's configuration
// without depending on the core's life cycle.
// Left unset (a server made by a test), /config.json answers 404.
struct CoreConfigAccess {
	typedef boost::function<void (const std::vector<ConfigKit::Error> &errors,
		Core::ConfigChangeRequest *change)> PrepareCallback;
	typedef boost::function<void (Core::ConfigChangeRequest *change)> CommitCallback;

	Json::Value (*inspect)() = nullptr;
	Core::ConfigChangeRequest *(*create)() = nullptr;
	void (*prepare)(const Json::Value &updates, Core::ConfigChangeRequest *change,
		const PrepareCallback &callback) = nullptr;
	void (*commit)(Core::ConfigChangeRequest *change, const CommitCallback &callback) = nullptr;
	void (*free)(Core::ConfigChangeRequest *change) = nullptr;
};

// The largest request body the server collects, and the largest announced.
const unsigned int MAX_REQUEST_BODY_SIZE = 131072;

class Request: public ServerKit::BaseHttpRequest {
public:
	// The request body received so far.
	std::string body;
	// `body` parsed; null until then.
	Json::Value jsonBody;
	// Saved at request begin for the endpoints whose work waits for the body.
	ApiServerUtils::Authorization authorization;
	// The controller state report's progress (not served yet).
	boost::uint32_t controllerStatesGathered = 0;
	std::vector<Json::Value> controllerStates;

	ServerKit::HttpRequestLink<Request> nextRequest;
};

typedef ServerKit::HttpClient<Request> Client;

struct ConfigChangeRequest: public ServerKit::HttpServerConfigChangeRequest {
	std::unique_ptr<ApiAccountUtils::ApiAccountDatabase> apiAccountDatabase;
};

class ApiServer: public ApiServerUtils::ApiServerBase<ApiServer, Client> {
public:
	typedef ApiServerUtils::ApiServerBase<ApiServer, Client> ParentClass;

	// Filled by the owner before initialize(), with `exitEvent`; not owned.
	std::vector<Controller *> controllers;
	ApplicationPool2::PoolPtr appPool;
	CoreConfigAccess configAccess;

	// Throws as the HTTP server does for a bad configuration, and as
	// ApiAccountDatabase does when a password file cannot be read.
	ApiServer(ServerKit::Context *context, const Schema &schema,
		const Json::Value &initialConfig,
		const ConfigKit::Translator &translator = ConfigKit::DummyTranslator());
	~ApiServer() override;

	// RuntimeException "appPool must be non-NULL", then "exitEvent must be
	// non-NULL", when the owner left them unset.
	void initialize() override;

	// "Adm." and the client number.
	unsigned int getClientName(const Client *client, char *buf, size_t size)
		const override;
	StaticString getServerName() const override;

	// The authorisation hooks of the shared operations, besides
	// getApiAccountDatabase().
	bool authorizeByUid(uid_t uid) const;
	bool authorizeByApiKey(const ApplicationPool2::ApiKey &key) const;

	// This server's part of a live configuration change; on the API loop.
	bool prepareConfigChange(const Json::Value &updates,
		std::vector<ConfigKit::Error> &errors, Core::ApiServer::ConfigChangeRequest &req);
	void commitConfigChange(Core::ApiServer::ConfigChangeRequest &req);

	// The thread number of a controller client name "<n>-...", else -1.
	static int extractThreadNumberFromClientName(const std::string &clientName);

protected:
	void onRequestBegin(Client *client, Request *req) override;
	ServerKit::Channel::Result onRequestBody(Client *client, Request *req,
		const MemoryKit::mbuf &buffer, int errcode) override;
	void reinitializeRequest(Client *client, Request *req) override;
	void deinitializeRequest(Client *client, Request *req) override;

private:
	boost::regex serverConnectionPath;

	void route(Client *client, Request *req, const StaticString &path);
	bool requestBodyExceedsLimit(Request *req, unsigned int limit) const;
	// For an endpoint that waits for its body: 400 "Body required" without
	// one, 413 past the limit (false then), else true and the body follows.
	bool acceptRequestBody(Client *client, Request *req);
	void onRequestBodyEnd(Client *client, Request *req);
	// The head step shared by restart and detach: rights, method, body.
	void beginPoolModification(Client *client, Request *req);
	void replyJsonNoCache(Client *client, Request *req, int status, const StaticString &body);

	// PoolEndpoints.cpp
	void processPoolStatusXml(Client *client, Request *req);
	void processPoolStatusJson(Client *client, Request *req);
	void processPoolStatusTxt(Client *client, Request *req);
	// The caller's rights for a pool report; answers 401 and returns false
	// without mayReadPool.
	bool authorizePoolReport(Client *client, Request *req,
		ApiServerUtils::Authorization &auth);
	void processPoolRestartAppGroup(Client *client, Request *req);
	void processPoolRestartAppGroupBody(Client *client, Request *req);
	void processPoolDetachProcess(Client *client, Request *req);
	void processPoolDetachProcessBody(Client *client, Request *req);

	// ControllerEndpoints.cpp
	void processServerConnectionOperation(Client *client, Request *req);
	void processGc(Client *client, Request *req);

	// ServerStateEndpoint.cpp
	void processServerStatus(Client *client, Request *req);
	// On controller `index`'s loop.
	void gatherControllerState(Client *client, Request *req, Controller *controller,
		unsigned int index);
	void controllerStateGathered(Client *client, Request *req, unsigned int index,
		const Json::Value &state);

	// ConfigEndpoint.cpp
	void processConfig(Client *client, Request *req);
	void processConfigBody(Client *client, Request *req);
	// On the change's callback thread: they only post to the API loop.
	void processConfigBody_prepareDone(Client *client, Request *req,
		const std::vector<ConfigKit::Error> &errors, Core::ConfigChangeRequest *change);
	void processConfigBody_commitDone(Client *client, Request *req,
		Core::ConfigChangeRequest *change);
	void processConfigBody_prepareDoneInEventLoop(Client *client, Request *req,
		const std::vector<ConfigKit::Error> &errors, Core::ConfigChangeRequest *change);
	void processConfigBody_commitDoneInEventLoop(Client *client, Request *req,
		Core::ConfigChangeRequest *change);
};

} // namespace ApiServer
} // namespace Core

#endif
