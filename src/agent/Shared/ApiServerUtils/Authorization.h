// What an administrative API request may do, decided per request from the
// peer credentials of a Unix-socket caller, an application API key or an
// API account presented with HTTP Basic credentials.
//
// `authorize` is a template over the server, client and request types of an
// API server (see ApiServerUtils.h for what it requires of them) and runs on
// the server's event-loop thread; the account database is read there
// without a lock. An Authorization is a plain value.
#ifndef _CORVANE_AGENT_API_SERVER_UTILS_AUTHORIZATION_H_
#define _CORVANE_AGENT_API_SERVER_UTILS_AUTHORIZATION_H_

#include <cerrno>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <boost/cstdint.hpp>
#include <Exceptions.h>
#include <IOTools/Sockets.h>
#include <LoggingKit/Logging.h>
#include "Shared/ApiAccountDatabase.h"
#include "Shared/ApiKey.h"
#include "Shared/ApiServerUtils/ClientName.h"
#include "Shared/ApiServerUtils/Credentials.h"

namespace ApiServerUtils {

struct Authorization {
	// The caller's user id when its peer credentials were accepted, else -1.
	boost::int32_t uid;
	// The application key presented as the password of the user "api", or
	// the super key for a caller accepted through an API account.
	ApplicationPool2::ApiKey apiKey;
	// Read the application pool's state.
	bool mayReadPool;
	// Restart application groups, detach processes.
	bool mayModifyPool;
	// Backtraces, server, configuration and controller state.
	bool mayInspectState;
	// Shutdown, log reopening, configuration changes, garbage collection.
	bool mayAdminister;

	Authorization()
		: uid(-1),
		  mayReadPool(false),
		  mayModifyPool(false),
		  mayInspectState(false),
		  mayAdminister(false)
		{ }
};

// Step 2 of authorize: the peer credentials of a Unix-socket caller. A
// socket that is no Unix socket (EPROTONOSUPPORT) or a system without
// credential passing (ENOSYS) gives nothing, silently; other failures
// throw SystemException.
template<typename ApiServer, typename Client>
void
authorizeWithPeerCredentials(ApiServer *server, Client *client, Authorization &auth) {
	uid_t uid;
	gid_t gid;
	try {
		readPeerCredentials(client->input.getFd(), &uid, &gid);
	} catch (const SystemException &e) {
		if (e.code() == EPROTONOSUPPORT || e.code() == ENOSYS) {
			return;
		}
		throw;
	}
	if (server->authorizeByUid(uid)) {
		P_INFO("[Client " << apiServerClientName(server, client)
			<< "] Authenticated with UID: " << uid);
		auth.uid = uid;
		auth.mayReadPool = true;
		auth.mayModifyPool = true;
		if (uid == 0 || uid == geteuid()) {
			auth.mayInspectState = true;
			auth.mayAdminister = true;
		}
	} else {
		P_INFO("[Client " << apiServerClientName(server, client)
			<< "] Authentication failed for UID: " << (unsigned int) uid);
	}
}

// Step 3, for the user "api": the password is an application API key.
// Throws ArgumentException for a password that is no well-formed key.
template<typename ApiServer, typename Client>
void
authorizeWithApiKey(ApiServer *server, Client *client, const std::string &password,
	Authorization &auth)
{
	auth.apiKey = ApplicationPool2::ApiKey(password);
	if (auth.apiKey.isSuper()) {
		P_BUG("A key built from a password must never be the super key");
	}
	if (server->authorizeByApiKey(auth.apiKey)) {
		P_INFO("[Client " << apiServerClientName(server, client)
			<< "] Authenticated with API key: " << truncateApiKey(password));
		auth.mayReadPool = true;
		auth.mayModifyPool = true;
	}
}

// Step 3, for any other user name: an API account of the server. Rights
// already granted stay granted.
template<typename ApiServer, typename Client>
void
authorizeWithApiAccount(ApiServer *server, Client *client, const std::string &username,
	const std::string &password, Authorization &auth)
{
	const auto account = server->getApiAccountDatabase().lookup(username);
	if (account == NULL || !accountPasswordMatches(password, account->password)) {
		return;
	}
	P_INFO("[Client " << apiServerClientName(server, client)
		<< "] Authenticated with administrator account: " << username);
	auth.apiKey = ApplicationPool2::ApiKey::makeSuper();
	auth.mayReadPool = true;
	auth.mayInspectState = true;
	if (!account->readonly) {
		auth.mayModifyPool = true;
		auth.mayAdminister = true;
	}
}

// The rights of `req`: those of the caller's peer credentials plus those of
// its Basic credentials. Logs each acceptance at info level. Throws
// SystemException when the peer credentials cannot be read and
// ArgumentException for a malformed API key; the server's request handler
// answers those.
template<typename ApiServer, typename Client, typename Request>
Authorization
authorize(ApiServer *server, Client *client, Request *req) {
	Authorization auth;
	authorizeWithPeerCredentials(server, client, auth);

	std::string username, password;
	if (!parseBasicAuthHeader(req, username, password)) {
		return auth;
	}
	P_DEBUG("[Client " << apiServerClientName(server, client)
		<< "] HTTP basic authentication supplied: " << username);
	if (username == "api") {
		authorizeWithApiKey(server, client, password, auth);
	} else {
		authorizeWithApiAccount(server, client, username,
			password, auth);
	}
	return auth;
}

// One complete authorize (with its log lines) for one right.
template<typename ApiServer, typename Client, typename Request>
bool
authorizeStateInspectionOperation(ApiServer *server, Client *client, Request *req) {
	return authorize(server, client, req).mayInspectState;
}

template<typename ApiServer, typename Client, typename Request>
bool
authorizeAdminOperation(ApiServer *server, Client *client, Request *req) {
	return authorize(server, client, req).mayAdminister;
}

} // namespace ApiServerUtils

#endif
