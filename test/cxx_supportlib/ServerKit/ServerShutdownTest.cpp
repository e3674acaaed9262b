// Shutdown of the base server.
#include "ServerFixture.h"
#include <cerrno>
#include <string>
#include <unistd.h>

using namespace ServerKitTest;

// With no client to wait for, the whole shutdown completes inside the call: the state is final,
// the finish callback has run and the watchers are stopped before `shutdown` returns.
TEST_F(ServerTest, ShutdownWithoutClientsFinishesWithinTheCall) {
	captureLog("debug");
	startServer();
	onLoop([&]() {
		server->shutdown(false);
		EXPECT_EQ(EchoServer::FINISHED_SHUTDOWN, server->serverState);
		EXPECT_EQ(1u, server->shutdownFinishedCalls);
		EXPECT_FALSE(ev_is_active(&server->statisticsUpdateWatcher));
		EXPECT_FALSE(ev_is_active(&server->listenWatchers[0]));
		// A further call, even a forced one, must not run the finish callback again.
		server->shutdown(true);
		EXPECT_EQ(1u, server->shutdownFinishedCalls);
	});
	std::string text = logText();
	size_t shuttingDown = text.find("[Server] Shutting down\n");
	ASSERT_NE(std::string::npos, shuttingDown);
	// Searching from the first message on checks the order of the two.
	EXPECT_NE(std::string::npos, text.find("[Server] Shutdown finished\n", shuttingDown));
}

TEST_F(ServerTest, GracefulShutdownDisconnectsIdleClientsAndWaitsForBusyOnes) {
	captureLog("warn");
	startServer();
	int busy1 = connectClient();
	int busy2 = connectClient();
	int idle = connectClient();
	// Exchanging data is what makes the first two clients busy. The third one sends nothing and so
	// counts as idle.
	EXPECT_EQ("a", echo(busy1, "a"));
	EXPECT_EQ("b", echo(busy2, "b"));
	// Nothing was echoed on the idle connection, so this wait is what ensures that the server has
	// accepted it before the shutdown starts.
	waitUntil([&]() { return server->activeClientCount == 3; });

	onLoop([&]() {
		server->shutdown(false);
		EXPECT_EQ(EchoServer::SHUTTING_DOWN, server->serverState);
		EXPECT_EQ(2u, server->activeClientCount);
		EXPECT_EQ(nullptr, findClient(3));
	});
	char c;
	EXPECT_EQ(0, read(idle, &c, 1));
	EXPECT_NE(std::string::npos, logText().find(
		"[Client 3] Disconnecting client with error: server is shutting down\n"));
	// Still served meanwhile.
	EXPECT_EQ("c", echo(busy1, "c"));

	closeClient(busy1);
	// One busy client remains, so the shutdown must still be pending after this.
	waitUntil([&]() { return server->activeClientCount == 1; });
	onLoop([&]() {
		EXPECT_EQ(EchoServer::SHUTTING_DOWN, server->serverState);
		EXPECT_EQ(0u, server->shutdownFinishedCalls);
	});
	closeClient(busy2);
	waitUntil([&]() { return server->serverState == EchoServer::FINISHED_SHUTDOWN; });
	onLoop([&]() { EXPECT_EQ(1u, server->shutdownFinishedCalls); });
}

TEST_F(ServerTest, ForcedShutdownDisconnectsEveryone) {
	captureLog("warn");
	startServer();
	connectClients(3);
	// Makes the first client busy, to show that a forced shutdown spares neither busy nor idle
	// clients.
	EXPECT_EQ("a", echo(clientFds[0], "a"));
	waitUntil([&]() { return server->activeClientCount == 3; });
	onLoop([&]() {
		server->shutdown(true);
		EXPECT_EQ(EchoServer::FINISHED_SHUTDOWN, server->serverState);
		EXPECT_EQ(1u, server->shutdownFinishedCalls);
	});
	for (int i = 1; i <= 3; i++) {
		EXPECT_NE(std::string::npos, logText().find("[Client " + std::to_string(i)
			+ "] Disconnecting client with error: server is shutting down\n"));
	}
}

TEST_F(ServerTest, ASecondShutdownHasNoEffect) {
	startServer();
	int fd = acceptClients(1);
	onLoop([&]() {
		// Lets the idle client survive the graceful shutdown. Without it the server would be
		// finished before the second call, and that call would prove nothing.
		server->keepIdleOnShutdown = true;
		server->shutdown(false);
		// Were this forced call to take effect, the client would be disconnected. The echo at the
		// end shows that it is still served.
		server->shutdown(true);
		EXPECT_EQ(1u, server->activeClientCount);
		EXPECT_EQ(EchoServer::SHUTTING_DOWN, server->serverState);
	});
	EXPECT_EQ("still", echo(fd, "still"));
}

TEST_F(ServerTest, ShutdownDuringTheAcceptPauseCancelsTheResumption) {
	// Listening is left to the code below, because the accept error has to be scripted before the
	// first accept.
	startServer(Json::Value(), false);
	onLoop([&]() {
		// The accept fails with EMFILE, which puts the server into its pause with the resumption
		// timer pending.
		server->scriptedAccepts = {EMFILE};
		server->listen(listenFd);
	});
	connectClient();
	waitUntil([&]() { return server->serverState == EchoServer::TOO_MANY_FDS; });
	onLoop([&]() {
		server->shutdown(false);
		EXPECT_FALSE(ev_is_active(&server->acceptResumptionWatcher));
		EXPECT_EQ(EchoServer::FINISHED_SHUTDOWN, server->serverState);
	});
}

TEST_F(ServerTest, AReferenceHeldElsewhereDelaysTheFinish) {
	startServer();
	acceptClients(1);
	std::unique_ptr<EchoServer::ClientRef> ref;
	onLoop([&]() {
		ref.reset(new EchoServer::ClientRef(findClient(1), __FILE__, __LINE__));
		// Even a forced shutdown can only disconnect the client. The held reference keeps it among
		// the disconnected ones, and the server waits for that count too.
		server->shutdown(true);
		EXPECT_EQ(EchoServer::SHUTTING_DOWN, server->serverState);
		EXPECT_EQ(1u, server->disconnectedClientCount);
		// Dropped on the loop, so the release and the end of the shutdown both happen within this
		// call.
		ref.reset();
		EXPECT_EQ(EchoServer::FINISHED_SHUTDOWN, server->serverState);
		EXPECT_EQ(1u, server->shutdownFinishedCalls);
	});
}

TEST_F(ServerTest, ShutdownWithOnlyDisconnectedClientsWaitsForThem) {
	startServer();
	acceptClients(1);
	std::unique_ptr<EchoServer::ClientRef> ref;
	onLoop([&]() {
		EchoClient *client = findClient(1);
		ref.reset(new EchoServer::ClientRef(client, __FILE__, __LINE__));
		// Here the client is disconnected before the shutdown starts. There are no active clients
		// left at that point, so a check of the active count alone would finish too early.
		server->disconnect(&client);
		server->shutdown(false);
		EXPECT_EQ(EchoServer::SHUTTING_DOWN, server->serverState);
		ref.reset();
		EXPECT_EQ(EchoServer::FINISHED_SHUTDOWN, server->serverState);
	});
}
