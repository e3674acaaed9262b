#include "StandIns.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <TestSupport.h>
#include <Shared/OutsideServiceRequest.h>
#include "AnswerSigner.h"

namespace OutsideServicesTest {

static std::string
standInScript() {
	return TestSupport::sourceRoot() + "/test/system/outside_standins.py";
}

void
makeStandInPki(const std::string &dir) {
	runCommand("/usr/bin/python3 " + standInScript() + " pki " + dir);
}

// Reads the child's "PORT <n>" line, within 10 seconds.
static unsigned short
readPortLine(int fd) {
	std::string line;
	char c;
	while (line.find('\n') == std::string::npos) {
		struct pollfd pfd = { fd, POLLIN, 0 };
		if (poll(&pfd, 1, 10000) != 1 || read(fd, &c, 1) != 1) {
			throw std::runtime_error("the stand-in did not report its port");
		}
		line.push_back(c);
	}
	unsigned int port = 0;
	if (sscanf(line.c_str(), "PORT %u", &port) != 1) {
		throw std::runtime_error("unexpected stand-in output: " + line);
	}
	return port;
}

StandInProcess::StandInProcess(const std::string &_kind, const std::string &_dir, bool otherCa)
	: kind(_kind),
	  dir(_dir)
{
	unlink((dir + "/" + kind + "-requests.jsonl").c_str());
	unlink((dir + "/" + kind + "-script.json").c_str());
	int in[2], out[2];
	if (pipe(in) != 0 || pipe(out) != 0) {
		throw std::runtime_error("pipe failed");
	}
	std::string script = standInScript();
	pid = fork();
	if (pid == 0) {
		dup2(in[0], 0);
		dup2(out[1], 1);
		for (int fd = 3; fd < 1024; fd++) {
			close(fd);
		}
		const char *argv[] = { "/usr/bin/python3", script.c_str(), kind.c_str(), dir.c_str(),
			otherCa ? "--other-ca" : NULL, NULL };
		execv(argv[0], (char **) argv);
		_exit(127);
	}
	close(in[0]);
	close(out[1]);
	stdinFd = in[1];
	try {
		listenPort = readPortLine(out[0]);
	} catch (...) {
		close(out[0]);
		terminate();
		throw;
	}
	close(out[0]);
}

StandInProcess::~StandInProcess() {
	terminate();
}

void
StandInProcess::terminate() {
	if (pid > 0) {
		kill(pid, SIGTERM);
		close(stdinFd);
		waitpid(pid, NULL, 0);
		pid = -1;
	}
}

std::string
StandInProcess::url() const {
	return "https://127.0.0.1:" + std::to_string(listenPort)
		+ (kind == "check" ? "/v1/check.json" : "/v1/collect.json");
}

void
StandInProcess::setScript(const Json::Value &answers) const {
	std::string path = dir + "/" + kind + "-script.json";
	TestSupport::writeFile(path + ".new", compactJson(answers));
	if (rename((path + ".new").c_str(), path.c_str()) != 0) {
		throw std::runtime_error("cannot write the script");
	}
}

std::vector<Json::Value>
StandInProcess::requests() const {
	std::vector<Json::Value> result;
	std::ifstream in(dir + "/" + kind + "-requests.jsonl");
	std::string line, errors;
	while (std::getline(in, line)) {
		Json::Value request;
		if (OutsideServices::parseJsonText(line, request, errors)) {
			result.push_back(request);
		}
	}
	return result;
}

std::vector<Json::Value>
StandInProcess::waitForRequests(size_t count, unsigned int timeoutMsec) const {
	std::vector<Json::Value> result = requests();
	for (unsigned int waited = 0; result.size() < count && waited < timeoutMsec; waited += 20) {
		usleep(20000);
		result = requests();
	}
	return result;
}

struct sockaddr_in
loopbackAddress(unsigned short port) {
	struct sockaddr_in addr;
	memset(&addr, 0, sizeof(addr));
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	addr.sin_port = htons(port);
	return addr;
}

int
bindLoopback(unsigned short &port) {
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in addr = loopbackAddress(0);
	socklen_t len = sizeof(addr);
	if (bind(fd, (struct sockaddr *) &addr, sizeof(addr)) != 0
	 || getsockname(fd, (struct sockaddr *) &addr, &len) != 0)
	{
		close(fd);
		throw std::runtime_error("cannot bind a loopback socket");
	}
	port = ntohs(addr.sin_port);
	return fd;
}

unsigned short
unusedPort() {
	unsigned short port;
	close(bindLoopback(port));
	return port;
}

} // namespace OutsideServicesTest
