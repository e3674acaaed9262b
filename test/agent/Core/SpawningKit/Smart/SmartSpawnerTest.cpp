// Smart spawns over our Rack preloader: one preloader serving several
// spawns, its stop and restart, a preloader that crashed between spawns,
// preloader start failures, and the factory's choice of spawner.
#include "SmartFixture.h"

#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <Core/SpawningKit/Factory.h>
#include <StrIntTools/StrIntUtils.h>

using namespace std;
using namespace SpawningKit;

namespace SmartTest {

namespace {

// Failure to connect comes back as text that cannot equal an expected body, so the caller's
// comparison reports it. The result must have at least one socket, or at() throws.
string
sessionGet(const Result &result, const string &path) {
	int fd = connectTo(result.sockets.at(0).address);
	if (fd == -1) {
		return "(cannot connect)";
	}
	string head = sessionHead("GET", path);
	// The request head has to go out in one write; there is no loop for a partial one.
	EXPECT_EQ((ssize_t) head.size(), write(fd, head.data(), head.size()));
	string buffer;
	Response response = Response();
	readResponse(fd, buffer, response);
	close(fd);
	return response.body;
}

// Uses lstat(), so a symbolic link that points to a socket does not count as one.
bool
isSocket(const string &path) {
	struct stat buf;
	return lstat(path.c_str(), &buf) == 0 && S_ISSOCK(buf.st_mode);
}

} // anonymous namespace

class SmartSpawnerTest: public SmartFixture { };

TEST_F(SmartSpawnerTest, OnePreloaderServesSpawnsUntilCleanedUp) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	ApplicationPool2::Options options = smartOptions(makeAppRoot("rack"));
	Factory factory(context.get());
	SpawnerPtr spawner = factory.create(options);
	// Handed to the fixture so that the preloader is stopped in teardown even if an assertion ends
	// the test early.
	spawners.push_back(spawner);
	// The cast gives access to the preloader's PID and address, and shows that the factory chose
	// smart spawning for this application.
	SmartSpawner *smart = dynamic_cast<SmartSpawner *>(spawner.get());
	ASSERT_NE(nullptr, smart);

	Result first = smartSpawn(*spawner, options);
	pid_t preloader = smart->getPreloaderPid();
	ASSERT_NE(-1, preloader);
	EXPECT_EQ((int) testUid, processUid(preloader));
	string socketPath = smart->getPreloaderSocketAddress().substr(strlen("unix:"));
	// The 8 is the length of "/apps.s/", so this compares exactly the directory part of the path.
	EXPECT_EQ(instanceDir + "/apps.s/", socketPath.substr(0, instanceDir.size() + 8));
	EXPECT_TRUE(isSocket(socketPath));

	Result second = smartSpawn(*spawner, options);
	EXPECT_EQ(preloader, smart->getPreloaderPid()) << "the preloader was not reused";
	for (const Result *result: { &first, &second }) {
		EXPECT_EQ((int) testUid, processUid(result->pid));
		// The parent is the preloader, which proves that the process was forked from it and not
		// started directly.
		EXPECT_EQ(preloader, parentPid(result->pid));
		ASSERT_EQ(1u, result->sockets.size());
		// The socket name ends in the process's own gupid, so two processes of one application do
		// not collide.
		EXPECT_EQ("unix:" + instanceDir + "/apps.s/rack." + result->gupid,
			result->sockets[0].address);
		EXPECT_EQ("hello from rack", sessionGet(*result, "/"));
	}
	EXPECT_NE(first.pid, second.pid);

	// Within a second of its stdin's end, or it would be killed.
	smart->setPreloaderExitTimeoutMsec(1000);
	boost::uint64_t before = spawner->lastUsed();
	spawner->cleanup();
	// No polling here: the process must already be gone when cleanup() returns.
	EXPECT_TRUE(processGone(preloader)) << "cleanup() returned before the preloader ended";
	EXPECT_EQ(string::npos, logSinceStart().find("Preloader did not exit in time"));
	EXPECT_FALSE(isSocket(socketPath));
	EXPECT_EQ(-1, smart->getPreloaderPid());
	// Cleaning up must not set the time of last use back.
	EXPECT_GE(spawner->lastUsed(), before);
	// Its children live on and still serve.
	EXPECT_EQ("hello from rack", sessionGet(first, "/"));

