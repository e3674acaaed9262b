// An application for the response relay tests: listens on a loopback
// port, reads one HTTP request head (no body) at a time and writes the
// bytes scripted for its path, then keeps the connection, closes it or
// resets it. Counts the connections it accepted and the requests it read. Stopped and joined by its
// destructor.
#ifndef _CORVANE_TEST_CORE_CONTROLLER_SCRIPTED_APP_H_
#define _CORVANE_TEST_CORE_CONTROLLER_SCRIPTED_APP_H_

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ControllerTest {

class ScriptedApp {
public:
	enum Ending {
		KEEP,
		CLOSE,
		// Close with a TCP reset, a moment after the bytes.
		RESET,
		// Echo everything that follows until the peer closes.
		ECHO_INPUT
	};

	ScriptedApp();
	~ScriptedApp();

	void script(const std::string &path, const std::string &bytes, Ending ending = KEEP);
	// A request that comes on a connection that has served one before is
	// read and the connection closed unanswered, as by a process whose
	// keep-alive time ran out just as the request came.
	std::atomic<bool> closesKeptConnections { false };
	unsigned int accepted() const { return acceptCount; }
	// Request heads read so far, on all connections.
	unsigned int requests() const { return requestCount; }
	// "tcp://127.0.0.1:<port>", for the harness's pool.
	std::string address() const;

	unsigned short port;

private:
	struct Script {
		std::string bytes;
		Ending ending;
	};

	int listenFd;
	std::atomic<bool> stopping { false };
	std::atomic<unsigned int> acceptCount { 0 };
	std::atomic<unsigned int> requestCount { 0 };
	std::mutex lock;
	std::map<std::string, Script> scripts;
	std::vector<int> connections;
	std::vector<std::thread> threads;
	std::thread acceptor;

	void acceptLoop();
	void serve(int fd);
	// The path of the next request head; false at end of input.
	bool readRequestPath(int fd, std::string &path);
};

} // namespace ControllerTest

#endif
