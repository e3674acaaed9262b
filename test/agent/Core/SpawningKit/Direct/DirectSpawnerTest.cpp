// Direct spawns end to end: each loader of a staged installation started
// through the spawn-env-setupper as the test user, answering on its socket,
// ending when its standard input closes; and the ways a spawn fails.
#include "DirectFixture.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <signal.h>

#include <FileTools/PathManip.h>
#include <IOTools/Sockets.h>
#include <StrIntTools/StrIntUtils.h>

using namespace std;
using namespace SpawningKit;

namespace DirectTest {

namespace {

// Runs whole spawns and judges what comes back. The fixture's spawn() returns a Result whose
// socket the request() helper then talks to, while spawnFailure() returns the SpawnException whose
// journey, summary and captured output are compared. LoaderCase rows feed the tests that walk
// several languages, and a null socketPrefix marks a loader expected on a loopback TCP port
// instead of a Unix socket. Some tests swap in a small script as CorvaneAgent to look at the exec
// itself, and the port tests cover an application that loses its port.
struct LoaderCase {
	const char *appType;
	const char *fixture;
	const char *socketPrefix;
	const char *protocol;
	const char *greeting;
};

// The greeting is searched for as a substring of the body, so the meteor row can settle for the
// quoted word "port" instead of a full reply.
const LoaderCase LOADERS[] = {
	{ "python", "wsgi", "wsgi.", "session", "hello from wsgi" },
	{ "ruby", "rack", "rack.", "session", "hello from rack" },
	{ "nodejs", "node", "node.", "http", "hello from node" },
	{ "meteor", "meteor", nullptr, "http", "\"port\"" },
};

// Sends one request on a connection of its own and returns the parsed response. Failures are
// recorded with EXPECT, since ASSERT cannot be used in a function that returns a value; after a
// failed connect the caller gets a value-initialized Response.
Response
request(const Result::Socket &socket, const string &method, const string &path,
	const string &body = string())
{
	Response response = Response();
	int fd = connectTo(socket.address);
	EXPECT_NE(-1, fd) << socket.address;
	if (fd == -1) {
		return response;
	}
	string data;
	if (socket.protocol == "session") {
		vector<pair<string, string>> extra;
		// The body length travels as a CONTENT_LENGTH entry in the session protocol and as a
		// Content-Length header in HTTP. "posted body" gives 11 either way, and without a body
		// neither is sent.
		if (!body.empty()) {
			extra.push_back({ "CONTENT_LENGTH", toString(body.size()) });
		}
		data = sessionHead(method, path, extra) + body;
	} else {
		data = httpRequest(method, path, body.empty() ? string()
			: "Content-Length: " + toString(body.size()) + "\r\n") + body;
	}
	EXPECT_EQ((ssize_t) data.size(), write(fd, data.data(), data.size()));
	string buffer;
	// A HEAD response may announce a length without sending a body, so the reader is told not to
	// wait for one.
	EXPECT_TRUE(readResponse(fd, buffer, response, method == "HEAD"));
	close(fd);
	return response;
}

} // anonymous namespace

class DirectSpawnerTest: public DirectFixture { };

TEST_F(DirectSpawnerTest, EachLoaderAnswersAsTheAppUserAndEndsWithItsStdin) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	for (const LoaderCase &c: LOADERS) {
		SCOPED_TRACE(c.fixture);
		Result result = spawn(options(c.appType, makeAppRoot(c.fixture)));
		EXPECT_EQ(Result::WRAPPED, result.type);
		EXPECT_EQ((int) testUid, processUid(result.pid));
		ASSERT_EQ(1u, result.sockets.size());
		const Result::Socket &socket = result.sockets[0];
		EXPECT_EQ(c.protocol, socket.protocol);

		// Stays empty for a loader on TCP, which also turns off the check for a leftover socket
		// file at the end of the pass.
		string path;
		if (c.socketPrefix != nullptr) {
			path = instanceDir + "/apps.s/" + c.socketPrefix + result.gupid;
			EXPECT_EQ("unix:" + path, socket.address);
			struct stat buf;
			// lstat does not follow symbolic links, so a link to a socket would fail the S_ISSOCK
			// check.
			ASSERT_EQ(0, lstat(path.c_str(), &buf));
			EXPECT_TRUE(S_ISSOCK(buf.st_mode));
			EXPECT_EQ(testUid, buf.st_uid);
			EXPECT_EQ(0u, buf.st_mode & 077) << "group or other bits on the socket";
		} else {
			EXPECT_TRUE(startsWith(socket.address, "tcp://127.0.0.1:")) << socket.address;
		}

		Response response = request(socket, "GET", "/");
		EXPECT_EQ(200, response.status);
		EXPECT_NE(string::npos, response.body.find(c.greeting)) << response.body;

		EXPECT_TRUE(closeStdinAndWaitForExit(result, 1000)) << "still running a second "
			"after its stdin closed";
		if (!path.empty()) {
			struct stat buf;
			EXPECT_EQ(-1, lstat(path.c_str(), &buf)) << "socket left behind";
		}
	}
}

