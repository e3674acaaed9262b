// A raw application for the request-forwarding tests: a Unix socket whose
// connections are served one after another by a thread that records every
// byte it reads, until end of file or until the input has been idle for
// `idleMsec`; then it writes `reply` (if any) and closes, or keeps the
// connection open for `holdMsec` more. Everything ends in the destructor.
#ifndef _CORVANE_TEST_CORE_CONTROLLER_RAW_APP_FIXTURE_H_
#define _CORVANE_TEST_CORE_CONTROLLER_RAW_APP_FIXTURE_H_

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <TestSupport.h>

namespace ControllerTest {

class RawApp {
public:
	struct Received {
		std::string data;
		// The controller shut down its side (end of file, not idle).
		bool sawEof = false;
	};

	unsigned int idleMsec = 400;
	// Read this many bytes and then pause `pauseMsec` before reading on
	// (0: no pause), for a slow application.
	size_t pauseAfter = 0;
	unsigned int pauseMsec = 0;
	// Stop reading (shutdown SHUT_RD) after this many bytes, then close
	// when `idleMsec` more have passed (0: never).
	size_t closeAfter = 0;
	std::string reply;
	// Answer as soon as this many bytes arrived (0: only when idle or at
	// end of file), then go on recording.
	size_t replyAfter = 0;
	int receiveBuffer = 0;

	RawApp();
	~RawApp();

	// "unix:" + the socket path.
	std::string address() const { return "unix:" + path; }
	// Waits up to 10 seconds for `count` served connections.
	std::vector<Received> waitFor(unsigned int count);
	void start();

private:
	TestSupport::TempDir dir;
	std::string path;
	int listenFd = -1;
	std::atomic<bool> quit { false };
	std::thread thread;
	std::mutex lock;
	std::vector<Received> received;

	void serve(int fd);
};

} // namespace ControllerTest

#endif
