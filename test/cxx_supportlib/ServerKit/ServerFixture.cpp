/*
 * Runs an EchoServer on the background loop while the test thread plays its clients over a Unix
 * socket. Whatever touches the server's objects goes through onLoop, and waitUntil bridges the
 * time the loop needs to react. Client descriptors are collected in clientFds, so that TearDown
 * can close those a test left open.
 */
#include "ServerFixture.h"
#include <cerrno>
#include <unistd.h>
#include <IOTools/IOUtils.h>

namespace ServerKitTest {

std::atomic<unsigned int> EchoClient::destroyed(0);
std::atomic<unsigned int> EchoClient::destroyedOffLoop(0);

void
ServerTest::SetUp() {
	ChannelTest::SetUp();
	listenFd = createUnixServer(dir.file("server.sock"));
	// The counters are static and would otherwise carry over from one test to the next.
	EchoClient::destroyed = 0;
	EchoClient::destroyedOffLoop = 0;
}

void
ServerTest::TearDown() {
	// Comes first, since taking the server down still needs the loop.
	shutDownAndDestroyServer();
	for (int fd: clientFds) {
		close(fd);
	}
	ChannelTest::TearDown();
	close(listenFd);
	log.reset();
}

void
ServerTest::captureLog(const std::string &level) {
	Json::Value config(Json::objectValue);
	config["level"] = level;
	config["target"] = dir.file("log");
	config["redirect_stderr"] = false;
	log.reset(new InstalledLogContext(config));
}

std::string
ServerTest::logText() const {
	return TestSupport::readFile(dir.file("log"));
}

void
ServerTest::startServer(const Json::Value &config, bool listen) {
	onLoop([&]() {
		server.reset(new EchoServer(context.get(), config));
		server->initialize();
		if (listen) {
			server->listen(listenFd);
		}
	});
}

void
ServerTest::shutDownAndDestroyServer() {
	if (server == nullptr) {
		return;
	}
	onLoop([&]() {
		server->shutdown(true);
		// A test may have begun a graceful shutdown already.
		while (!TAILQ_EMPTY(&server->activeClients)) {
			// Takes the head of the list anew each time, because disconnecting a client removes it
			// from the list.
			EchoClient *client = TAILQ_FIRST(&server->activeClients);
			server->disconnect(&client);
		}
	});
	// Waits outside onLoop, leaving the loop free to finish the shutdown; the server may be
	// destroyed only after that.
	waitUntil([&]() {
		return server->serverState == EchoServer::FINISHED_SHUTDOWN;
	});
	onLoop([&]() {
		server.reset();
	});
}

int
ServerTest::connectClient() {
	int fd = connectToUnixServer(dir.file("server.sock"));
	clientFds.push_back(fd);
	return fd;
}

void
ServerTest::connectClients(unsigned int count) {
	for (unsigned int i = 0; i < count; i++) {
		connectClient();
	}
}

int
ServerTest::acceptClients(unsigned int count) {
	// Counted from the present total, so the method can be called repeatedly in one test.
	boost::uint64_t before;
	onLoop([&]() { before = server->totalClientsAccepted; });
	connectClients(count);
	waitUntil([&]() { return server->totalClientsAccepted == before + count; });
	return clientFds.back();
}

void
ServerTest::closeClient(int fd) {
	// Forgets the descriptor, so that TearDown does not close a number that may have been reused.
	for (size_t i = 0; i < clientFds.size(); i++) {
		if (clientFds[i] == fd) {
			clientFds.erase(clientFds.begin() + i);
			break;
		}
	}
	close(fd);
}

std::string
ServerTest::echo(int fd, const std::string &data) {
	EXPECT_EQ((ssize_t) data.size(), write(fd, data.data(), data.size()));
	std::string result;
	// A stream may deliver the answer in pieces. On EOF or an error the shorter result is
	// returned, and the caller's comparison fails.
	while (result.size() < data.size()) {
		char buf[1024];
		ssize_t ret = read(fd, buf, std::min(sizeof(buf), data.size() - result.size()));
		if (ret <= 0) {
			break;
		}
		result.append(buf, ret);
	}
	return result;
}

EchoClient *
ServerTest::findClient(unsigned int number) {
	return server->lookupClient(std::to_string(number));
}

void
ServerTest::fireAcceptResumptionTimer() {
	onLoop([&]() {
		ASSERT_TRUE(ev_is_active(&server->acceptResumptionWatcher));
		// ev_invoke leaves the timer's state alone, so without the stop it would fire again when
		// its time comes.
		ev_timer_stop(bg->safe->getLoop(), &server->acceptResumptionWatcher);
		ev_invoke(bg->safe->getLoop(), &server->acceptResumptionWatcher, EV_TIMER);
	});
}

} // namespace ServerKitTest