TEST_F(DirectSpawnerTest, AKilledLoaderWithoutASocketDirectoryLeavesNoDirectory) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	// Without an instance directory the loaders listen in private
	// directories of their own.
	context->instanceDir.clear();
	// The TCP loader has no socket directory to look for and is skipped.
	for (const LoaderCase &c: LOADERS) {
		if (c.socketPrefix == nullptr) {
			continue;
		}
		SCOPED_TRACE(c.fixture);
		Result result = spawn(options(c.appType, makeAppRoot(c.fixture)));
		ASSERT_EQ(1u, result.sockets.size());
		string path = parseUnixSocketAddress(result.sockets[0].address);
		string dir = extractDirName(path);
		// Makes sure that the directory watched below is a private one; waiting for a shared
		// parent directory to vanish would prove nothing.
		ASSERT_TRUE(startsWith(extractBaseName(dir), string("corvane-"))) << path;
		struct stat buf;
		ASSERT_EQ(0, lstat(path.c_str(), &buf));

		// SIGKILL cannot be caught, so the loader has no chance to clean up and the removal must
		// come from another process.
		ASSERT_EQ(0, kill(result.pid, SIGKILL));
		EXPECT_TRUE(waitUntil([&]() { return lstat(dir.c_str(), &buf) == -1; }, 5000)) << dir;
	}
}

