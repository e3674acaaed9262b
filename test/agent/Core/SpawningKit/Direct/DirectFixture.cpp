#include "DirectFixture.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <Core/SpawningKit/Handshake/WorkDirRemover.h>
#include <FileTools/FileManip.h>
#include <FileTools/PathManip.h>
#include <StrIntTools/Base64.h>
#include <StrIntTools/StrIntUtils.h>
#include <SystemTools/SystemTime.h>
#include <qel/syscalls.h>
#include <qel/thread.h>
#include <StagedInstallation.h>
#include <TestPorts.h>

using namespace std;
using namespace SpawningKit;

namespace DirectTest {

const char TEST_USER[] = "cvn_test_a";
const char CONNECT_PASSWORD[] = "0123456789abcdef";

// The log kept to the end of the program; external, so that the store to it
// stays and the leak checker sees the log as reachable.
TestSupport::LogFile *keptLog = nullptr;

namespace {

class Environment: public testing::Environment {
public:
	unique_ptr<TestSupport::StagedInstallation> install;
	unique_ptr<TestSupport::LogFile> log;

	void SetUp() override {
		qel::initialize();
		qel::setup_syscall_interruption_support();
		SystemTime::initialize();
		install.reset(new TestSupport::StagedInstallation());
		log.reset(new TestSupport::LogFile(install->parent().file("agent.log"), "debug"));
	}

	void TearDown() override {
		// Output watchers of processes spawned by the tests run on detached
		// threads that may still log while the program exits: the logging
		// context stays, as an agent's process-wide one does (reachable from
		// a global, so not a leak).
		keptLog = log.release();
		install.reset();
	}
};

Environment *environment = static_cast<Environment *>(
	testing::AddGlobalTestEnvironment(new Environment()));

vector<pid_t>
allPids() {
	vector<pid_t> pids;
	DIR *dir = opendir("/proc");
	while (struct dirent *ent = readdir(dir)) {
		if (ent->d_name[0] >= '0' && ent->d_name[0] <= '9') {
			pids.push_back(atoi(ent->d_name));
		}
	}
	closedir(dir);
	return pids;
}

string
statusField(pid_t pid, const char *field) {
	FILE *f = fopen(("/proc/" + toString(pid) + "/status").c_str(), "r");
	if (f == nullptr) {
		return string();
	}
	char line[512];
	string result;
	size_t len = strlen(field);
	while (fgets(line, sizeof(line), f) != nullptr) {
		if (strncmp(line, field, len) == 0 && line[len] == ':') {
			result = strip(line + len + 1);
			break;
		}
	}
	fclose(f);
	return result;
}

} // anonymous namespace

const string &installRoot() { return environment->install->root(); }
const string &locationFile() { return environment->install->locationFile(); }
const string &logFilePath() { return environment->log->path(); }

int
processUid(pid_t pid) {
	string uid = statusField(pid, "Uid");
	return uid.empty() ? -1 : atoi(uid.c_str());
}

bool
processGone(pid_t pid) {
	return kill(pid, 0) == -1 && errno == ESRCH;
}

int
countZombieChildren() {
	int count = 0;
	string self = toString(getpid());
	for (pid_t pid: allPids()) {
		string state = statusField(pid, "State");
		if (!state.empty() && state[0] == 'Z' && statusField(pid, "PPid") == self) {
			count++;
		}
	}
	return count;
}

set<string>
spawnWorkDirs() {
	set<string> result;
	DIR *dir = opendir("/tmp");
	while (struct dirent *ent = readdir(dir)) {
		if (strncmp(ent->d_name, "corvane.spawn.", 14) == 0) {
			result.insert(ent->d_name);
		}
	}
	closedir(dir);
	return result;
}

string
encodeEnvironment(const vector<pair<string, string>> &pairs) {
	string data;
	for (const auto &p: pairs) {
		data.append(p.first).append(1, '\0').append(p.second).append(1, '\0');
	}
	return modp::b64_encode(data.data(), data.size());
}

int
connectTo(const string &address) {
	int fd;
	if (startsWith(address, "unix:")) {
		string path = address.substr(5);
		struct sockaddr_un addr = sockaddr_un();
		addr.sun_family = AF_UNIX;
		strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
		fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (connect(fd, (struct sockaddr *) &addr, sizeof(addr)) == -1) {
			close(fd);
			return -1;
		}
	} else {
		string hostPort = address.substr(strlen("tcp://"));
		string::size_type colon = hostPort.rfind(':');
		struct sockaddr_in addr = sockaddr_in();
		addr.sin_family = AF_INET;
		addr.sin_port = htons(atoi(hostPort.c_str() + colon + 1));
		inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &addr.sin_addr);
		fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (connect(fd, (struct sockaddr *) &addr, sizeof(addr)) == -1) {
			close(fd);
			return -1;
		}
	}
	struct timeval tv = { 10, 0 };
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	return fd;
}