	// A spawner remains usable after cleanup(): the next spawn starts another preloader, and the
	// new process is its child.
	Result third = smartSpawn(*spawner, options);
	EXPECT_NE(-1, smart->getPreloaderPid());
	EXPECT_NE(preloader, smart->getPreloaderPid());
	EXPECT_EQ(smart->getPreloaderPid(), parentPid(third.pid));
	// Application processes outlive their preloader, so the test ends all three itself by closing
	// their standard input.
	for (Result *result: { &first, &second, &third }) {
		EXPECT_TRUE(closeStdinAndWaitForExit(*result, 3000));
	}
}

TEST_F(SmartSpawnerTest, APreloaderKilledBetweenSpawnsIsRestartedOnce) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	ApplicationPool2::Options options = smartOptions(makeAppRoot("rack"));
	SmartSpawner &spawner = rackSpawner(options);
	Result first = smartSpawn(spawner, options);
	pid_t preloader = spawner.getPreloaderPid();
	// The spawner is not told. It finds out during the next spawn, when the old preloader no
	// longer answers.
	kill(preloader, SIGKILL);

	// The caller sees an ordinary success; the failed first try and the restart show only in the
	// log.
	Result second = smartSpawn(spawner, options);
	EXPECT_NE(preloader, spawner.getPreloaderPid());
	EXPECT_EQ(spawner.getPreloaderPid(), parentPid(second.pid));
	EXPECT_EQ("hello from rack", sessionGet(second, "/"));
	string log = logSinceStart();
	EXPECT_EQ(1u, countOccurrences(log,
		"An error occurred while spawning an application process: "));
	EXPECT_EQ(1u, countOccurrences(log,
		"The application preloader seems to have crashed, restarting it and trying again..."));
	// A killed child that nobody waited for would remain as a zombie, so this also checks that the
	// spawner collected it.
	EXPECT_TRUE(processGone(preloader)) << "the crashed preloader was not reaped";
	// Forked from the killed preloader, yet still running and still ending on the close of its
	// standard input.
	EXPECT_TRUE(closeStdinAndWaitForExit(first, 3000));
	EXPECT_TRUE(closeStdinAndWaitForExit(second, 3000));
}

TEST_F(SmartSpawnerTest, PreloaderStartFailures) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	// config.ru raises while the preloader loads it: the start's error, no
	// preloader left, and the next spawn tries again.
	ApplicationPool2::Options failing = smartOptions(makeAppRoot("rack"));
	failing.environmentVariables = keep(encodeEnvironment({ { "FIXTURE_FAIL_AT_LOAD", "1" } }));
	SmartSpawner &spawner = rackSpawner(failing);
	// The second attempt shows that a failed start leaves nothing behind that would block or
	// satisfy the next spawn.
	for (int attempt = 0; attempt < 2; attempt++) {
		SCOPED_TRACE(attempt);
		SpawnException e = smartFailure(spawner, failing);
		// The journey is that of the preloader's start, as no fork command was reached.
		EXPECT_EQ(START_PRELOADER, e.getJourney().getType());
		EXPECT_EQ(SUBPROCESS_APP_LOAD_OR_EXEC, e.getJourney().getFirstFailedStep());
		EXPECT_EQ("RuntimeError: fixture failed to load", e.getSummary());
		EXPECT_NE(string::npos, e.getAdvancedProblemDetails().find("config.ru:"))
			<< e.getAdvancedProblemDetails();
		EXPECT_EQ(-1, spawner.getPreloaderPid());
	}
	// Counted before the second half of the test, which starts a preloader of its own.
	EXPECT_EQ(2u, countOccurrences(logSinceStart(), "Spawning new preloader: appRoot="));

	// config.ru replaces a step's state file by a symbolic link: still a
	// spawn error, charged to the step in progress.
	ApplicationPool2::Options linking = smartOptions(makeAppRoot("", { { "config.ru",
		"state = File.join(ENV['CORVANE_SPAWN_WORK_DIR'], 'response', 'steps',\n"
		"  'subprocess_exec_wrapper', 'state')\n"
		"File.unlink(state)\nFile.symlink('/etc/hostname', state)\n"
		"run lambda { |env| [200, {}, []] }\n" } }));
	SmartSpawner &linked = rackSpawner(linking);
	SpawnException e = smartFailure(linked, linking);
	EXPECT_EQ(START_PRELOADER, e.getJourney().getType());
	// The replaced state file must not surface as a failure to change a journey state. The error
	// has to keep its own category and name the handshake as the failed step.
	EXPECT_EQ(string::npos, e.getSummary().find("Unable to change state")) << e.getSummary();
	EXPECT_EQ(SPAWNING_KIT_HANDSHAKE_PERFORM, e.getJourney().getFirstFailedStep());
	EXPECT_EQ(FILE_SYSTEM_ERROR, e.getErrorCategory());
	EXPECT_EQ(-1, linked.getPreloaderPid());
}

