// Client references, input, output errors and disconnection of the base
// server.
#include "ServerFixture.h"
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unistd.h>

using namespace ServerKitTest;

// The client is disconnected while a reference is still held, so that reference alone keeps the
// object. Dropping it on a foreign thread must not free the object there. The release is handed to
// the event loop, and the test proves this twice: through the destruction counters and through the
// order of the log messages.
TEST_F(ServerTest, LastReferenceDroppedOnAnotherThreadIsReleasedOnTheLoop) {
	captureLog("debug3");
	Json::Value config;
	// With no room in the freelist, the release has to end in a destruction, which the counters
	// below can see. A recycled object would leave `destroyed` at 0.
	config["client_freelist_limit"] = 0;
	startServer(config);
	acceptClients(1);

	std::unique_ptr<EchoServer::ClientRef> ref;
	onLoop([&]() {
		EchoClient *client = findClient(1);
		ref.reset(new EchoServer::ClientRef(client, __FILE__, __LINE__));
		// The disconnect succeeds but the client stays counted as disconnected, because `ref`
		// still holds it.
		EXPECT_TRUE(server->disconnect(&client));
		EXPECT_EQ(1u, server->disconnectedClientCount);
	});

	std::thread releaser([&]() {
		// Once `ref` is reset, `moved` is the last holder, so the final drop happens at the end of
		// this lambda, on this thread.
		EchoServer::ClientRef moved(std::move(*ref));
		ref.reset();
	});
	releaser.join();
	// The join only proves that the reference was dropped. The loop does its part later, so the
	// counters can't be checked before this wait.
	waitUntil([&]() { return server->disconnectedClientCount == 0; });
	EXPECT_EQ(1u, EchoClient::destroyed);
	EXPECT_EQ(0u, EchoClient::destroyedOffLoop);

	std::string text = logText();
	// Both later searches start at this position, so they check order as well as presence: first
	// the hand-over, then the count going from 0 back to 1 for the trip to the loop, then the
	// destruction.
	size_t handOff = text.find("[Client 1] Passing client object to event loop thread");
	ASSERT_NE(std::string::npos, handOff);
	EXPECT_NE(std::string::npos, text.find("[Client 1] Refcount increased; it is now 1", handOff));
	EXPECT_NE(std::string::npos, text.find(
		"[Client 1] Client object destroyed; not added to freelist because it's full (0)",
		handOff));
}

// The trace of a dropped reference names the client: the name must be read
// while the dropped reference still keeps the object, for the moment the
// count went down another holder may recycle it.
TEST_F(ServerTest, DroppingAReferenceNamesTheClientBeforeLettingItGo) {
	captureLog("debug3");
	startServer();
	acceptClients(1);

	// Two holders, one for each thread. After the disconnect below, these two are what keeps the
	// client alive.
	std::unique_ptr<EchoServer::ClientRef> loopRef, threadRef;
	onLoop([&]() {
		EchoClient *client = findClient(1);
		loopRef.reset(new EchoServer::ClientRef(client, __FILE__, __LINE__));
		threadRef.reset(new EchoServer::ClientRef(client, __FILE__, __LINE__));
		EXPECT_TRUE(server->disconnect(&client));
	});

	// While the other thread formats the name, the loop drops the only
	// other reference.
	std::atomic<bool> raced{false};
	unsigned int destroyedWhileNaming = 0;
	// The hook can run on the loop as well as on the releasing thread. The thread check limits the
	// race to the latter, and the exchange makes it happen once, even though more names may be
	// formatted later.
	server->onNameFormatted = [&](const EchoClient *) {
		if (!bg->safe->onEventLoopThread() && !raced.exchange(true)) {
			// This blocks until the loop has dropped its reference, so the counter read next is
			// current. Had the releasing thread already given up its own count before formatting
			// the name, `loopRef` would be the last holder and the client would be destroyed here,
			// giving 1 instead of 0.
			bg->safe->runSync([&]() { loopRef.reset(); });
			destroyedWhileNaming = EchoClient::destroyed;
		}
	};
	std::thread releaser([&]() { threadRef.reset(); });
	releaser.join();
	waitUntil([&]() { return server->disconnectedClientCount == 0; });
	// The hook captures locals of this test by reference, so it is removed before they go out of
	// scope, and on the loop because the loop may call it.
	onLoop([&]() { server->onNameFormatted = nullptr; });

	// Without this check the test would also pass when the hook never ran on the other thread.
	EXPECT_TRUE(raced);
	EXPECT_EQ(0u, destroyedWhileNaming);
	EXPECT_EQ(1u, EchoClient::destroyed);
	EXPECT_EQ(0u, EchoClient::destroyedOffLoop);
}

