// The server class: construction, names, authorisation hooks, routing,
// request bodies, request reuse and the configuration change.
#include "Core/ApiServer/ApiServer.h"
#include <Exceptions.h>
#include <StrIntTools/StrIntUtils.h>
#include "Shared/ApiServerUtils.h"

namespace Core {
namespace ApiServer {

using namespace ApiServerUtils;
using MemoryKit::mbuf;

// The pattern is compiled once here and matched against each routed path. For "/server/1-5.json"
// its group captures "1-5".
ApiServer::ApiServer(ServerKit::Context *context, const Schema &schema,
	const Json::Value &initialConfig, const ConfigKit::Translator &translator)
	: ParentClass(context, schema, initialConfig, translator),
	  serverConnectionPath("^/server/(.+)\\.json$", boost::regex::perl)
	{ }

ApiServer::~ApiServer() { }

void
ApiServer::initialize() {
	// The authorisation hooks dereference appPool without a check, so it has to be set before this
	// call.
	if (appPool == nullptr) {
		throw RuntimeException("appPool must be non-NULL");
	}
	// Then the exit event's check.
	ParentClass::initialize();
}

// Writes at most size - 1 characters and a terminating NUL, and returns the length without the
// NUL. Client 12 is "Adm.12"; with a size of 5 the buffer gets "Adm." and the result is 4. A size
// of 0 leaves the buffer untouched.
unsigned int
ApiServer::getClientName(const Client *client, char *buf, size_t size) const {
	if (size == 0) {
		return 0;
	}
	const std::string name = "Adm." + toString(client->number);
	const size_t length = std::min(name.size(), size - 1);
	memcpy(buf, name.data(), length);
	buf[length] = '\0';
	return length;
}

StaticString
ApiServer::getServerName() const {
	return "ApiServer";
}

bool
ApiServer::authorizeByUid(uid_t uid) const {
	return appPool->authorizeByUid(uid);
}

bool
ApiServer::authorizeByApiKey(const ApplicationPool2::ApiKey &key) const {
	return appPool->authorizeByApiKey(key);
}

// Does all the work that can fail, so that the commit only has to swap. The accounts are built
// from the new configuration, and only once the parent class has accepted it.
bool
ApiServer::prepareConfigChange(const Json::Value &updates,
	std::vector<ConfigKit::Error> &errors, Core::ApiServer::ConfigChangeRequest &req)
{
	if (ParentClass::prepareConfigChange(updates, errors, req)) {
		// Building the accounts reads their password files. One that cannot
		// be read rejects the change like any invalid value; it must not
		// escape onto the API loop, which would end the core.
		try {
			req.apiAccountDatabase.reset(new ApiAccountUtils::ApiAccountDatabase(
				(*req.newConfig)["authorizations"]));
		} catch (const SystemException &e) {
			errors.push_back(ConfigKit::Error("'{{authorizations}}' names a password file"
				" that cannot be read: " + std::string(e.what())));
		}
	}
	return errors.empty();
}

// Call only after prepareConfigChange succeeded with the same request: otherwise the account
// database pointer dereferenced here may be unset. The swap leaves the previous accounts in the
// request.
void
ApiServer::commitConfigChange(Core::ApiServer::ConfigChangeRequest &req) {
	ParentClass::commitConfigChange(req);
	apiAccountDatabase.swap(*req.apiAccountDatabase);
}

// Takes the digits before the first hyphen: "2-17" gives 2, while "17" and "Adm.3" give -1 for
// want of that form.
int
ApiServer::extractThreadNumberFromClientName(const std::string &clientName) {
	static const boost::regex pattern("^([0-9]+)-.*", boost::regex::perl);
	boost::smatch match;
	if (!boost::regex_match(clientName, match, pattern)) {
		return -1;
	}
	const std::string digits = match.str(1);
	// Longer than any thread count: no controller of that number.
	if (digits.size() > 9) {
		return -1;
	}
	// At most nine digits are left, so the largest value, 999999999, fits an int.
	return (int) stringToUint(digits);
}

void
ApiServer::onRequestBegin(Client *client, Request *req) {
	ParentClass::onRequestBegin(client, req);
	apiServerBeginRequest(this, client, req, [&]() {
		route(client, req, req->getPathWithoutQueryString());
	});
}

// The first match wins, so the endpoints shared with other servers are tried only after most of
// this server's own, and the 404 comes last. Paths arrive without their query string.
void
ApiServer::route(Client *client, Request *req, const StaticString &path) {
	if (boost::regex_match(path.data(), path.data() + path.size(),
		serverConnectionPath))
	{
		processServerConnectionOperation(client, req);
	} else if (path == "/server.json") {
		processServerStatus(client, req);
	} else if (path == "/config.json") {
		processConfig(client, req);
	} else if (path == "/pool.xml") {
		processPoolStatusXml(client, req);
	} else if (path == "/pool.json") {
		processPoolStatusJson(client, req);
	} else if (path == "/pool.txt") {
		processPoolStatusTxt(client, req);
	} else if (path == "/pool/restart_app_group.json") {
		processPoolRestartAppGroup(client, req);
	} else if (path == "/pool/detach_process.json") {
		processPoolDetachProcess(client, req);
	} else if (apiServerRouteCommonEndpoint(this, client, req, path)) {
		// Served.
	} else if (path == "/gc.json") {
		processGc(client, req);
	} else if (path == "/reinherit_logs.json") {
		// A setting that is not a string, such as an unset one, is passed on as an empty string.
		apiServerProcessReinheritLogs(this, client, req,
			config["instance_dir"].isString() ? config["instance_dir"].asString() : "",
			config["watchdog_fd_passing_password"].isString()
				? config["watchdog_fd_passing_password"].asString() : "");
	} else {
		apiServerRespondWith404(this, client, req);
	}
}

// A Content-Length body is judged by its declared size before any of it arrives, a chunked one by
// what has been collected so far. A body of exactly the limit passes.
bool
ApiServer::requestBodyExceedsLimit(Request *req, unsigned int limit) const {
	if (req->bodyType == Request::CONTENT_LENGTH) {
		return req->aux.bodyInfo.contentLength > limit;
	}
	return req->bodyType == Request::CHUNKED && req->body.size() > limit;
}

// On false the request has already been answered, so the caller must stop. A chunked body passes
// here while nothing of it has been collected; onRequestBody checks it again as it grows.
bool
ApiServer::acceptRequestBody(Client *client, Request *req) {
	if (!req->hasBody()) {
		endAsBadRequest(&client, &req, "Body required");
		return false;
	} else if (requestBodyExceedsLimit(req, MAX_REQUEST_BODY_SIZE)) {
		// The body is never read: the connection cannot be reused.
		req->wantKeepAlive = false;
		apiServerRespondWith413(this, client, req);
		return false;
	}
	return true;
}

void
ApiServer::replyJsonNoCache(Client *client, Request *req, int status,
	const StaticString &body)
{
	apiServerReplyNoCache(this, client, req, status, body, JSON_CONTENT_TYPE);
}

// Called with data, with an error code, or with an empty buffer and no error, which marks the end
// of the body. Whichever it is, the whole buffer is reported as consumed, so input keeps draining
// after an early answer.
ServerKit::Channel::Result
ApiServer::onRequestBody(Client *client, Request *req, const mbuf &buffer, int errcode) {
	apiServerRunHandler(this, client, req, [&]() {
		if (req->ended()) {
			// Answered already (413, 401 ...): the rest is read and dropped.
		} else if (errcode != 0) {
			disconnect(&client);
		} else if (!buffer.empty()) {
			req->body.append(buffer.start, buffer.size());
			// Checked after the append, so the stored body can pass the limit by up to one buffer
			// before it is refused.
			if (requestBodyExceedsLimit(req, MAX_REQUEST_BODY_SIZE)) {
				req->wantKeepAlive = false;
				apiServerRespondWith413(this, client, req);
			}
		} else {
			onRequestBodyEnd(client, req);
		}
	});
	return ServerKit::Channel::Result(buffer.size(), false);
}

// Parses the body once for the three endpoints that take one, then picks the handler by path
// again. An empty or malformed body gets a 422 and reaches no handler.
void
ApiServer::onRequestBodyEnd(Client *client, Request *req) {
	const StaticString path = req->getPathWithoutQueryString();
	// Only these endpoints wait for their body; any other request still
	// open here (reinheritance under way) ignores it.
	const bool restart = path == "/pool/restart_app_group.json";
	const bool detach = path == "/pool/detach_process.json";
	const bool config = path == "/config.json";
	if (!restart && !detach && !config) {
		return;
	}
	Json::Reader reader(Json::Features::all());
	if (!reader.parse(req->body, req->jsonBody)) {
		apiServerRespondWith422(this, client, req,
			cvn_pstrdup(req->pool, reader.getFormattedErrorMessages()));
	} else if (config) {
		processConfigBody(client, req);
	} else if (restart) {
		processPoolRestartAppGroupBody(client, req);
	} else {
		processPoolDetachProcessBody(client, req);
	}
}

// Request objects are reused, so the count of gathered controller states has to start from zero
// each time.
void
ApiServer::reinitializeRequest(Client *client, Request *req) {
	ParentClass::reinitializeRequest(client, req);
	req->controllerStatesGathered = 0;
}

void
ApiServer::deinitializeRequest(Client *client, Request *req) {
	// Swapping with a temporary frees the body's memory; clear() could keep a large buffer
	// attached to the idle request object.
	std::string().swap(req->body);
	if (!req->jsonBody.isNull()) {
		req->jsonBody = Json::Value();
	}
	// Reset so that the next request to use this object cannot inherit the previous one's
	// authorisation.
	req->authorization = Authorization();
	req->controllerStates.clear();
	ParentClass::deinitializeRequest(client, req);
}

} // namespace ApiServer
} // namespace Core