TEST_F(DirectSpawnerTest, SessionLoadersServeTheirProtocol) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	for (const char *kind: { "wsgi", "rack" }) {
		SCOPED_TRACE(kind);
		Result result = spawn(options(string(kind) == "wsgi" ? "python" : "ruby",
			makeAppRoot(kind)));
		const Result::Socket &socket = result.sockets[0];

		// Two requests on one connection, then a second connection while
		// the first idles kept alive.
		int kept = connectTo(socket.address);
		ASSERT_NE(-1, kept);
		// Shared by both passes of the loop, so that bytes read past the end of the first response
		// are not lost to the second.
		string buffer;
		for (int i = 0; i < 2; i++) {
			string head = sessionHead("GET", "/");
			ASSERT_EQ((ssize_t) head.size(), write(kept, head.data(), head.size()));
			Response response;
			ASSERT_TRUE(readResponse(kept, buffer, response)) << "request " << i;
			EXPECT_EQ(200, response.status);
		}
		// Sent while the first connection is still open, so a loader that serves one connection
		// until it closes would not answer here.
		Response other = request(socket, "POST", "/echo", "posted body");
		EXPECT_EQ("posted body", other.body);
		close(kept);

		// A chunked body, echoed after the client shut its writing side.
		int fd = connectTo(socket.address);
		// The body is one chunk of 5 bytes, "hello", followed by the zero-size chunk that ends it.
		// No content length is sent, so the loader has to decode the chunks to echo just "hello".
		string chunked = sessionHead("POST", "/echo",
			{ { "HTTP_TRANSFER_ENCODING", "chunked" } }) + "5\r\nhello\r\n0\r\n\r\n";
		ASSERT_EQ((ssize_t) chunked.size(), write(fd, chunked.data(), chunked.size()));
		// Closes the sending direction alone; the response can still be read from the same
		// descriptor.
		shutdown(fd, SHUT_WR);
		Response echoed;
		// Drops leftovers of the earlier connection, which would otherwise be parsed as the start
		// of this response.
		buffer.clear();
		ASSERT_TRUE(readResponse(fd, buffer, echoed));
		EXPECT_EQ("hello", echoed.body);
		close(fd);

		Response head = request(socket, "HEAD", "/");
		EXPECT_EQ(200, head.status);
		// The request is repeated by hand because request() closes its connection and could not
		// show bytes that follow the headers.
		fd = connectTo(socket.address);
		string headReq = sessionHead("HEAD", "/");
		write(fd, headReq.data(), headReq.size());
		buffer.clear();
		ASSERT_TRUE(readResponse(fd, buffer, head, true));
		// Tells the loader that no further request will come, so it can end the kept-alive
		// connection. The read below then returns 0 at end of stream, where an unwanted body would
		// return a positive count.
		shutdown(fd, SHUT_WR);
		char extra[16];
		EXPECT_EQ(0, read(fd, extra, sizeof(extra))) << "a body after HEAD";
		close(fd);

		// Out-of-band work skips the application.
		Response calls = request(socket, "GET", "/calls");
		fd = connectTo(socket.address);
		string oobw = sessionHead("OOBW", "/");
		write(fd, oobw.data(), oobw.size());
		// Reading until the loader closes the connection makes sure that the out-of-band request
		// is finished before the calls are counted again.
		while (read(fd, extra, sizeof(extra)) > 0) { }
		close(fd);
		Response callsAfter = request(socket, "GET", "/calls");
		// The difference of one is the second /calls request itself. If the first reported 7, this
		// one must report 8; an OOBW request passed on to the application would make it 9.
		EXPECT_EQ(atoi(calls.body.c_str()) + 1, atoi(callsAfter.body.c_str()));

		Response env = request(socket, "GET", "/env");
		EXPECT_EQ(string::npos, env.body.find("CORVANE_CONNECT_PASSWORD"));

		EXPECT_TRUE(closeStdinAndWaitForExit(result, 1000));
	}
}