string
sessionHead(const string &method, const string &path,
	const vector<pair<string, string>> &extra)
{
	vector<pair<string, string>> pairs = {
		{ "REQUEST_URI", path }, { "PATH_INFO", path }, { "SCRIPT_NAME", "" },
		{ "QUERY_STRING", "" }, { "REQUEST_METHOD", method },
		{ "SERVER_NAME", "localhost" }, { "SERVER_PORT", "80" },
		{ "SERVER_SOFTWARE", "Corvane" }, { "SERVER_PROTOCOL", "HTTP/1.1" },
		{ "REMOTE_ADDR", "127.0.0.1" }, { "REMOTE_PORT", "0" },
		{ "CORVANE_CONNECT_PASSWORD", CONNECT_PASSWORD } };
	pairs.insert(pairs.end(), extra.begin(), extra.end());
	string data;
	for (const auto &p: pairs) {
		data.append(p.first).append(1, '\0').append(p.second).append(1, '\0');
	}
	unsigned char size[4] = {
		(unsigned char) (data.size() >> 24), (unsigned char) (data.size() >> 16),
		(unsigned char) (data.size() >> 8), (unsigned char) data.size() };
	return string((const char *) size, 4) + data;
}

string
httpRequest(const string &method, const string &path, const string &extraHeaders) {
	return method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n"
		+ extraHeaders + "\r\n";
}

bool
readResponse(int fd, string &buffer, Response &response, bool head) {
	char buf[65536];
	auto more = [&]() {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n > 0) {
			buffer.append(buf, n);
		}
		return n > 0;
	};
	string::size_type end;
	while ((end = buffer.find("\r\n\r\n")) == string::npos) {
		if (!more()) {
			return false;
		}
	}
	response.head = buffer.substr(0, end + 4);
	buffer.erase(0, end + 4);
	response.status = atoi(response.head.c_str() + response.head.find(' ') + 1);
	response.body.clear();
	if (head) {
		return true;
	}
	string lower = response.head;
	for (char &c: lower) {
		c = tolower(c);
	}
	string::size_type pos = lower.find("\r\ncontent-length:");
	if (pos != string::npos) {
		size_t length = atol(lower.c_str() + pos + 17);
		while (buffer.size() < length) {
			if (!more()) {
				return false;
			}
		}
		response.body = buffer.substr(0, length);
		buffer.erase(0, length);
	} else {
		while (more()) { }
		response.body.swap(buffer);
	}
	return true;
}

DirectFixture::DirectFixture()
	: testUid(-1),
	  testGid(-1),
	  logOffset(0)
{
	registry.finalize();
	struct passwd *pw = getpwnam(TEST_USER);
	if (pw != nullptr) {
		testUid = pw->pw_uid;
		testGid = pw->pw_gid;
	}
}

void
DirectFixture::buildContext(const string &location) {
	context.reset();
	resourceLocator.reset(new ResourceLocator(location));
	context.reset(new Context(schema, TestSupport::ownPortRangeConfig()));
	context->resourceLocator = resourceLocator.get();
	context->wrapperRegistry = &registry;
	context->integrationMode = "standalone";
	context->instanceDir = instanceDir;
	context->finalize();
}

void
DirectFixture::SetUp() {
	if (geteuid() != 0 || testUid == (uid_t) -1) {
		return;
	}
	scratch.reset(new TestSupport::TempDir());
	chmod(scratch->path().c_str(), 0755);
	instanceDir = scratch->file("instance");
	mkdir(instanceDir.c_str(), 0755);
	mkdir((instanceDir + "/apps.s").c_str(), 0755);
	chmod((instanceDir + "/apps.s").c_str(), 01733);
	buildContext(locationFile());

	descriptorsAtStart = TestSupport::openDescriptors();
	workDirsAtStart = spawnWorkDirs();
	logOffset = environment->log->size();
}

void
DirectFixture::useLocationFile(const string &location) {
	buildContext(location);
}

bool
DirectFixture::isOurs(const string &workDir) const {
	// Other test programs may spawn at the same time: a work directory is
	// ours when its arguments name one of our application roots.
	string args;
	try {
		args = TestSupport::readFile(workDir + "/args.json");
	} catch (const std::exception &) {
		return false;
	}
	for (const string &root: appRoots) {
		if (args.find("\"" + root + "\"") != string::npos) {
			return true;
		}
	}
	return false;
}

