/*
 * Reads process relations from /proc, counts text in logs and backtraces, and builds the roots,
 * options and spawners the smart-spawning tests run with. A test with the fake preloader makes a
 * root, derives options from it, creates a spawner from those and may swap the table between
 * spawns. Spawners created here are also held in `spawners`, which teardown empties first, so that
 * their preloaders are stopped before the inherited checks run.
 */
#include "SmartFixture.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <StrIntTools/StrIntUtils.h>
#include <qel/thread.h>

using namespace std;
using namespace SpawningKit;

namespace SmartTest {

namespace {

// An empty string stands for a process that has gone as well as for a missing field, so callers
// need no exception handling.
string
statusField(pid_t pid, const char *field) {
	string text;
	try {
		text = TestSupport::readFile("/proc/" + toString(pid) + "/status");
	} catch (const std::exception &) {
		return string();
	}
	// The leading newline ties the match to the start of a line. The very first line has none
	// before it and cannot be looked up.
	string key = string("\n") + field + ":";
	string::size_type pos = text.find(key);
	if (pos == string::npos) {
		return string();
	}
	pos += key.size();
	return strip(text.substr(pos, text.find('\n', pos) - pos));
}

} // anonymous namespace

pid_t
parentPid(pid_t pid) {
	string value = statusField(pid, "PPid");
	return value.empty() ? -1 : atoi(value.c_str());
}

vector<pid_t>
childrenOf(pid_t parent) {
	vector<pid_t> result;
	DIR *dir = opendir("/proc");
	while (struct dirent *ent = readdir(dir)) {
		// Process directories have numeric names. One that vanishes during the scan yields parent
		// -1 and matches no real PID.
		if (ent->d_name[0] >= '1' && ent->d_name[0] <= '9'
		 && parentPid(atoi(ent->d_name)) == parent)
		{
			result.push_back(atoi(ent->d_name));
		}
	}
	closedir(dir);
	return result;
}

unsigned int
fifoOpenerThreads() {
	return countOccurrences(qel::thread::all_backtraces(), "FIFO opener: ");
}

// Counts without overlap: "aa" occurs twice in "aaaa". `needle` must not be empty, since the
// search advances by its length.
unsigned int
countOccurrences(const string &text, const string &needle) {
	unsigned int count = 0;
	for (string::size_type pos = text.find(needle); pos != string::npos;
		pos = text.find(needle, pos + needle.size()))
	{
		count++;
	}
	return count;
}

void
SmartFixture::SetUp() {
	// A preloader that closes a connection must not end the test with
	// SIGPIPE; the agent ignores it the same way.
	signal(SIGPIPE, SIG_IGN);
	DirectFixture::SetUp();
}

void
SmartFixture::TearDown() {
	if (scratch == nullptr) {
		return;
	}
	// Dropping the last references destroys the spawners, and with them their preloaders.
	spawners.clear();
	EXPECT_EQ(0u, fifoOpenerThreads()) << qel::thread::all_backtraces();
	// A preloader's output watcher closes its pipe shortly after the
	// preloader has gone: the descriptor check gives it time.
	DirectFixture::TearDown();
}

ApplicationPool2::Options
SmartFixture::smartOptions(const string &appRoot) {
	ApplicationPool2::Options result = options("ruby", appRoot);
	result.spawnMethod = "smart";
	return result;
}

SmartSpawner &
SmartFixture::rackSpawner(const ApplicationPool2::Options &options) {
	auto spawner = make_shared<SmartSpawner>(context.get(), vector<string> {
		"/usr/bin/ruby", installRoot() + "/helper-scripts/rack-preloader.rb" }, options);
	spawners.push_back(spawner);
	return *spawner;
}

string
SmartFixture::makeFakeRoot(const string &table) {
	string script = TestSupport::readFile(TestSupport::sourceRoot()
		+ "/test/agent/Core/SpawningKit/Smart/fake_preloader.py");
	string root = makeAppRoot("", { { "fake_preloader.py", script },
		{ "config.ru", "run lambda { |env| [200, {}, []] }\n" } });
	setTable(root, table);
	return root;
}

void
SmartFixture::setTable(const string &appRoot, const string &table) {
	string path = appRoot + "/table.json";
	// Written beside the table and renamed over it, so a running preloader sees the old table or
	// the new one, never half of one. The mode lets the test user read what root wrote.
	TestSupport::writeFile(path + ".new", table);
	chmod((path + ".new").c_str(), 0644);
	rename((path + ".new").c_str(), path.c_str());
}

ApplicationPool2::Options
SmartFixture::fakeOptions(const string &appRoot) {
	ApplicationPool2::Options result = smartOptions(appRoot);
	result.environmentVariables = keep(encodeEnvironment({
		{ "FAKE_PRELOADER_TABLE", appRoot + "/table.json" } }));
	return result;
}

SmartSpawner &
SmartFixture::fakeSpawner(const ApplicationPool2::Options &options) {
	auto spawner = make_shared<SmartSpawner>(context.get(), vector<string> {
		"/usr/bin/python3", options.appRoot.toString() + "/fake_preloader.py" }, options);
	spawners.push_back(spawner);
	return *spawner;
}

Result
SmartFixture::smartSpawn(Spawner &spawner, const ApplicationPool2::Options &options) {
	Result result = spawner.spawn(options);
	spawned.push_back(result.pid);
	return result;
}

SpawnException
SmartFixture::smartFailure(Spawner &spawner, const ApplicationPool2::Options &options) {
	return failureOf(spawner, options, SPAWN_THROUGH_PRELOADER);
}

} // namespace SmartTest
