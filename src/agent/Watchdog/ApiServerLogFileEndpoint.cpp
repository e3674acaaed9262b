// /config/log_file.fd: hands the watchdog's log file descriptor to the core,
// which writes its own log lines to it after a log reinheritance.
#include "Watchdog/ApiServer.h"
#include <exception>
#include <llhttp.h>
#include <IOTools/MessageIO.h>
#include <IOTools/TimedIO.h>
#include <LoggingKit/Config.h>
#include <LoggingKit/Context.h>
#include <LoggingKit/Logging.h>
#include <ServerKit/HttpHeadSyntax.h>
#include "Shared/ApiServerUtils.h"

namespace Watchdog {
namespace ApiServer {

using namespace ApiServerUtils;

namespace {

// How long the negotiation may hold the API loop.
const unsigned long long FD_PASSING_TIMEOUT_USEC = 1000000;

} // namespace

void
ApiServer::processLogFileFd(Client *client, Request *req) {
	if (req->method != HTTP_GET) {
		apiServerRespondWith405(this, client, req);
		return;
	}
	if (!fdPassingPasswordMatches(req)) {
		apiServerRespondWith401(this, client, req);
		return;
	}

	ServerKit::HeaderTable headers(REPLY_HEADER_TABLE_SIZE);
	headers.insert(req->pool, "Cache-Control", CACHE_CONTROL_NO_CACHE);
	headers.insert(req->pool, "Content-Type", "text/plain");
	const Json::Value target = LoggingKit::context->getConfig()["target"];
	if (target.isObject() && target.isMember("path")) {
		headers.insert(req->pool, "Filename",
			cvn_pstrdup(req->pool, target["path"].asString()));
	}
	req->wantKeepAlive = false;
	writeSimpleResponse(client, 200, &headers, "");
	if (!req->ended()) {
		passLogFileFd(client, req);
	}
}

// Missing, empty or different: refused. The comparison takes the same time
// wherever the values differ.
bool
ApiServer::fdPassingPasswordMatches(Request *req) const {
	const LString *value = req->headers.lookup("fd-passing-password");
	const std::string password = config["fd_passing_password"].asString();
	return value != NULL && !password.empty()
		&& ServerKit::constantTimeEquals(value, password, req->pool);
}

void
ApiServer::passLogFileFd(Client *client, Request *req) {
	const int fd = client->input.getFd();
	unsigned long long timeout = FD_PASSING_TIMEOUT_USEC;
	setBlocking(fd);
	try {
		writeFileDescriptorWithNegotiation(fd,
			LoggingKit::context->getConfigRealization()->targetFd, &timeout);
	} catch (const std::exception &e) {
		P_WARN("[Client " << apiServerClientName(this, client)
			<< "] Cannot pass the log file descriptor: " << e.what());
	}
	setNonBlocking(fd);
	endRequest(&client, &req);
}

} // namespace ApiServer
} // namespace Watchdog
