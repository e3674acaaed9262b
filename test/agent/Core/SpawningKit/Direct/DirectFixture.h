// The fixture of the direct-spawning tests: a staged installation (from
// scripts/stage-install.sh), a finalized spawning context over it with an
// instance directory whose apps.s is 1733, the agent's log in a file at
// debug level, fixture application roots owned by the test user, a
// minimal session-protocol and HTTP client, and the check that a test
// leaves no process, zombie, work directory or descriptor behind.
//
// Every test here needs root and the accounts of scripts/setup-test-users.sh;
// without them it is skipped with a message saying so.
#ifndef _CORVANE_TEST_DIRECT_FIXTURE_H_
#define _CORVANE_TEST_DIRECT_FIXTURE_H_

#include <gtest/gtest.h>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <pwd.h>
#include <unistd.h>
#include <sys/types.h>

#include <Core/ApplicationPool/Options.h>
#include <Core/SpawningKit/Context.h>
#include <Core/SpawningKit/DirectSpawner.h>
#include <Core/SpawningKit/Exceptions.h>
#include <LogFile.h>
#include <ResourceLocator.h>
#include <StaticString.h>
#include <TestSupport.h>
#include <WrapperRegistry/Registry.h>

namespace DirectTest {

extern const char TEST_USER[];
extern const char CONNECT_PASSWORD[];

// The staged installation's root and location file (staged once).
const std::string &installRoot();
const std::string &locationFile();
const std::string &logFilePath();

using TestSupport::countThreads;
// The uid in /proc/<pid>/status, -1 when the process is gone.
int processUid(pid_t pid);
bool processGone(pid_t pid);
using TestSupport::waitUntil;

// A whole-response HTTP or session exchange over a connected socket.
struct Response {
	int status;
	std::string head;
	std::string body;
};
// Connects to "unix:<path>" or "tcp://host:port"; -1 on failure.
int connectTo(const std::string &address);
// A session-protocol request head (with the connect password).
std::string sessionHead(const std::string &method, const std::string &path,
	const std::vector<std::pair<std::string, std::string>> &extra
		= std::vector<std::pair<std::string, std::string>>());
std::string httpRequest(const std::string &method, const std::string &path,
	const std::string &extraHeaders = std::string());
// Reads one response (Content-Length framed, else to the end; no body after
// HEAD). `buffer` keeps what follows it.
bool readResponse(int fd, std::string &buffer, Response &response,
	bool head = false);

class DirectFixture: public testing::Test {
protected:
	SpawningKit::Context::Schema schema;
	std::unique_ptr<ResourceLocator> resourceLocator;
	WrapperRegistry::Registry registry;
	std::unique_ptr<SpawningKit::Context> context;
	std::unique_ptr<TestSupport::TempDir> scratch;
	std::string instanceDir;
	uid_t testUid;
	gid_t testGid;
	// Application roots of the test (removed at the end) and the pids of
	// the processes it spawned.
	std::vector<std::string> appRoots;
	std::vector<pid_t> spawned;
	// Owned copies of texts that options point to.
	std::list<std::string> texts;

	// A view of a copy of `text` that lives as long as the fixture.
	StaticString keep(const std::string &text);

	DirectFixture();
	void SetUp() override;
	void TearDown() override;

	// Uses `location` (another installation) for the context instead.
	void useLocationFile(const std::string &location);
	// A copy of test/system/fixtures/<name> owned by the test user, or an
	// empty root with `files` (name, content) when `name` is empty.
	std::string makeAppRoot(const std::string &name,
		const std::vector<std::pair<std::string, std::string>> &files
			= std::vector<std::pair<std::string, std::string>>());
	// Options of a direct spawn of `appType` in `appRoot` as the test user.
	ApplicationPool2::Options options(const std::string &appType,
		const std::string &appRoot);
	// Spawns and remembers the pid.
	SpawningKit::Result spawn(const ApplicationPool2::Options &options);
	SpawningKit::SpawnException spawnFailure(const ApplicationPool2::Options &options);
	// The spawn error of a spawn by `spawner` that must fail; when it
	// succeeds, a test failure and a stand-in error of `journeyType`.
	SpawningKit::SpawnException failureOf(SpawningKit::Spawner &spawner,
		const ApplicationPool2::Options &options, SpawningKit::JourneyType journeyType);
	// Closes the process's stdin and waits up to `msec` for it to be gone.
	bool closeStdinAndWaitForExit(SpawningKit::Result &result, unsigned int msec);
	std::string logSinceStart() const;

private:
	std::string locationOverride;
	std::string envvarsText;
	std::map<int, std::string> descriptorsAtStart;
	off_t logOffset;
	std::set<std::string> workDirsAtStart;
	std::set<pid_t> userProcessesAtStart;

	void buildContext(const std::string &location);
	std::set<pid_t> processesOfTestUserInOurRoots() const;
	bool isOurs(const std::string &workDir) const;
};

// Base64 of the NUL-terminated pairs, as the options carry them.
std::string encodeEnvironment(const std::vector<std::pair<std::string, std::string>> &pairs);
std::set<std::string> spawnWorkDirs();
// Our own children that are zombies.
int countZombieChildren();

} // namespace DirectTest

#define SKIP_UNLESS_ROOT_WITH_TEST_USERS() \
	do { \
		if (geteuid() != 0 || getpwnam(::DirectTest::TEST_USER) == nullptr) { \
			GTEST_SKIP() << "needs root and the test users of " \
				"scripts/setup-test-users.sh"; \
		} \
	} while (false)

#endif