set<pid_t>
DirectFixture::processesOfTestUserInOurRoots() const {
	set<pid_t> result;
	for (pid_t pid: allPids()) {
		if (processUid(pid) != (int) testUid) {
			continue;
		}
		char target[4096];
		ssize_t n = readlink(("/proc/" + toString(pid) + "/cwd").c_str(),
			target, sizeof(target) - 1);
		string cwd = n > 0 ? string(target, n) : string();
		for (const string &root: appRoots) {
			if (startsWith(cwd, root)) {
				result.insert(pid);
			}
		}
	}
	return result;
}

void
DirectFixture::TearDown() {
	if (scratch == nullptr) {
		return;
	}
	for (pid_t pid: spawned) {
		EXPECT_TRUE(waitUntil([pid]() { return processGone(pid); }, 3000))
			<< "process " << pid << " still there";
	}
	EXPECT_TRUE(waitUntil([this]() { return processesOfTestUserInOurRoots().empty(); },
		3000)) << "processes of " << TEST_USER << " left behind";
	EXPECT_EQ(0, countZombieChildren()) << "zombies left behind";
	// Smart spawns hand their work directories to the background remover.
	WorkDirRemover::drain();
	for (const string &name: spawnWorkDirs()) {
		if (workDirsAtStart.count(name) == 0 && isOurs("/tmp/" + name)) {
			ADD_FAILURE() << "/tmp/" << name << " left behind";
		}
	}
	EXPECT_EQ("", TestSupport::descriptorsChangedSince(descriptorsAtStart))
		<< "descriptors left open (or closed)";
	context.reset();
	for (const string &root: appRoots) {
		removeDirTree(extractDirName(root));
	}
	scratch.reset();
}

string
DirectFixture::makeAppRoot(const string &name,
	const vector<pair<string, string>> &files)
{
	string app = TestSupport::makeFixtureAppRoot(scratch->path(),
		"approot-" + toString(appRoots.size()), name, TEST_USER, files);
	appRoots.push_back(app);
	return app;
}

ApplicationPool2::Options
DirectFixture::options(const string &appType, const string &appRoot) {
	ApplicationPool2::Options options;
	options.appRoot = keep(appRoot);
	options.appGroupName = keep(appRoot);
	options.appType = keep(appType);
	options.spawnMethod = "direct";
	options.user = TEST_USER;
	options.group = TEST_USER;
	options.defaultUser = "nobody";
	options.defaultGroup = "nogroup";
	options.userSwitching = true;
	options.ruby = "/usr/bin/ruby";
	options.python = "/usr/bin/python3";
	options.nodejs = "/usr/bin/node";
	options.apiKey = CONNECT_PASSWORD;
	options.startTimeout = 30000;
	options.environment = "production";
	options.baseURI = "/";
	options.integrationMode = "standalone";
	return options;
}

StaticString
DirectFixture::keep(const string &text) {
	texts.push_back(text);
	return texts.back();
}

Result
DirectFixture::spawn(const ApplicationPool2::Options &options) {
	DirectSpawner spawner(context.get());
	Result result = spawner.spawn(options);
	spawned.push_back(result.pid);
	return result;
}

SpawnException
DirectFixture::spawnFailure(const ApplicationPool2::Options &options) {
	DirectSpawner spawner(context.get());
	return failureOf(spawner, options, SPAWN_DIRECTLY);
}

SpawnException
DirectFixture::failureOf(Spawner &spawner, const ApplicationPool2::Options &options,
	JourneyType journeyType)
{
	try {
		Result result = spawner.spawn(options);
		spawned.push_back(result.pid);
		ADD_FAILURE() << "the spawn succeeded";
	} catch (const SpawnException &e) {
		return e;
	}
	Journey journey(journeyType, false);
	journey.setStepErrored(SPAWNING_KIT_PREPARATION, true);
	Config config;
	return SpawnException(INTERNAL_ERROR, journey, &config);
}

bool
DirectFixture::closeStdinAndWaitForExit(Result &result, unsigned int msec) {
	pid_t pid = result.pid;
	result.stdinFd.close(false);
	bool gone = waitUntil([pid]() { return processGone(pid); }, msec);
	result.stdoutAndErrFd.close(false);
	return gone;
}

string
DirectFixture::logSinceStart() const {
	return environment->log->since(logOffset);
}

} // namespace DirectTest