// A holder on another thread finds the server through the client while
// the loop changes the connection state kept beside that address; under
// the thread sanitizer this shows whether the two may meet.
TEST_F(ServerTest, ReferencesDroppedElsewhereWhileTheLoopDisconnects) {
	startServer();
	acceptClients(1);

	std::unique_ptr<EchoServer::ClientRef> ref;
	onLoop([&]() {
		ref.reset(new EchoServer::ClientRef(findClient(1), __FILE__, __LINE__));
	});
	// Relaxed on purpose: the signal itself must not order the two threads.
	std::atomic<bool> disconnected{false};
	std::thread holder([&]() {
		while (!disconnected.load(std::memory_order_relaxed)) {
			std::this_thread::yield();
		}
		// Copying and then resetting makes this thread both raise and lower the count. The copy
		// goes last, at the end of the lambda.
		EchoServer::ClientRef copy(*ref);
		ref.reset();
	});
	// Queued without waiting for it, so the disconnect runs on the loop while the holder thread is
	// already spinning on the flag.
	bg->safe->runLater([&]() {
		EchoClient *client = findClient(1);
		server->disconnect(&client);
		disconnected.store(true, std::memory_order_relaxed);
	});
	holder.join();
	waitUntil([&]() { return server->disconnectedClientCount == 0; });
	EXPECT_EQ(0u, EchoClient::destroyedOffLoop);
}

// Four threads drop 200 references to four disconnected clients at once. The freelist limit of 10
// leaves room for all four clients, so the expected end is four recycled objects and none left in
// the disconnected state.
TEST_F(ServerTest, ReferencesFromManyThreads) {
	Json::Value config;
	config["client_freelist_limit"] = 10;
	startServer(config);
	acceptClients(4);

	std::vector<EchoServer::ClientRef> refs;
	onLoop([&]() {
		for (unsigned int i = 1; i <= 4; i++) {
			EchoClient *client = findClient(i);
			for (int j = 0; j < 50; j++) {
				refs.push_back(EchoServer::ClientRef(client, __FILE__, __LINE__));
			}
			// The 50 references just stored keep the client alive past its disconnect, so its
			// release is left to the threads below.
			server->disconnect(&client);
		}
	});

	std::vector<std::thread> threads;
	for (unsigned int t = 0; t < 4; t++) {
		threads.emplace_back([&refs, t]() {
			// Thread t takes the indices t, t + 4, t + 8 and so on. No two threads touch the same
			// element, so the vector needs no lock. Each client's 50 consecutive references are
			// still spread over the four threads: thread 0 takes 0, 4, ... 48 of the first client,
			// 13 in all. Thus the threads compete for the same counts.
			for (size_t i = t; i < refs.size(); i += 4) {
				// The copy outlives the reference in the slot, so each round raises the count once
				// and lowers it twice on this thread.
				EchoServer::ClientRef copy = refs[i];
				refs[i] = EchoServer::ClientRef();
			}
		});
	}
	for (std::thread &thread: threads) {
		thread.join();
	}
	waitUntil([&]() { return server->freeClientCount == 4; });
	onLoop([&]() { EXPECT_EQ(0u, server->disconnectedClientCount); });
	EXPECT_EQ(0u, EchoClient::destroyedOffLoop);
}

TEST_F(ServerTest, DisconnectingTwiceIsHarmless) {
	captureLog("debug2");
	startServer();
	int fd = acceptClients(1);
	onLoop([&]() {
		EchoClient *client = findClient(1);
		// Keeps the object valid after the first disconnect, so that a second one can be tried on
		// a client that is already disconnected.
		EchoServer::ClientRef ref(client, __FILE__, __LINE__);
		EXPECT_TRUE(server->disconnect(&client));
		// A successful disconnect clears the caller's pointer. A refused one, as below, leaves it
		// as it was.
		EXPECT_EQ(nullptr, client);

		client = ref.get();
		EXPECT_FALSE(server->disconnect(&client));
		EXPECT_EQ(ref.get(), client);
		// Disconnecting by name is refused too, since the name no longer belongs to an active
		// client.
		EXPECT_FALSE(server->disconnect(StaticString("1")));
		EXPECT_EQ(1u, server->disconnectedClientCount);
	});
	// `ref` went out of scope on the loop itself, so the client is already gone and no wait is
	// needed.
	EXPECT_EQ(1u, EchoClient::destroyed);

	std::string text = logText();
	EXPECT_NE(std::string::npos, text.find(
		"[Client 1] Disconnecting; there are now 0 active clients"));
	EXPECT_NE(std::string::npos, text.find("[Client 1] Closing client file descriptor: "));
	// The first and the last occurrence coincide, so the message was logged exactly once.
	EXPECT_EQ(text.rfind("Disconnecting;"), text.find("Disconnecting;"));
	char c;
	// A read of 0 bytes is end of file: the server has closed its side of the connection.
	EXPECT_EQ(0, read(fd, &c, 1));
}