TEST_F(DirectSpawnerTest, FailureTable) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();

	// The application raises while it loads.
	ApplicationPool2::Options failing = options("python", makeAppRoot("wsgi"));
	string envvars = encodeEnvironment({ { "FIXTURE_FAIL_AT_LOAD", "1" } });
	failing.environmentVariables = keep(envvars);
	SpawnException loadError = spawnFailure(failing);
	// The failure is placed in the subprocess's own loading step, and the summary and traceback
	// show that the Python error made it back to the spawner.
	EXPECT_EQ(SUBPROCESS_APP_LOAD_OR_EXEC, loadError.getJourney().getFirstFailedStep());
	EXPECT_EQ("RuntimeError: fixture failed to load", loadError.getSummary());
	EXPECT_NE(string::npos, loadError.getAdvancedProblemDetails().find("Traceback"));

	// The application exits while it loads, reporting nothing.
	SpawnException exited = spawnFailure(options("python", makeAppRoot("",
		{ { "corvane_wsgi.py", "import os\nos._exit(1)\n" } })));
	// os._exit ends the interpreter at once, without exception handling or exit hooks, so the
	// general summary is what remains to be reported.
	EXPECT_EQ("The application process exited prematurely.", exited.getSummary());

	// A Node application that never listens.
	ApplicationPool2::Options silent = options("nodejs", makeAppRoot("node"));
	string neverListen = encodeEnvironment({ { "FIXTURE_NEVER_LISTEN", "1" } });
	silent.environmentVariables = keep(neverListen);
	// This case can end only by running out of time, so the limit is kept short.
	silent.startTimeout = 2000;
	SpawnException timeout = spawnFailure(silent);
	EXPECT_EQ(TIMEOUT_ERROR, timeout.getErrorCategory());
	// The application itself reports no failed step here, so the blame falls on the spawner's
	// handshake step.
	EXPECT_EQ(SPAWNING_KIT_HANDSHAKE_PERFORM, timeout.getJourney().getFirstFailedStep());

	// A startup file that is not there: its owner cannot be looked up.
	ApplicationPool2::Options missing = options("python", makeAppRoot("", {}));
	// With user and group both empty, the account has to come from the startup file's owner. The
	// missing file therefore fails the spawn during preparation, with lstat's errno 2 (ENOENT).
	missing.user = "";
	missing.group = "";
	SpawnException noFile = spawnFailure(missing);
	EXPECT_EQ(SPAWNING_KIT_PREPARATION, noFile.getJourney().getFirstFailedStep());
	EXPECT_NE(string::npos, noFile.getSummary().find("lstat")) << noFile.getSummary();
	EXPECT_NE(string::npos, noFile.getSummary().find("errno=2")) << noFile.getSummary();
}

namespace {

// An installation whose CorvaneAgent is `agent`.
string
stageWithAgent(TestSupport::TempDir &dir, const string &agent) {
	string bin = dir.file("bin");
	mkdir(bin.c_str(), 0755);
	TestSupport::writeFile(bin + "/CorvaneAgent", agent);
	// Sets the execute bits explicitly, whatever mode the file was created with and whatever the
	// umask is.
	chmod((bin + "/CorvaneAgent").c_str(), 0755);
	string location = dir.file("locations.ini");
	string staged = installRoot();
	// Both binary directories point at the substitute agent, while helper scripts, resources and
	// language libraries still come from the real staged installation.
	TestSupport::writeFile(location, "[locations]\npackaging_method=staged\n"
		"bin_dir=" + bin + "\nsupport_binaries_dir=" + bin + "\n"
		"helper_scripts_dir=" + staged + "/helper-scripts\n"
		"resources_dir=" + staged + "/resources\ndoc_dir=" + staged + "/doc\n"
		"ruby_libdir=" + staged + "/ruby_supportlib\n"
		"node_libdir=" + staged + "/nodejs_supportlib\n");
	return location;
}

} // anonymous namespace

// The agent file exists and is executable, but its #! line names a missing interpreter, so exec
// fails with ENOENT. The message still names the agent, and it arrives through the child's
// captured output.
TEST_F(DirectSpawnerTest, AnAgentThatCannotRunIsReportedWithItsErrno) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	TestSupport::TempDir dir;
	// Lets users other than the directory's owner reach the agent inside.
	chmod(dir.path().c_str(), 0755);
	useLocationFile(stageWithAgent(dir, "#!/nonexistent/interpreter\n"));
	SpawnException e = spawnFailure(options("python", makeAppRoot("wsgi")));
	EXPECT_EQ("The application process exited prematurely.", e.getSummary());
	string expected = "Cannot execute \"" + dir.file("bin") + "/CorvaneAgent\": "
		"No such file or directory (errno=2)\n";
	EXPECT_NE(string::npos, e.getStdoutAndErrData().find(expected))
		<< e.getStdoutAndErrData();
}

