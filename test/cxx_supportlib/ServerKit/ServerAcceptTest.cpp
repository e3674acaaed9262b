// Listening, accept bursts, the accept pause and client objects of the base
// server.
#include "ServerFixture.h"
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>
#include <IOTools/IOUtils.h>

using namespace ServerKitTest;

TEST_F(ServerTest, AcceptsInBurstsAndNumbersClients) {
	// The clients connect before the server starts, so all 40 wait in the listen socket's backlog
	// and split into bursts of 32 and 8.
	connectClients(40);
	startServer();  // accept_burst_count defaults to 32

	waitUntil([&]() { return server->totalClientsAccepted == 40; });
	onLoop([&]() {
		EXPECT_EQ(std::vector<unsigned int>({32, 8}), server->acceptedBatches);
		EXPECT_EQ(40u, server->activeClientCount);
		EXPECT_EQ(40u, server->peakActiveClientCount);
		ASSERT_NE(nullptr, findClient(1));
		ASSERT_NE(nullptr, findClient(40));
		EXPECT_EQ(nullptr, findClient(41));
	});
	EXPECT_EQ("hello", echo(clientFds[0], "hello"));
	EXPECT_EQ("world", echo(clientFds[39], "world"));
}

TEST_F(ServerTest, ClientNumbersWrapAt28Bits) {
	// Without listening, no client can take a number between the checks.
	startServer(Json::Value(), false);
	onLoop([&]() {
		EXPECT_EQ(1u, server->getNextClientNumber());
		// 268435455 is 2^28 - 1, the highest number; the one after it is 0, not 1.
		server->nextClientNumber = 268435455;
		EXPECT_EQ(268435455u, server->getNextClientNumber());
		EXPECT_EQ(0u, server->getNextClientNumber());
	});
}

TEST_F(ServerTest, ReadinessWithoutConnectionGivesAnEmptyBatch) {
	startServer();
	onLoop([&]() {
		// Calls the watcher's callback by hand while no connection is waiting. Finding nothing to
		// accept must neither count a client nor start the pause.
		server->onAcceptable(&server->listenWatchers[0], EV_READ);
		EXPECT_EQ(std::vector<unsigned int>({0}), server->acceptedBatches);
		EXPECT_EQ(EchoServer::ACTIVE, server->serverState);
		EXPECT_EQ(0u, server->totalClientsAccepted);
	});
}

TEST_F(ServerTest, ResourceExhaustionPausesAcceptingAndServesTheAcceptedClients) {
	captureLog("notice");
	connectClients(8);
	// Listening is put off until the script is in place, as the 8 waiting clients would otherwise
	// be accepted without it.
	startServer(Json::Value(), false);
	onLoop([&]() {
		// Each zero lets a real accept through and the sixth call fails, so the first batch holds
		// 5 of the 8 clients.
		server->scriptedAccepts = {0, 0, 0, 0, 0, EMFILE};
		server->listen(listenFd);
	});

	waitUntil([&]() { return server->serverState == EchoServer::TOO_MANY_FDS; });
	onLoop([&]() {
		EXPECT_EQ(std::vector<unsigned int>({5}), server->acceptedBatches);
		EXPECT_FALSE(ev_is_active(&server->listenWatchers[0]));
		// The tolerance covers the time between starting the timer and this check. A repeat of 0
		// makes it a one-shot timer.
		EXPECT_NEAR(3.0, ev_timer_remaining(bg->safe->getLoop(),
			&server->acceptResumptionWatcher), 0.5);
		EXPECT_EQ(0, server->acceptResumptionWatcher.repeat);
	});
	EXPECT_NE(std::string::npos, logText().find("[Server] Cannot accept client: "
		+ std::string(strerror(EMFILE)) + " (errno=24). Stop accepting clients for 3 seconds. "
		"Current client count: 5\n"));
	// The pause stops only the listen watchers: clients accepted before it are still served.
	for (int i = 0; i < 5; i++) {
		EXPECT_EQ("ping", echo(clientFds[i], "ping"));
	}

	// Saves the test the wait of 3 seconds. The three clients left in the backlog are then
	// accepted, which makes 5 + 3 = 8.
	fireAcceptResumptionTimer();
	waitUntil([&]() { return server->totalClientsAccepted == 8; });
	EXPECT_NE(std::string::npos, logText().find("[Server] Resuming accepting new clients\n"));
	EXPECT_EQ("pong", echo(clientFds[7], "pong"));
}

