/*
 * Gives the handshake tests one temporary installation and log file for the whole program, and
 * each test its own context and configuration. The global environment writes the location file
 * before the first test, and the fixture's constructor then builds a context from it. SetUp()
 * records the open descriptors, the thread count and the log size; prepare() notes each work
 * directory; TearDown() compares the state with those records. Sessions and capturers must
 * therefore be gone when the test body ends.
 */
#include "HandshakeFixture.h"

#include <cerrno>
#include <cstdio>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <FileTools/PathManip.h>
#include <SystemTools/SystemTime.h>
#include <qel/syscalls.h>
#include <qel/thread.h>
#include <TestPorts.h>

using namespace std;
using namespace SpawningKit;

namespace HandshakeTest {

namespace {

// Sets up what every test shares, before any test takes its baselines.
class Environment: public testing::Environment {
public:
	unique_ptr<TestSupport::TempDir> dir;
	string locations;
	unique_ptr<TestSupport::LogFile> log;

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
		log.reset(new TestSupport::LogFile(dir->file("agent.log"), "debug3"));
	}

	void TearDown() override {
		// The log file lies in the directory, so it is let go before the directory is.
		log.reset();
		dir.reset();
	}
};

// googletest owns and deletes the object; this pointer only gives the accessors below a way to it.
// They work only after its SetUp() has run, so not during static initialization.
Environment *environment = static_cast<Environment *>(
	testing::AddGlobalTestEnvironment(new Environment()));

} // anonymous namespace

const string &locationFile() {
	return environment->locations;
}

const string &logFilePath() {
	return environment->log->path();
}

bool pathExists(const string &path) {
	struct stat buf;
	// lstat() does not follow links, so a dangling symbolic link still counts as existing.
	return lstat(path.c_str(), &buf) == 0;
}

PathInfo pathInfo(const string &path) {
	PathInfo info = PathInfo();
	struct stat buf;
	if (lstat(path.c_str(), &buf) == 0) {
		info.exists = true;
		info.type = buf.st_mode & S_IFMT;
		// The mask keeps the setuid, setgid and sticky bits with the permissions: a st_mode of
		// 040700 gives type 040000 and mode 0700.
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
	: threadsAtStart(0),
	  logOffset(0)
{
	resourceLocator.reset(new ResourceLocator(locationFile()));
	registry.finalize();
	context.reset(new Context(schema, TestSupport::ownPortRangeConfig()));
	// The context gets plain pointers to members of the fixture, which are declared before it and
	// so are destroyed after it. They are set before finalize().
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
	// Taken after the constructor has run, so whatever the context opened is part of the baseline.
	descriptorsAtStart = TestSupport::openDescriptors();
	threadsAtStart = countThreads();
	logOffset = environment->log->size();
}

void
HandshakeFixture::TearDown() {
	for (const string &path: workDirs) {
		EXPECT_FALSE(pathExists(path)) << path << " left behind";
	}
	EXPECT_EQ(threadsAtStart, TestSupport::settledThreadCount(threadsAtStart))
		<< "threads left behind";
	EXPECT_EQ("", TestSupport::descriptorsChangedSince(descriptorsAtStart))
		<< "descriptors left open (or closed)";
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
		// A preparation can fail before it has made a work directory. If there is one it is noted
		// even so, so that TearDown() also checks the cleanup after a failure.
		if (session.workDir != nullptr) {
			workDirs.push_back(session.workDir->getPath());
		}
		throw;
	}
	workDirs.push_back(session.workDir->getPath());
}

string
HandshakeFixture::logSinceStart() const {
	return environment->log->since(logOffset);
}

} // namespace HandshakeTest
