// Core::Controller: a waiting request's session-protocol header, prepared on
// its controller's thread and sent by the thread that hands it a session
// (see PreparedAppHeader.h for who owns it when).
#include "Core/Controller/Controller.h"

#include <sys/socket.h>
#include <cerrno>
#include <cstring>
#include <Exceptions.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/StrIntUtils.h>
#include "Core/Controller/BenchmarkMode.h"
#include "Core/Controller/HeadDumpRedaction.h"

namespace Core {

using namespace std;
using namespace ServerKit;
using ApplicationPool2::ApiKey;
using ApplicationPool2::SessionPtr;

void
Controller::prepareHeaderForHandOver(Request *req) {
	// Served during the checkout already, or nothing to send ahead: a body
	// and an upgraded connection are streamed by the controller itself. A
	// request sent again needs a new connection, which the hand-over
	// cannot make.
	if (req->ended() || req->state != Request::CHECKING_OUT_SESSION
	 || req->session != NULL || req->bodyType != Request::NO_BODY
	 || req->resentOnNewConnection
	 || req->poolOptions.noop || mainConfig.benchmarkMode != BM_NONE)
	{
		return;
	}
	PreparedAppHeader &prepared = req->preparedHeader;
	try {
		SessionProtocolWorkingState state;
		unsigned int size = determineMaxHeaderSizeForSessionProtocol(req, state);
		prepared.data.resize(size);
		// A normal key's length; another key (the empty or the super
		// key) makes the hand-over leave the header to the controller.
		static const char blank[ApiKey::SIZE] = { };
		if (!constructHeaderForSessionProtocol(req, &prepared.data[0], size, state,
			StaticString(blank, sizeof(blank)), &prepared.passwordOffset))
		{
			P_BUG("Expected the prepared session header to fit");
		}
		prepared.data.resize(size);
		prepared.environmentSize = state.decodedEnvironmentSize;
	} catch (const RuntimeException &) {
		// The controller builds it again once it has the session, and
		// reports the fault then.
		return;
	}
	prepared.publish();
}

void
Controller::sendPreparedHeaderOnHandOver(Request *req, const SessionPtr &session) {
	PreparedAppHeader &prepared = req->preparedHeader;
	StaticString password = session->getApiKey().toStaticString();
	if (password.size() != ApiKey::SIZE || session->getProtocol() != "session"
	 || !prepared.claim())
	{
		return;
	}
	if (!session->initiateWithIdleConnection()) {
		// The controller connects, and sends the header itself.
		prepared.giveBack();
		return;
	}
	prepared.initiated = true;
	memcpy(&prepared.data[prepared.passwordOffset], password.data(), ApiKey::SIZE);
	ssize_t ret;
	do {
		ret = ::send(session->fd(), prepared.data.data(), prepared.data.size(),
			MSG_NOSIGNAL | MSG_DONTWAIT);
	} while (ret == -1 && errno == EINTR);
	// A failure sends nothing: the controller queues the whole header and
	// its own write meets the same error.
	prepared.sent = ret > 0 ? (unsigned int) ret : 0;
}

bool
Controller::claimPreparedHeader(Request *req) {
	PreparedAppHeader &prepared = req->preparedHeader;
	StaticString password = req->session->getApiKey().toStaticString();
	if (password.size() != ApiKey::SIZE || !prepared.claim()) {
		return false;
	}
	memcpy(&prepared.data[prepared.passwordOffset], password.data(), ApiKey::SIZE);
	return true;
}

void
Controller::finishSendingPreparedHeader(Client *client, Request *req) {
	PreparedAppHeader &prepared = req->preparedHeader;
	if (prepared.initiated) {
		SKC_DEBUG2(client, "The thread that handed over the session sent " << prepared.sent
			<< " of " << prepared.data.size() << " header bytes");
	}
	SKC_DEBUG3(client, "Header data: \"" << cEscapeString(redactSessionHeaderForLog(
		prepared.data, prepared.environmentSize)) << "\"");
	if (prepared.sent < prepared.data.size()) {
		unsigned int size = prepared.data.size() - prepared.sent;
		MemoryKit::mbuf buffer = headerBufferForApp(req, size);
		memcpy(buffer.start, prepared.data.data() + prepared.sent, size);
		req->appSink.feedWithoutRefGuard(MemoryKit::mbuf(buffer, 0, size));
	}
	memset(&prepared.data[prepared.passwordOffset], 0, ApiKey::SIZE);
}

} // namespace Core