TEST_F(ServerTest, OnlyResourceExhaustionPauses) {
	struct Case {
		int errcode;
		bool pauses;
	};
	const Case cases[] = {
		{ECONNABORTED, false}, {EPROTO, false}, {EPERM, false}, {EINTR, false},
		{ENETDOWN, false}, {EHOSTUNREACH, false},
		{EMFILE, true}, {ENFILE, true}, {ENOBUFS, true}, {ENOMEM, true}
	};
	startServer(Json::Value(), false);
	for (const Case &c: cases) {
		SCOPED_TRACE(c.errcode);
		onLoop([&]() {
			server->acceptedBatches.clear();
			// Set before the client connects, so that the error meets the first accept call for
			// it.
			server->scriptedAccepts = {c.errcode};
			// True in the first round only; later rounds go on with the same listen socket.
			if (server->nEndpoints == 0) {
				server->listen(listenFd);
			}
		});
		int fd = connectClient();
		waitUntil([&]() { return !server->acceptedBatches.empty(); });
		// One client connects per round. After a skipped error the next accept in the burst takes
		// it, giving a batch of 1; after a pausing error it stays in the backlog and the batch is
		// 0.
		onLoop([&]() {
			if (c.pauses) {
				EXPECT_EQ(EchoServer::TOO_MANY_FDS, server->serverState);
				EXPECT_EQ(0u, server->acceptedBatches[0]);
			} else {
				// The failed connection is skipped; the next one is served
				// in the same burst.
				EXPECT_EQ(EchoServer::ACTIVE, server->serverState);
				EXPECT_EQ(1u, server->acceptedBatches[0]);
			}
		});
		if (c.pauses) {
			// Ends the pause, so that the waiting client can be echoed and the next round starts
			// with an accepting server.
			fireAcceptResumptionTimer();
		}
		EXPECT_EQ("x", echo(fd, "x"));
	}
}

TEST_F(ServerTest, ListensOnTcpAndUnixSockets) {
	captureLog("debug");
	// Port 0 lets the kernel choose a free port, which getsockname then reports.
	int tcpFd = createTcpServer("127.0.0.1", 0);
	struct sockaddr_in addr;
	socklen_t len = sizeof(addr);
	ASSERT_EQ(0, getsockname(tcpFd, (struct sockaddr *) &addr, &len));

	startServer();
	// Adds a second endpoint beside the Unix socket that startServer already listens on.
	onLoop([&]() { server->listen(tcpFd); });
	int fd = connectToTcpServer("127.0.0.1", ntohs(addr.sin_port));
	clientFds.push_back(fd);
	EXPECT_EQ("tcp", echo(fd, "tcp"));
	onLoop([&]() {
		EchoClient *client = findClient(1);
		ASSERT_NE(nullptr, client);
		EXPECT_FALSE(server->clientOnUnixDomainSocket(client));
	});
	fd = connectClient();
	EXPECT_EQ("unix", echo(fd, "unix"));
	onLoop([&]() { EXPECT_TRUE(server->clientOnUnixDomainSocket(findClient(2))); });
	// Unix sockets refuse TCP_NODELAY; that is not worth a warning.
	EXPECT_EQ(std::string::npos, logText().find("Nagle"));
	close(tcpFd);
}

