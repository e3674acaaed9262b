// A small server on the base server for the server kit tests: it echoes
// what its clients send, records the hooks it sees, and lets a test script
// the outcome of accept calls.
//
// Used on the loop thread of the ChannelTest fixture only.
#ifndef _CORVANE_TEST_SERVER_KIT_ECHO_SERVER_H_
#define _CORVANE_TEST_SERVER_KIT_ECHO_SERVER_H_

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <vector>
#include <ServerKit/Server.h>

namespace ServerKitTest {

class EchoClient: public ServerKit::BaseClient {
public:
	// Destructions of client objects, and those that happened on a thread
	// other than the server's loop thread.
	static std::atomic<unsigned int> destroyed;
	static std::atomic<unsigned int> destroyedOffLoop;

	std::string received;

	explicit EchoClient(void *server)
		: ServerKit::BaseClient(server)
		{ }

	~EchoClient();

	SERVER_KIT_CLIENT_FOOTER(EchoClient);
};

class EchoSchema: public ServerKit::BaseServerSchema {
public:
	EchoSchema()
		: ServerKit::BaseServerSchema(true)
	{
		finalize();
	}
};

class EchoServer: public ServerKit::BaseServer<EchoServer, EchoClient> {
public:
	typedef ServerKit::BaseServer<EchoServer, EchoClient> ParentClass;

	// Outcomes of the next accept calls: 0 = a real accept, anything else
	// fails the call with that errno. Real accepts once it runs dry.
	std::deque<int> scriptedAccepts;
	std::vector<unsigned int> acceptedBatches;
	unsigned int objectsCreated = 0;
	unsigned int shutdownFinishedCalls = 0;
	// Clients that answer true to shouldDisconnectClientOnShutdown: those
	// that have not sent anything yet (idle), unless `keepIdleOnShutdown`.
	bool keepIdleOnShutdown = false;
	// Answer input with a deferred acknowledgement (and never give it).
	bool deferInput = false;
	std::function<void(EchoClient *)> onAccepted;
	std::vector<std::string> events;

	EchoServer(ServerKit::Context *context, const Json::Value &config = Json::Value())
		: ParentClass(context, schema(), config)
	{
		shutdownFinishedCallback = onShutdownFinished;
	}

	static const EchoSchema &schema() {
		static EchoSchema instance;
		return instance;
	}

	int acceptNonBlockingSocket(int serverFd) {
		if (!scriptedAccepts.empty()) {
			int e = scriptedAccepts.front();
			scriptedAccepts.pop_front();
			if (e != 0) {
				errno = e;
				return -1;
			}
		}
		return ParentClass::acceptNonBlockingSocket(serverFd);
	}

	void onClientObjectCreated(EchoClient *client) override {
		ParentClass::onClientObjectCreated(client);
		objectsCreated++;
	}

	void onClientsAccepted(EchoClient **clients, unsigned int size) override {
		acceptedBatches.push_back(size);
		ParentClass::onClientsAccepted(clients, size);
	}

	void onClientAccepted(EchoClient *client) override {
		client->received.clear();
		if (onAccepted) {
			onAccepted(client);
		}
	}

	void onClientDisconnecting(EchoClient *client) override {
		events.push_back("disconnecting " + getClientName(client) + " connected="
			+ (hook_isConnected(&client->hooks, nullptr) ? "yes" : "no"));
	}

	void deinitializeClient(EchoClient *client) override {
		events.push_back("deinitialize " + getClientName(client) + " connected="
			+ (hook_isConnected(&client->hooks, nullptr) ? "yes" : "no"));
		ParentClass::deinitializeClient(client);
	}

	bool shouldDisconnectClientOnShutdown(EchoClient *client) override {
		return !keepIdleOnShutdown && client->received.empty();
	}

	ServerKit::Channel::Result onClientDataReceived(EchoClient *client,
		const MemoryKit::mbuf &buffer, int errcode) override
	{
		if (buffer.empty()) {
			return ParentClass::onClientDataReceived(client, buffer, errcode);
		}
		client->received.append(buffer.start, buffer.size());
		if (deferInput) {
			return ServerKit::Channel::Result(-1, false);
		}
		client->output.feed(buffer);
		return ServerKit::Channel::Result((int) buffer.size(), false);
	}

	static void onShutdownFinished(EchoServer *server) {
		server->shutdownFinishedCalls++;
	}
};

inline EchoClient::~EchoClient() {
	destroyed++;
	if (!EchoServer::getServerFromClient(this)->ctx->libev->onEventLoopThread()) {
		destroyedOffLoop++;
	}
}

} // namespace ServerKitTest

#endif
