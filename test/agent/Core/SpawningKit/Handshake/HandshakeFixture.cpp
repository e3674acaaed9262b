#include "HandshakeFixture.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ConfigKit/DummyTranslator.h>
#include <FileTools/PathManip.h>
#include <LoggingKit/Context.h>
#include <LoggingKit/LoggingKit.h>
#include <SystemTools/SystemTime.h>
#include <qel/syscalls.h>
#include <qel/thread.h>

using namespace std;
using namespace SpawningKit;

namespace HandshakeTest {

namespace {

// Sets up what every test shares, before any test takes its baselines.
class Environment: public testing::Environment {
public:
	unique_ptr<TestSupport::TempDir> dir;
	string locations;
	string logPath;
	unique_ptr<LoggingKit::Context> logContext;

	void SetUp() override {
		qel::initialize();
		qel::setup_syscall_interruption_support();
		SystemTime::initialize();
		dir.reset(new TestSupport::TempDir());
		string binDir = extractDirName(TestSupport::agentBinary());
		string src = TestSupport::sourceRoot();
		locations = dir->file("locations.ini");
		TestSupport::writeFile(locations, "[locations]\n"
			"packaging_method=staged\n"
			"bin_dir=" + binDir + "\n"
			"support_binaries_dir=" + binDir + "\n"
			"helper_scripts_dir=" + src + "/src/helper-scripts\n"
			"resources_dir=" + src + "/resources\n"
			"doc_dir=" + src + "/doc\n"
			"ruby_libdir=" + src + "/src/ruby_supportlib\n"
			"node_libdir=" + src + "/src/nodejs_supportlib\n");
		logPath = dir->file("agent.log");
		Json::Value config(Json::objectValue);
		config["level"] = "debug3";
		config["target"] = logPath;
		config["redirect_stderr"] = false;
		logContext.reset(new LoggingKit::Context(config, ConfigKit::DummyTranslator()));
		LoggingKit::context = logContext.get();
	}

	void TearDown() override {
		LoggingKit::context = nullptr;
		logContext.reset();
		dir.reset();
	}
};

Environment *environment = static_cast<Environment *>(
	testing::AddGlobalTestEnvironment(new Environment()));

int
countEntries(const char *path) {
	DIR *dir = opendir(path);
	int count = 0;
	if (dir == nullptr) {
		return -1;
	}
	while (struct dirent *ent = readdir(dir)) {
		if (ent->d_name[0] != '.') {
			count++;
		}
	}
	closedir(dir);
	return count;
}

} // anonymous namespace

const string &locationFile() {
	return environment->locations;
}

const string &logFilePath() {
	return environment->logPath;
}

int countThreads() {
	return countEntries("/proc/self/task");
}

bool pathExists(const string &path) {
	struct stat buf;
	return lstat(path.c_str(), &buf) == 0;
}

PathInfo pathInfo(const string &path) {
	PathInfo info = PathInfo();
	struct stat buf;
	if (lstat(path.c_str(), &buf) == 0) {
		info.exists = true;
		info.type = buf.st_mode & S_IFMT;
		info.mode = buf.st_mode & 07777;
		info.uid = buf.st_uid;
		info.gid = buf.st_gid;
	}
	return info;
}

bool rootWithTestUsers() {
	return geteuid() == 0 && getpwnam("cvn_test_a") != nullptr
		&& getpwnam("cvn_test_b") != nullptr;
}

HandshakeFixture::HandshakeFixture()
	: fdsAtStart(0),
	  threadsAtStart(0),
	  logOffset(0)
{
	resourceLocator.reset(new ResourceLocator(locationFile()));
	registry.finalize();
	context.reset(new Context(schema));
	context->resourceLocator = resourceLocator.get();
	context->wrapperRegistry = &registry;
	context->integrationMode = "standalone";
	context->finalize();

	struct passwd *pw = getpwuid(geteuid());
	struct group *gr = getgrgid(getegid());
	userName = pw->pw_name;
	groupName = gr->gr_name;
	config.appGroupName = "handshake-test";
	config.appRoot = "/tmp";
	config.startCommand = "true";
	config.user = userName;
	config.group = groupName;
	config.startTimeoutMsec = 90000;
}

void
HandshakeFixture::SetUp() {
	fdsAtStart = TestSupport::openDescriptorCount();
	threadsAtStart = countThreads();
	struct stat buf;
	logOffset = stat(logFilePath().c_str(), &buf) == 0 ? buf.st_size : 0;
}

void
HandshakeFixture::TearDown() {
	for (const string &path: workDirs) {
		EXPECT_FALSE(pathExists(path)) << path << " left behind";
	}
	EXPECT_EQ(threadsAtStart, countThreads()) << "threads left behind";
	EXPECT_EQ(fdsAtStart, TestSupport::openDescriptorCount()) << "descriptors left open";
}

unique_ptr<HandshakeSession>
HandshakeFixture::newSession(JourneyType type) {
	return unique_ptr<HandshakeSession>(new HandshakeSession(*context, config, type));
}

void
HandshakeFixture::prepare(HandshakeSession &session, const Json::Value &extraArgs) {
	session.journey.setStepInProgress(SPAWNING_KIT_PREPARATION);
	HandshakePrepare preparation(session, extraArgs);
	try {
		preparation.execute();
	} catch (...) {
		if (session.workDir != nullptr) {
			workDirs.push_back(session.workDir->getPath());
		}
		throw;
	}
	workDirs.push_back(session.workDir->getPath());
}

string
HandshakeFixture::logSinceStart() const {
	string all = TestSupport::readFile(logFilePath());
	return all.size() > (size_t) logOffset ? all.substr(logOffset) : string();
}

} // namespace HandshakeTest
