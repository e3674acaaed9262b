/*
 * Gives each test a real application pool behind a controller, and checks afterwards that nothing
 * is left behind. SetUp records the open descriptors and the log's size; a test then calls start,
 * builds application directories and request headers, and sends requests. TearDown stops the
 * harness and compares against that record. The log and the first harness's set-up are shared by
 * all tests of the process.
 */
#include "RealPoolFixture.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>
#include <cerrno>
#include <string>
#include <LogFile.h>
#include <StagedInstallation.h>

namespace ControllerTest {

using namespace std;

const char REAL_POOL_TEST_USER[] = "cvn_test_a";

namespace {

bool
processGone(pid_t pid) {
	// Signal 0 only probes. An exited process that has not been reaped still has its pid, so this
	// stays false until then.
	return kill(pid, 0) == -1 && errno == ESRCH;
}

// Lives as long as the process (see the header).
TestSupport::LogFile *
processLog() {
	static TestSupport::LogFile *log = new TestSupport::LogFile(
		RealPoolHarness::installation().parent().file("agent.log"), "debug");
	return log;
}

} // namespace

void
RealPoolFixture::SetUp() {
	skipped = geteuid() != 0 || getpwnam(REAL_POOL_TEST_USER) == nullptr;
	if (skipped) {
		return;
	}
	// Staged, and the process-wide set-up of the first harness done,
	// before the descriptors are counted.
	static bool processSetUp = false;
	if (!processSetUp) {
		processLog();
		RealPoolHarness(Json::Value(Json::objectValue)).start();
		processSetUp = true;
	}
	apps.reset(new TestSupport::TempDir());
	// Root owns the directory, and the test user's applications must be able to enter it.
	chmod(apps->path().c_str(), 0755);
	descriptorsAtStart = TestSupport::openDescriptors();
	logOffset = processLog()->size();
}

void
RealPoolFixture::TearDown() {
	if (!skipped) {
		stop();
		apps.reset();
	}
}

void
RealPoolFixture::start(const Json::Value &config) {
	harness.reset(new RealPoolHarness(config));
	harness->start();
}

void
RealPoolFixture::stop() {
	if (harness == nullptr) {
		return;
	}
	// Read before the reset, since the harness is what knows the pids.
	vector<pid_t> pids = harness->processes();
	harness.reset();
	for (pid_t pid: pids) {
		// The pool has waited for its processes; the spawner reaps them.
		EXPECT_TRUE(TestSupport::waitUntil([pid]() { return processGone(pid); }, 3000))
			<< "process " << pid << " left behind";
	}
	EXPECT_EQ("", TestSupport::descriptorsChangedSince(descriptorsAtStart))
		<< "descriptors left open (or closed)";
}

string
RealPoolFixture::appRoot(const string &name, const vector<pair<string, string>> &files) {
	// The counter gives each call a directory of its own, so two roots made from one fixture also
	// become separate groups in app().
	return TestSupport::makeFixtureAppRoot(apps->path(), "approot-" + to_string(appCount++),
		name, REAL_POOL_TEST_USER, files);
}

HeaderList
RealPoolFixture::app(const string &root, const string &type, const HeaderList &extra) {
	HeaderList headers = { { "CORVANE_APP_GROUP_NAME", root },
		{ "CORVANE_APP_ROOT", root }, { "CORVANE_APP_TYPE", type } };
	headers.insert(headers.end(), extra.begin(), extra.end());
	return headers;
}

string
RealPoolFixture::logSinceStart() const {
	return processLog()->since(logOffset);
}

Response
RealPoolFixture::send(const string &request) {
	int fd = harness->connectUnix();
	writeAll(fd, request);
	Response response = readResponse(fd);
	close(fd);
	return response;
}

} // namespace ControllerTest
