// CorvaneControllerHarness <config.json>: starts the request controller
// harness (see ControllerHarness.h; the file holds its JSON configuration,
// plus "pool": {"answer": "session" | "queue_full" | "other_error" |
// "spawn_error" | "hold", "from_thread": bool} for the test pool, or
// "pool": {"real": true, "max": <n>, "selfchecks": bool} for the real
// application pool of RealPool/RealPoolHarness.h), prints one ready line
// {"status": "ready", "socket": <path>, "port": <port>} and then answers
// commands on standard input, one per line, each with one JSON line:
//   "state"      the controllers' state, in thread order
//   "options"    the app roots of the checkouts so far
//   "processes"  the real pool's processes ([] otherwise), each as
//                {"pid": <pid>, "processed": <sessions it closed>}
// End of input, "stop" or SIGTERM stops every controller (and with the
// real pool ends every application process); the exit status is 0 after
// a clean stop, 1 when the harness could not start.
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <ConfigKit/ConfigKit.h>
#include <StrIntTools/StrIntUtils.h>
#include <Utils/JsonUtils.h>
#include "ControllerHarness.h"
#include "RealPoolHarness.h"

using namespace std;
using namespace ControllerTest;

namespace {

// Written by the signal handler; read by serve().
int signalPipe[2];

void
onStopSignal(int signo) {
	(void) signo;
	int e = errno;
	ssize_t ret = write(signalPipe[1], "x", 1);
	(void) ret;
	errno = e;
}

TestPool::Answer
parseAnswer(const string &text) {
	if (text == "queue_full") {
		return TestPool::QUEUE_FULL;
	} else if (text == "other_error") {
		return TestPool::OTHER_ERROR;
	} else if (text == "spawn_error") {
		return TestPool::SPAWN_ERROR;
	} else if (text == "hold") {
		return TestPool::HOLD;
	}
	return TestPool::SESSION;
}

Json::Value
readConfig(const char *path) {
	Json::Value doc;
	Json::CharReaderBuilder builder;
	string errors;
	std::ifstream stream(path);
	if (!stream || !Json::parseFromStream(builder, stream, &doc, &errors)) {
		throw runtime_error(string("Cannot read the configuration ") + path + ": " + errors);
	}
	return doc;
}

void
answer(ControllerHarness &harness, RealPoolHarness *realPool, const string &command) {
	Json::Value reply;
	if (command == "state") {
		reply = Json::Value(Json::arrayValue);
		for (unsigned int i = 0; i < harness.threadCount(); i++) {
			harness.onLoop(i, [&]() {
				reply.append(harness.controller(i).inspectStateAsJson());
			});
		}
	} else if (command == "options") {
		reply = Json::Value(Json::arrayValue);
		for (const ApplicationPool2::Options &options: harness.recordedOptions()) {
			reply.append(options.appRoot.toString());
		}
	} else if (command == "processes") {
		reply = Json::Value(Json::arrayValue);
		if (realPool != nullptr) {
			for (const RealPoolHarness::ProcessReport &report: realPool->processReports()) {
				Json::Value process;
				process["pid"] = report.pid;
				process["processed"] = report.processed;
				reply.append(process);
			}
		}
	} else {
		reply["error"] = "unknown command";
	}
	cout << stringifyJson(reply) << endl;
}

// Commands until end of input, "stop" or SIGTERM.
void
serve(ControllerHarness &harness, RealPoolHarness *realPool, int signalFd) {
	string pending;
	while (true) {
		struct pollfd fds[2] = { { 0, POLLIN, 0 }, { signalFd, POLLIN, 0 } };
		if (poll(fds, 2, -1) == -1) {
			if (errno == EINTR) {
				continue;
			}
			return;
		}
		if (fds[1].revents != 0) {
			return;
		}
		char buf[1024];
		ssize_t n = read(0, buf, sizeof(buf));
		if (n <= 0) {
			return;
		}
		pending.append(buf, n);
		size_t pos;
		while ((pos = pending.find('\n')) != string::npos) {
			string command = strip(pending.substr(0, pos));
			pending.erase(0, pos + 1);
			if (command == "stop") {
				return;
			}
			answer(harness, realPool, command);
		}
	}
}

} // namespace

int
main(int argc, char *argv[]) {
	if (argc != 2) {
		cerr << "Usage: CorvaneControllerHarness <config.json>" << endl;
		return 1;
	}
	if (pipe(signalPipe) == -1) {
		perror("pipe");
		return 1;
	}
	struct sigaction action;
	memset(&action, 0, sizeof(action));
	action.sa_handler = onStopSignal;
	sigemptyset(&action.sa_mask);
	sigaction(SIGTERM, &action, NULL);
	sigaction(SIGINT, &action, NULL);
	int signalFd = signalPipe[0];

	try {
		Json::Value config = readConfig(argv[1]);
		Json::Value poolConfig = config.get("pool", Json::Value(Json::objectValue));
		unique_ptr<ControllerHarness> harness;
		RealPoolHarness *realPool = nullptr;
		if (poolConfig.get("real", false).asBool()) {
			realPool = new RealPoolHarness(config);
			harness.reset(realPool);
		} else {
			harness.reset(new ControllerHarness(config));
			harness->pool->answer = parseAnswer(poolConfig.get("answer", "session").asString());
			harness->pool->fromThread = poolConfig.get("from_thread", false).asBool();
		}
		harness->start();

		Json::Value ready;
		ready["status"] = "ready";
		ready["socket"] = harness->socketPath;
		ready["port"] = harness->port;
		cout << stringifyJson(ready) << endl;
		serve(*harness, realPool, signalFd);
		if (realPool != nullptr) {
			realPool->stop();
		} else {
			harness->stop();
		}
	} catch (const std::exception &e) {
		cerr << "Cannot run the controller harness: " << e.what() << endl;
		return 1;
	}
	close(signalPipe[0]);
	close(signalPipe[1]);
	return 0;
}
