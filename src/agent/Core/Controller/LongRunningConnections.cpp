// Disconnecting the upgraded connections (WebSockets and the like) of an
// application process that is going away.
#include "Core/Controller/Controller.h"

#include <vector>
#include <LoggingKit/Logging.h>
#include "Core/Controller/LStringView.h"

namespace Core {

// The state comparison relies on the order of the enum's values. The session is checked for null
// before its process is compared, since a request may not hold one.
static bool
runsLongOnProcess(const Request *req, const std::string &gupid) {
	return req->httpState > Request::PARSED_HEADERS
		&& req->upgraded()
		&& req->poolOptions.abortWebsocketsOnProcessShutdown
		&& req->session != nullptr
		&& req->session->getGupid() == gupid;
}

void
Controller::disconnectLongRunningConnections(const std::string &gupid) {
	// Clients are collected first and disconnected afterwards, because disconnecting can change
	// the list being walked.
	std::vector<Client *> selected;
	Client *client;
	TAILQ_FOREACH (client, &activeClients, nextClient.activeOrDisconnectedClient) {
		if (client->getConnState() != Client::ACTIVE) {
			P_BUG("Expected " << "client->getConnState()" << " to be "
				<< Client::getConnStateString(Client::ACTIVE) << ", got "
				<< client->getConnStateString());
		}
		Request *req = client->currentRequest;
		if (req == nullptr || !runsLongOnProcess(req, gupid)) {
			continue;
		}
		if (LoggingKit::getLevel() >= LoggingKit::INFO) {
			// `lstrView` needs a string of one part, hence the contiguous copies in the request's
			// pool.
			std::string host = req->hostHeader != nullptr
				? lstrView(cvn_lstr_make_contiguous(req->hostHeader, req->pool)).toString()
				: std::string();
			const LString *path = cvn_lstr_make_contiguous(&req->path, req->pool);
			char name[32];
			getClientName(client, name, sizeof(name));
			P_INFO("[" << getServerName() << "] Disconnecting client " << name << ": "
				<< host << lstrView(path));
		}
		// Keeps the client alive until its turn in the second loop; each reference is dropped
		// there.
		refClient(client, __FILE__, __LINE__);
		selected.push_back(client);
	}
	for (Client *c: selected) {
		// `disconnect` takes the pointer's address and may change it, so `c` is kept for the
		// unref.
		Client *toDisconnect = c;
		disconnect(&toDisconnect);
		unrefClient(c, __FILE__, __LINE__);
	}
}

} // namespace Core