TEST_F(SmartSpawnerTest, FactoryGivesAVindraAppADirectSpawnWithItsOwnCommand) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	// A minimal application that does its side of the handshake itself. It reads the socket
	// directory and gupid from args.json, listens on a socket there, describes that socket in
	// properties.json and writes the finish file after that, when connections can already be
	// accepted. Then it blocks until its standard input ends and removes the socket.
	string app =
		"import json, os, socket, sys\n"
		"work = os.environ['CORVANE_SPAWN_WORK_DIR']\n"
		"args = json.load(open(os.path.join(work, 'args.json')))\n"
		"path = os.path.join(args['socket_dir'], 'vindra.' + args['gupid'])\n"
		"s = socket.socket(socket.AF_UNIX); s.bind(path); s.listen(1)\n"
		"json.dump({'sockets': [{'address': 'unix:' + path, 'protocol': 'http',\n"
		"  'concurrency': 1, 'accept_http_requests': True}]},\n"
		"  open(os.path.join(work, 'response', 'properties.json'), 'w'))\n"
		"open(os.path.join(work, 'response', 'finish'), 'w').write('1')\n"
		"sys.stdin.read()\nos.unlink(path)\n";
	string root = makeAppRoot("", { { "vindra_app.py", app },
		{ "Corvanefile.json", "{\"app_supports_vindra_protocol\": true}" } });
	ApplicationPool2::Options options = smartOptions(root);
	options.appStartCommand = keep("/usr/bin/python3 vindra_app.py");
	Factory factory(context.get());
	// The options ask for "smart" and a Ruby application, which would normally mean a preloader.
	// The flag in Corvanefile.json overrides that, because a preloader would never run the start
	// command given above.
	SpawnerPtr spawner = factory.create(options);
	spawners.push_back(spawner);
	ASSERT_NE(nullptr, dynamic_cast<DirectSpawner *>(spawner.get()));

	Result result = smartSpawn(*spawner, options);
	// Smart spawning would have put a preloader between this process and the application.
	EXPECT_EQ(getpid(), parentPid(result.pid)) << "not started directly";
	// Arguments in cmdline are separated by NUL bytes; a search in a std::string passes over them.
	string cmdline = TestSupport::readFile("/proc/" + toString(result.pid) + "/cmdline");
	EXPECT_NE(string::npos, cmdline.find("vindra_app.py")) << cmdline;
	EXPECT_EQ(string::npos, logSinceStart().find("Spawning new preloader"));
	// The application's read of standard input returns at its end, so closing it is enough to stop
	// the process.
	EXPECT_TRUE(closeStdinAndWaitForExit(result, 3000));
}

} // namespace SmartTest