// Finds open descriptors by calling fstat on 0 to 1023 and prints them with its arguments. It
// reads standard input only for the work directory used by the direct exec test, which writes a
// line and closes the pipe; in a real spawn that read could block. Exit status 1 makes a real
// spawn fail, so that the output can be read from the exception.
const char FD_REPORTING_AGENT[] = "#!/usr/bin/python3 -I\n"
	"import os, sys\n"
	"fds = []\n"
	"for fd in range(1024):\n"
	"    try:\n"
	"        os.fstat(fd)\n"
	"        fds.append(fd)\n"
	"    except OSError:\n"
	"        pass\n"
	"line = sys.stdin.readline() if sys.argv[2] == '/nonexistent-work-dir' else ''\n"
	"print('fds=%r argc=%d args=%r stdin=%r' % (fds, len(sys.argv), sys.argv[1:], line),\n"
	"    flush=True)\n"
	"sys.exit(1)\n";

TEST_F(DirectSpawnerTest, TheAgentSeesOnlyTheStandardChannelsAndFourArguments) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	TestSupport::TempDir dir;
	chmod(dir.path().c_str(), 0755);
	useLocationFile(stageWithAgent(dir, FD_REPORTING_AGENT));
	SpawnException e = spawnFailure(options("python", makeAppRoot("wsgi")));
	const string &output = e.getStdoutAndErrData();
	// The match stops inside the work directory's name because the rest varies; the next check
	// picks up after it. A leaked descriptor would show as an extra number in the list. The
	// argument count of 4 includes the program name.
	EXPECT_NE(string::npos, output.find("fds=[0, 1, 2] argc=4 args=['spawn-env-setupper', '/tmp/corvane.spawn."))
		<< output;
	EXPECT_NE(string::npos, output.find("'--before'] stdin=''")) << output;
}

// Calls the exec helper directly in a forked child, with the channels on descriptors that collide
// with each other's usual places.
TEST_F(DirectSpawnerTest, PipeEndsOnLowDescriptorsReachTheirChannels) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	TestSupport::TempDir dir;
	chmod(dir.path().c_str(), 0755);
	stageWithAgent(dir, FD_REPORTING_AGENT);
	string agent = dir.file("bin/CorvaneAgent");
	int input[2], output[2];
	ASSERT_EQ(0, pipe2(input, O_CLOEXEC));
	ASSERT_EQ(0, pipe2(output, O_CLOEXEC));
	pid_t pid = fork();
	if (pid == 0) {
		// The child's read end of stdin on 4, the output's write end on 3:
		// a plain dup2 onto 3 would overwrite the output channel.
		int readEnd = fcntl(input[0], F_DUPFD, 20);
		int writeEnd = fcntl(output[1], F_DUPFD, 20);
		dup2(readEnd, 4);
		dup2(writeEnd, 3);
		execSpawnEnvSetupperInChild(4, 3, agent.c_str(), "/nonexistent-work-dir");
	}
	close(input[0]);
	// While the parent holds this write end, the read loop below would never see end of file.
	close(output[1]);
	ASSERT_EQ(5, write(input[1], "ping\n", 5));
	close(input[1]);
	string data;
	char buf[4096];
	ssize_t n;
	while ((n = read(output[0], buf, sizeof(buf))) > 0) {
		data.append(buf, n);
	}
	close(output[0]);
	int status;
	// Reaped only after the output is drained, so the child cannot be stuck writing to a full pipe
	// while the parent waits for it.
	ASSERT_EQ(pid, waitpid(pid, &status, 0));
	// Getting the text at all proves the output channel, and the echoed "ping" proves that
	// standard input came from descriptor 4.
	EXPECT_EQ("fds=[0, 1, 2] argc=4 args=['spawn-env-setupper', "
		"'/nonexistent-work-dir', '--before'] stdin='ping\\n'\n", data);
}

