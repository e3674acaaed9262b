// Fixture of the base server tests: an EchoServer on the channel tests'
// background loop, listening on a Unix socket in a temporary directory,
// with real client connections and an optional captured log.
//
// The server is created, driven and destroyed on the loop thread (onLoop);
// TearDown forces a shutdown and waits for it to finish.
#ifndef _CORVANE_TEST_SERVER_KIT_SERVER_FIXTURE_H_
#define _CORVANE_TEST_SERVER_KIT_SERVER_FIXTURE_H_

#include <memory>
#include <string>
#include <vector>
#include <TestSupport.h>
#include "ChannelFixture.h"
#include "EchoServer.h"
#include "../LoggingKit/LogTestSupport.h"

namespace ServerKitTest {

class ServerTest: public ChannelTest {
protected:
	TestSupport::TempDir dir;
	int listenFd = -1;
	std::unique_ptr<EchoServer> server;
	std::vector<int> clientFds;
	std::unique_ptr<InstalledLogContext> log;

	void SetUp() override;
	void TearDown() override;

	// Logs at `level` into a file that logText() reads. Before the server
	// starts.
	void captureLog(const std::string &level);
	std::string logText() const;

	// Creates the server on the loop thread, initialises it and, unless
	// told otherwise, listens on `listenFd`.
	void startServer(const Json::Value &config = Json::Value(), bool listen = true);
	void shutDownAndDestroyServer();

	// A blocking connection to the listen socket, closed at TearDown.
	int connectClient();
	void connectClients(unsigned int count);
	// Connects `count` clients and waits until the server accepted them;
	// returns the last one.
	int acceptClients(unsigned int count);
	// Closes the test's end of a connection (the server then sees EOF).
	void closeClient(int fd);
	// Writes `data` and reads the same number of bytes back.
	std::string echo(int fd, const std::string &data);

	// The ACTIVE client with that number, or NULL. Loop thread.
	EchoClient *findClient(unsigned int number);
	// Runs the pending one-shot accept resumption timer now.
	void fireAcceptResumptionTimer();
};

} // namespace ServerKitTest

#endif
