// The HTTPS stand-ins of the outside services (test/system/
// outside_standins.py) as child processes of a C++ test: the test PKI made
// once with the openssl command, and one stand-in server per test, which
// records what it receives and answers from a script the test writes.
#ifndef _CORVANE_TEST_OUTSIDE_SERVICES_STAND_INS_H_
#define _CORVANE_TEST_OUTSIDE_SERVICES_STAND_INS_H_

#include <sys/types.h>
#include <netinet/in.h>
#include <string>
#include <vector>
#include <json/json.h>

namespace OutsideServicesTest {

// Makes the certificates, keys and "resources" directory in `dir`.
void makeStandInPki(const std::string &dir);

class StandInProcess {
public:
	// Starts the "check" or "telemetry" stand-in over the PKI in `dir`
	// (with the server certificate of the other CA when asked) and waits
	// until it listens. Forgets earlier recordings and scripts.
	StandInProcess(const std::string &kind, const std::string &dir, bool otherCa = false);
	// Ends the child and reaps it.
	~StandInProcess();
	StandInProcess(const StandInProcess &) = delete;
	StandInProcess &operator=(const StandInProcess &) = delete;

	unsigned short port() const { return listenPort; }
	// "https://127.0.0.1:<port>" + the service's path.
	std::string url() const;
	// The answers to give, in order; the last one repeats.
	void setScript(const Json::Value &answers) const;
	// Every request recorded so far: {"path", "headers", "body", "time",
	// "client_subject"}.
	std::vector<Json::Value> requests() const;
	// Waits, up to `timeoutMsec`, until at least `count` were recorded.
	std::vector<Json::Value> waitForRequests(size_t count, unsigned int timeoutMsec) const;

private:
	std::string kind;
	std::string dir;
	pid_t pid;
	int stdinFd;
	unsigned short listenPort;

	void terminate();
};

// 127.0.0.1:<port>.
struct sockaddr_in loopbackAddress(unsigned short port);
// A TCP socket bound to 127.0.0.1 on a free port, which goes to `port`.
int bindLoopback(unsigned short &port);
// A loopback TCP port on which nothing listens.
unsigned short unusedPort();

} // namespace OutsideServicesTest

#endif