TEST_F(ServerTest, SpareClientsAndTheFreelistAreReused) {
	captureLog("debug3");
	Json::Value config;
	config["min_spare_clients"] = 3;
	startServer(config);
	onLoop([&]() {
		server->createSpareClients();
		EXPECT_EQ(3u, server->freeClientCount);
	});
	connectClients(3);
	waitUntil([&]() { return server->totalClientsAccepted == 3; });
	onLoop([&]() {
		// The three connections used up the three spares, so no further object was created.
		EXPECT_EQ(3u, server->objectsCreated);
		EXPECT_EQ(0u, server->freeClientCount);
	});

	// client_freelist_limit 0 keeps no finished object.
	closeClient(clientFds[0]);
	waitUntil([&]() { return server->activeClientCount == 2; });
	EXPECT_EQ(1u, EchoClient::destroyed);

	onLoop([&]() {
		Json::Value updates;
		updates["client_freelist_limit"] = 2;
		std::vector<ConfigKit::Error> errors;
		ServerKit::BaseServerConfigChangeRequest req;
		// The change takes two steps: it is checked and prepared first, and applied only by the
		// commit.
		ASSERT_TRUE(server->prepareConfigChange(updates, errors, req));
		server->commitConfigChange(req);
	});
	// closeClient removes the entry from clientFds, so index 0 names the next client in the second
	// call.
	closeClient(clientFds[0]);
	closeClient(clientFds[0]);
	waitUntil([&]() { return server->freeClientCount == 2; });
	EXPECT_EQ(1u, EchoClient::destroyed);
	EXPECT_NE(std::string::npos, logText().find("Client object added to freelist (1 -> 2)"));

	connectClients(3);
	waitUntil([&]() { return server->totalClientsAccepted == 6; });
	// Three new clients take the two objects on the freelist and need one more: 3 + 1 = 4.
	onLoop([&]() { EXPECT_EQ(4u, server->objectsCreated); });
	EXPECT_NE(std::string::npos, logText().find(
		"[Server] Checking out client object from freelist (2 -> 1)"));
	EXPECT_EQ("again", echo(clientFds[0], "again"));
}

TEST_F(ServerTest, ClientDisconnectedWhileBeingAcceptedIsNotRead) {
	startServer();
	onLoop([&]() {
		server->onAccepted = [&](EchoClient *client) {
			// disconnect takes the address of the pointer and sets it to null, so the hook cannot
			// go on using the client.
			EXPECT_TRUE(server->disconnect(&client));
			EXPECT_EQ(nullptr, client);
		};
	});
	int fd = connectClient();
	waitUntil([&]() { return server->totalClientsAccepted == 1; });
	onLoop([&]() {
		EXPECT_EQ(0u, server->activeClientCount);
		// The accept's own reference went too: the object is gone.
		EXPECT_EQ(0u, server->disconnectedClientCount);
	});
	EXPECT_EQ(1u, EchoClient::destroyed);
	char c;
	// Reads 0, the end of the stream, because the server has closed its end.
	EXPECT_EQ(0, read(fd, &c, 1));
}

TEST_F(ServerTest, AdoptsFedDescriptorsOnlyWhileActive) {
	startServer(Json::Value(), false);
	int pair1[2], pair2[2];
	makeSocketPair(pair1);
	makeSocketPair(pair2);
	clientFds.push_back(pair1[1]);
	clientFds.push_back(pair2[1]);

	onLoop([&]() { server->feedNewClients(&pair1[0], 1); });
	EXPECT_EQ("fed", echo(pair1[1], "fed"));

	// Shutdown and feeding run in one loop callback, so the server has left its active state when
	// the descriptor arrives.
	onLoop([&]() {
		server->shutdown(false);
		server->feedNewClients(&pair2[0], 1);
		EXPECT_EQ(1u, server->totalClientsAccepted);
	});
	// The server owns a fed descriptor even when it refuses the client, and has closed it rather
	// than leaving that to the caller.
	EXPECT_EQ(-1, fcntl(pair2[0], F_GETFD));
}
