// A stand-in for the watchdog's API socket ("agents.s/watchdog_api" in an
// instance directory), for the log reinheritance and internal request
// tests. On its own thread it accepts connections one after another, reads
// and records each request head, and answers as scripted: the scripted
// bytes, then optionally a descriptor passed with the "pass IO" / "got IO"
// negotiation; or nothing until the client closes or the fake is stopped.
// A request whose "Fd-Passing-Password" is not the expected one gets a 401
// without "Filename", as the real endpoint answers.
#ifndef _CORVANE_TEST_API_SERVER_UTILS_FAKE_WATCHDOG_H_
#define _CORVANE_TEST_API_SERVER_UTILS_FAKE_WATCHDOG_H_

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ApiServerUtilsTest {

class FakeWatchdog {
public:
	struct Script {
		// Written once the head has been read.
		std::string response;
		// After the response, pass this descriptor (not owned); -1: none.
		int fdToPass = -1;
		// Answer nothing; hold the connection until the client closes it or
		// the fake is stopped.
		bool silent = false;
		// The expected "Fd-Passing-Password"; empty accepts anything.
		std::string password;
	};

	static const char UNAUTHORIZED_RESPONSE[];

	// Listens on `socketPath` (its directory must exist).
	FakeWatchdog(const std::string &socketPath, const Script &script);
	// Stops the thread and closes every descriptor.
	~FakeWatchdog();
	FakeWatchdog(const FakeWatchdog &) = delete;
	FakeWatchdog &operator=(const FakeWatchdog &) = delete;

	// The request heads received so far, in order.
	std::vector<std::string> heads() const;
	// Descriptors passed completely (the peer confirmed with "got IO").
	unsigned int fdsPassed() const;

private:
	Script script;
	int listenFd;
	int stopPipe[2];
	std::thread thread;
	mutable std::mutex mutex;
	std::vector<std::string> receivedHeads;
	unsigned int passed = 0;

	void threadMain();
	// False when stopped meanwhile.
	bool waitReadable(int fd);
	void serve(int fd);
	bool passwordAccepted(const std::string &head) const;
};

} // namespace ApiServerUtilsTest

#endif