TEST_F(ServerTest, ChannelsCountAsConnectedUntilTheStateChanges) {
	startServer();
	acceptClients(1);
	onLoop([&]() {
		EXPECT_TRUE(server->disconnect(StaticString("1")));
		// The events record the order of the hooks: the first one still sees connected channels,
		// and only the deinitialization sees them as not connected.
		EXPECT_EQ(std::vector<std::string>({"disconnecting 1 connected=yes",
			"deinitialize 1 connected=no"}), server->events);
	});
}

TEST_F(ServerTest, EndOfInputAndReadErrorsDisconnect) {
	captureLog("debug2");
	startServer();
	int fd = connectClient();
	// The echo guarantees that the 4 bytes were consumed before the connection is closed.
	EXPECT_EQ("data", echo(fd, "data"));
	closeClient(fd);
	waitUntil([&]() { return server->activeClientCount == 0; });
	EXPECT_NE(std::string::npos, logText().find("[Client 1] Client sent EOF"));
	EXPECT_NE(std::string::npos, logText().find(
		"[Client 1] 4 bytes of client data consumed in this callback"));

	acceptClients(1);
	onLoop([&]() {
		EchoClient *client = findClient(2);
		// The error is fed in on the loop, and the disconnect happens within this call, so the
		// next line can check it at once.
		client->input.feedError(ECONNRESET);
		EXPECT_EQ(0u, server->activeClientCount);
		// Still the 4 bytes of the first client: a read error adds nothing to the total.
		EXPECT_EQ(4u, server->totalBytesConsumed);
	});
	EXPECT_NE(std::string::npos, logText().find("[Client 2] Error reading from client socket: "
		+ std::string(strerror(ECONNRESET)) + " (errno=104)"));
}

TEST_F(ServerTest, DeferredInputCountsAsConsumed) {
	captureLog("debug2");
	startServer();
	int fd = acceptClients(1);
	// Set on the loop before anything is written, so the data is sure to meet the changed setting.
	onLoop([&]() { server->deferInput = true; });
	std::string data(1000, 'x');
	ASSERT_EQ(1000, write(fd, data.data(), data.size()));
	// This wait would never succeed if deferred input were left out of the total.
	waitUntil([&]() { return server->totalBytesConsumed == 1000; });
	EXPECT_NE(std::string::npos, logText().find(
		"[Client 1] 1000 bytes of client data consumed in this callback"));
}

TEST_F(ServerTest, OutputErrorsDisconnectWithAMessage) {
	captureLog("warn");
	startServer();
	acceptClients(1);
	onLoop([&]() {
		EchoClient *client = findClient(1);
		// The callback gets just the channel and the errno. The message below shows that it finds
		// the right client from the channel.
		EchoServer::_onClientOutputError(&client->output, EPIPE);
		EXPECT_EQ(0u, server->activeClientCount);
	});
	EXPECT_NE(std::string::npos, logText().find("[Client 1] Disconnecting client with error: "
		"client socket write error: " + std::string(strerror(EPIPE)) + " (errno=32)\n"));
}

TEST_F(ServerTest, FailingCloseIsOnlyAWarning) {
	captureLog("warn");
	startServer();
	acceptClients(1);
	onLoop([&]() {
		EchoClient *client = findClient(1);
		// Close it behind the server's back: its own close then fails.
		close(client->input.getFd());
		// A failing close doesn't make the disconnect fail; it is only logged.
		EXPECT_TRUE(server->disconnect(&client));
	});
	std::string log = logText();
	size_t start = log.find("[Client 1] An error occurred while closing the client file descriptor: ");
	// Must stop the test here: `substr` would throw on a start of `npos`.
	ASSERT_NE(std::string::npos, start);
	std::string line = log.substr(start, log.find('\n', start) - start);
	// The exception's text carries the errno already: once, at the end.
	size_t errnoAt = line.find(" (errno=9)");
	// `find` returns the first match, so a match right at the end means that there is no earlier
	// one. The next check does the same for a bare "errno=", which begins two characters later,
	// after the space and the parenthesis.
	EXPECT_EQ(line.size() - strlen(" (errno=9)"), errnoAt) << line;
	EXPECT_EQ(errnoAt, line.find("errno=") - 2) << line;
}

TEST_F(ServerTest, LookupFindsOnlyActiveClients) {
	startServer();
	acceptClients(2);
	onLoop([&]() {
		EchoClient *first = findClient(1);
		EchoClient *second = findClient(2);
		ASSERT_NE(first, second);
		// Same name for both: the newest wins.
		first->number = 2;
		EXPECT_EQ(second, server->lookupClient("2"));
		// Restored before the disconnect. Otherwise the lookup of "2" below would find the first
		// client instead of nothing.
		first->number = 1;
		EXPECT_TRUE(server->disconnect(&second));
		EXPECT_EQ(nullptr, server->lookupClient("2"));
		EXPECT_EQ(first, server->lookupClient("1"));
	});
}