namespace {

// A start command whose first run has its port taken by a squatter just
// before it binds (as another process could between the port search and
// the bind); later runs serve. The squatter binds without listening, so
// the handshake cannot take it for the application.
const char SQUATTED_START[] =
	"if [ ! -e squatter.pid ]; then\n"
	"  /usr/bin/python3 squat.py \"$PORT\" &\n"
	"  while [ ! -e squatter.pid ]; do sleep 0.05; done\n"
	"fi\n"
	"exec /usr/bin/python3 -m http.server --bind 127.0.0.1 \"$PORT\"\n";
// Binds first, then writes its process ID under a temporary name and renames it. The start script
// waits for squatter.pid, so it goes on only once the port is held and the file is complete. The
// same file makes the second run skip the squatter. The sleep holds the port but bounds how long a
// forgotten squatter lives.
const char SQUATTER[] =
	"import os, socket, sys, time\n"
	"s = socket.socket()\n"
	"s.bind(('127.0.0.1', int(sys.argv[1])))\n"
	"with open('squatter.tmp', 'w') as f:\n"
	"    f.write(str(os.getpid()))\n"
	"os.rename('squatter.tmp', 'squatter.pid')\n"
	"time.sleep(120)\n";

} // anonymous namespace

TEST_F(DirectSpawnerTest, APortTakenBeforeTheAppBindsItIsRetriedOnTheNextFreePort) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	string root = makeAppRoot("", { { "start.sh", SQUATTED_START }, { "squat.py", SQUATTER } });
	// The empty application type together with a start command makes this a generic application,
	// which is told its port through $PORT.
	ApplicationPool2::Options generic = options("", root);
	generic.appStartCommand = "/bin/sh start.sh";
	Result result = spawn(generic);

	pid_t squatter = atoi(TestSupport::readFile(root + "/squatter.pid").c_str());
	// atoi yields 0 for unreadable text, and kill(0, SIGKILL) further down would hit the test's
	// own process group.
	ASSERT_GT(squatter, 0);
	ASSERT_EQ(1u, result.sockets.size());
	string log = logSinceStart();
	size_t notice = log.find("could not listen on port ");
	ASSERT_NE(string::npos, notice) << log;
	// Cuts the number out of the log message: from "could not listen on port 5001 ..." it keeps
	// "5001", and the address finally used must not contain ":5001".
	string lostPort = log.substr(notice + strlen("could not listen on port "));
	lostPort = lostPort.substr(0, lostPort.find(' '));
	EXPECT_EQ(string::npos, result.sockets[0].address.find(":" + lostPort))
		<< result.sockets[0].address;
	EXPECT_NE(string::npos, log.find("trying once more on the next free port")) << log;

	// The squatter outlives the run that started it, so it has to be killed by its recorded ID.
	// The HTTP server does not watch its standard input, so it is ended by a signal too.
	kill(squatter, SIGKILL);
	kill(result.pid, SIGTERM);
}

TEST_F(DirectSpawnerTest, OnlyAnExitThatShowsABindFailureCountsAsALostPort) {
	// Python and Node word the same bind error differently, and both must be recognized. The last
	// row carries the matching text but is a timeout: the process did not exit, so the port does
	// not count as lost.
	struct Case { ErrorCategory category; const char *output; bool lost; } cases[] = {
		{ INTERNAL_ERROR, "OSError: [Errno 98] Address already in use\n", true },
		{ INTERNAL_ERROR, "Error: listen EADDRINUSE: address already in use :::5000\n", true },
		{ INTERNAL_ERROR, "ImportError: no module named app\n", false },
		{ TIMEOUT_ERROR, "Address already in use\n", false },
	};
	for (const Case &c: cases) {
		// The exception is built by hand, so this test starts no process and needs neither root
		// nor the test users.
		Journey journey(SPAWN_DIRECTLY, false);
		journey.setStepErrored(SPAWNING_KIT_HANDSHAKE_PERFORM, true);
		Config config;
		SpawnException e(c.category, journey, &config);
		e.setStdoutAndErrData(c.output);
		EXPECT_EQ(c.lost, DirectSpawner::lostItsPort(e)) << c.output;
	}
}

} // namespace DirectTest
