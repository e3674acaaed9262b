/*
 * Checks the life of a logging configuration, from validation and normalisation through
 * replacement at run time to the closing of descriptors no longer needed. A change is prepared
 * first, which validates it and opens its targets, and takes effect when committed. The commit
 * installs a new realisation and queues the old one, which stays usable for threads still logging
 * until a collector or the context's destruction disposes of it. The logging macros work through
 * the process-wide context pointer, so most tests install a context for their own scope and then
 * inspect its realisation, the log files and the state of the descriptors.
 */
#include <gtest/gtest.h>
#include <LoggingKit/LoggingKit.h>
#include <Exceptions.h>
#include <FileTools/PathManip.h>
#include <atomic>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "LogTestSupport.h"

using namespace LoggingKit;

namespace {

// F_GETFD changes nothing and fails for a closed descriptor. It tells just that the number is in
// use, so a number taken again by another open counts as open.
bool
isOpen(int fd) {
	return fcntl(fd, F_GETFD) != -1;
}

// Returns the joined validation errors for one target value, or an empty string when it is
// accepted.
std::string
validateTargetMessage(const char *targetJson) {
	Schema schema;
	ConfigKit::Store store(schema);
	std::vector<ConfigKit::Error> errors;
	Json::Value updates(Json::objectValue);
	// The value is wrapped in an object and taken out again, so that bare values such as null or 5
	// can be given as well.
	updates["target"] = parseJson(std::string("{\"t\": ") + targetJson + "}")["t"];
	store.update(updates, errors);
	return ConfigKit::toString(errors);
}

// Waits, without any time assertion, until the collector queue is empty.
void
waitForCollector(Context &ctx) {
	// Has no time limit of its own: the loop ends when the collector has disposed of each replaced
	// realisation, so a context that keeps them for long would hold up the test here.
	while (ctx.getOldConfigRlzCount() > 0) {
		usleep(1000);
	}
}

// Applies a change in both steps. A failed assertion returns from this helper before the commit,
// but the calling test continues.
void
change(Context &ctx, const Json::Value &updates) {
	std::vector<ConfigKit::Error> errors;
	Context::ConfigChangeRequest request;
	ASSERT_TRUE(ctx.prepareConfigChange(updates, errors, request)) << ConfigKit::toString(errors);
	ctx.commitConfigChange(request);
}

struct LoggingKitContextTest: public testing::Test {
	TestSupport::TempDir dir;
};

} // namespace


TEST(LoggingKitConfigTest, ValidateTargetMessages) {
	// Some targets break more than one rule and so pin down which message is given: an object with
	// "stderr" and "fd" but no "path" is told about the extra key, not about the missing path.
	struct Case {
		const char *target;
		// Empty when the target is valid.
		const char *message;
	} cases[] = {
		{ "null", "" },
		{ "\"/x.log\"", "" },
		{ "{\"stderr\": true}", "" },
		{ "{\"path\": \"/x\", \"stderr\": true}", "" },
		{ "{\"path\": \"/x\", \"fd\": 0}", "" },
		{ "{\"stderr\": false}",
		  "When 'target' is an object containing the 'stderr' key, it must have the 'true' value" },
		{ "{\"path\": 1}",
		  "When 'target' is an object containing the 'path' key, it must be a string" },
		{ "{\"path\": \"/x\", \"fd\": \"3\"}",
		  "When 'target' is an object containing the 'fd' key, it must be an integer" },
		{ "{\"path\": \"/x\", \"fd\": -1}",
		  "When 'target' is an object containing the 'fd' key, it must be 0 or greater" },
		{ "{\"path\": \"/x\", \"fd\": 3, \"stderr\": true}",
		  "'target' may contain either the 'fd' or the 'stderr' key, but not both" },
		{ "{\"stderr\": true, \"fd\": 3}",
		  "When 'target' is an object containing the 'stderr' key, it may not contain any other keys" },
		{ "{\"fd\": 3}",
		  "When 'target' is an object, it must contain either the 'stderr' or 'path' key" },
		{ "5", "'target' must be either a string or an object" },
	};
	for (const Case &c : cases) {
		EXPECT_EQ(c.message, validateTargetMessage(c.target)) << c.target;
	}

	Schema schema;
	ConfigKit::Store store(schema);
	std::vector<ConfigKit::Error> errors;
	// Level names are case-sensitive, so "INFO" is refused. The array is reported twice, once for
	// its type and once by the level validator.
	EXPECT_FALSE(store.update(parseJson("{\"level\": \"INFO\", \"app_output_log_level\": []}"), errors));
	// Per-key type errors first, then the validators'.
	EXPECT_EQ("'app_output_log_level' must be a string; "
		"'level' must be one of 'crit', 'error', 'warn', 'notice', 'info', 'debug', "
		"'debug2' or 'debug3'; "
		"'app_output_log_level' must be one of 'crit', 'error', 'warn', 'notice', 'info', "
		"'debug', 'debug2' or 'debug3'", ConfigKit::toString(errors));
}

TEST_F(LoggingKitContextTest, DefaultsAndNormalisation) {
	{
		InstalledLogContext installed(Json::Value(Json::objectValue));
		ConfigRealization *rlz = installed.ctx->getConfigRealization();
		EXPECT_EQ(NOTICE, rlz->level);
		EXPECT_EQ(NOTICE, rlz->appOutputLogLevel);
		EXPECT_EQ(STDERR_TARGET, rlz->targetType);
		// Descriptor 2 is the process's standard error.
		EXPECT_EQ(2, rlz->targetFd);
		EXPECT_EQ(NO_TARGET, rlz->fileDescriptorLogTargetType);
		EXPECT_EQ(-1, rlz->fileDescriptorLogTargetFd);
		EXPECT_FALSE(rlz->saveLog);
		EXPECT_FALSE(rlz->disableLogPrefix);
		EXPECT_TRUE(rlz->finalized);
		EXPECT_EQ(NOTICE, getLevel());
	}

	char cwd[4096];
	ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
	// The relative target below needs a known working directory. That directory and the umask
	// belong to the whole process, so both are put back at the end.
	ASSERT_EQ(0, chdir(dir.path().c_str()));
	mkdir("log", 0755);
	// With a fixed umask of 022 the 0600 found below must come from the mode asked for at
	// creation; a strict umask of the user running the tests could otherwise produce it.
	mode_t oldUmask = umask(022);
	{
		InstalledLogContext installed(parseJson("{\"level\": \"5\", \"target\": \"log/x.log\","
			" \"redirect_stderr\": false}"));
		ConfigKit::Store config = installed.ctx->getConfig();
		// Numeric levels count from crit at 0, so "5" is debug, and the configuration stores the
		// name.
		EXPECT_EQ("debug", config["level"].asString());
		// The temporary directory may itself be reached through a link, while the stored path has
		// its links resolved.
		std::string realDir = canonicalizePath(dir.path());
		// A target given as a string is stored as an object with an absolute path, so a later
		// change of working directory does not affect it.
		EXPECT_EQ(realDir + "/log/x.log", config["target"]["path"].asString());
		EXPECT_EQ(FILE_TARGET, installed.ctx->getConfigRealization()->targetType);
		int flags = fcntl(installed.ctx->getConfigRealization()->targetFd, F_GETFD);
		EXPECT_TRUE(flags != -1 && (flags & FD_CLOEXEC)) << "a program we run would inherit the log";
		struct stat buf;
		ASSERT_EQ(0, stat("log/x.log", &buf));
		EXPECT_EQ(0600u, buf.st_mode & 0777);
	}
	// An existing file keeps its mode.
	ASSERT_EQ(0, chmod("log/x.log", 0644));
	{
		InstalledLogContext installed(parseJson("{\"target\": \"log/x.log\","
			" \"redirect_stderr\": false}"));
		struct stat buf;
		ASSERT_EQ(0, stat("log/x.log", &buf));
		EXPECT_EQ(0644u, buf.st_mode & 0777);
	}
	umask(oldUmask);
	ASSERT_EQ(0, chdir(cwd));
}

// Descriptor messages are absent from the main log at warn. Once they have a target of their own
// they are written there even at crit, marked as debug, while the main log drops an error line.
TEST_F(LoggingKitContextTest, LevelGateAndFileDescriptorLog) {
	std::string logFile = dir.file("main.log");
	std::string fdLogFile = dir.file("fd.log");
	Json::Value config(Json::objectValue);
	config["level"] = "warn";
	config["target"] = logFile;
	config["redirect_stderr"] = false;
	InstalledLogContext installed(config);

	P_ERROR("error line");
	P_WARN("warn line");
	P_NOTICE("notice line");
	// The descriptor numbers here and below serve as text to look for in the log.
	P_LOG_FILE_DESCRIPTOR_OPEN(7);
	std::string content = TestSupport::readFile(logFile);
	EXPECT_NE(std::string::npos, content.find("[ E "));
	EXPECT_NE(std::string::npos, content.find("]: warn line\n"));
	EXPECT_EQ(std::string::npos, content.find("notice line"));
	EXPECT_EQ(std::string::npos, content.find("File descriptor"));

	Json::Value updates(Json::objectValue);
	updates["level"] = "crit";
	updates["file_descriptor_log_target"] = fdLogFile;
	change(*installed.ctx, updates);
	P_LOG_FILE_DESCRIPTOR_OPEN(7);
	P_LOG_FILE_DESCRIPTOR_CLOSE(8);
	P_LOG_FILE_DESCRIPTOR_PURPOSE(9, "the " << "socket");
	P_ERROR("not at crit");
	std::string fdLog = TestSupport::readFile(fdLogFile);
	EXPECT_NE(std::string::npos, fdLog.find("[ D "));
	EXPECT_NE(std::string::npos, fdLog.find("]: File descriptor opened: 7\n"));
	EXPECT_NE(std::string::npos, fdLog.find("]: File descriptor closed: 8\n"));
	EXPECT_NE(std::string::npos, fdLog.find("]: File descriptor purpose: 9: the socket\n"));
	EXPECT_EQ(std::string::npos, TestSupport::readFile(logFile).find("not at crit"));

	setLevel(DEBUG3);
	EXPECT_EQ(DEBUG3, getLevel());
	// The levels run from 0 to 7, so 8 is the first invalid one. It must leave the level alone and
	// be reported in the log.
	setLevel((Level) 8);
	EXPECT_EQ(DEBUG3, getLevel());
	EXPECT_NE(std::string::npos, TestSupport::readFile(logFile).find(
		"Ignoring an attempt to set an invalid log level: 8"));
}

// Statements test a copy of the installed context's level without a call: it
// must follow every change at once, and only the installed context's.
TEST_F(LoggingKitContextTest, LevelTestFollowsTheInstalledContext) {
	std::string mainLog = dir.file("main.log");
	std::string otherLog = dir.file("other.log");
	InstalledLogContext installed(parseJson("{\"level\": \"crit\", \"target\": \""
		+ mainLog + "\", \"redirect_stderr\": false}"));
	// Tries all 8 x 8 pairs of threshold and message level. A message passes when its level is not
	// above the threshold: at warn, which is 2, the probes for 0, 1 and 2 appear and the other
	// five do not.
	for (int active = CRIT; active <= DEBUG3; active++) {
		setLevel((Level) active);
		EXPECT_EQ(active, getLevel());
		for (int level = CRIT; level <= DEBUG3; level++) {
			P_LOG((Level) level, "probe " << active << "/" << level);
		}
	}
	std::string content = TestSupport::readFile(mainLog);
	for (int active = CRIT; active <= DEBUG3; active++) {
		for (int level = CRIT; level <= DEBUG3; level++) {
			// The leading bracket and the closing newline make sure that a whole message is
			// matched and not part of another.
			std::string probe = "]: probe " + std::to_string(active) + "/"
				+ std::to_string(level) + "\n";
			EXPECT_EQ(level <= active, content.find(probe) != std::string::npos) << probe;
		}
	}

	setLevel(WARN);
	std::unique_ptr<Context> other(new Context(parseJson("{\"level\": \"debug3\", \"target\": \""
		+ otherLog + "\", \"redirect_stderr\": false}"), ConfigKit::DummyTranslator()));
	// Commits a change on a context that is not installed; the level test must go on using the
	// installed one's warn.
	change(*other, parseJson("{\"level\": \"debug2\"}"));
	EXPECT_EQ(WARN, getLevel()) << "a context that is not installed changes nothing";
	P_NOTICE("notice while main is installed");

	// Assigning the pointer alone has to bring the level along: debug2 for the other context,
	// notice with none installed, and warn when the first one returns.
	LoggingKit::context = other.get();
	EXPECT_EQ(DEBUG2, getLevel());
	P_DEBUG2("debug2 while other is installed");
	P_DEBUG3("debug3 while other is installed");
	LoggingKit::context = nullptr;
	EXPECT_EQ(NOTICE, getLevel());
	// Put back before the test ends, because `other` is declared last and destroyed first, and the
	// pointer would then refer to a context that is gone.
	LoggingKit::context = installed.ctx.get();
	EXPECT_EQ(WARN, getLevel());

	EXPECT_EQ(std::string::npos, TestSupport::readFile(mainLog).find("notice while"));
	std::string otherContent = TestSupport::readFile(otherLog);
	EXPECT_NE(std::string::npos, otherContent.find("]: debug2 while other is installed\n"));
	EXPECT_EQ(std::string::npos, otherContent.find("debug3 while"));
}

// Preparation can fail in two ways: an exception when a target cannot be opened, or false with a
// list of errors when a value is invalid. Either way the same realisation must stay in use, which
// comparing the pointers shows.
TEST_F(LoggingKitContextTest, FailedPrepareLeavesLoggingUnchanged) {
	InstalledLogContext installed(parseJson("{\"redirect_stderr\": false}"));
	ConfigRealization *before = installed.ctx->getConfigRealization();
	std::string badPath = dir.file("missing-dir/x.log");
	Json::Value updates(Json::objectValue);
	// The directory does not exist, so the path passes validation and fails when it is opened.
	updates["target"] = badPath;
	updates["level"] = "debug";

	std::vector<ConfigKit::Error> errors;
	Context::ConfigChangeRequest request;
	try {
		installed.ctx->prepareConfigChange(updates, errors, request);
		FAIL();
	} catch (const FileSystemException &e) {
		EXPECT_EQ("Cannot open " + badPath + " for writing", e.brief());
	}
	EXPECT_EQ(before, installed.ctx->getConfigRealization());
	EXPECT_EQ(NOTICE, getLevel());

	updates = parseJson("{\"level\": \"nonsense\"}");
	// A fresh request, as the first one was left behind by the exception.
	Context::ConfigChangeRequest request2;
	EXPECT_FALSE(installed.ctx->prepareConfigChange(updates, errors, request2));
	EXPECT_EQ(before, installed.ctx->getConfigRealization());
}

// Null does not mean "keep the present target": it replaces the log file with standard error, as
// if no target had been given.
TEST_F(LoggingKitContextTest, NullTargetMeansStderr) {
	InstalledLogContext installed(parseJson("{\"target\": \"" + dir.file("x.log")
		+ "\", \"redirect_stderr\": false}"));
	change(*installed.ctx, parseJson("{\"target\": null}"));
	EXPECT_EQ(STDERR_TARGET, installed.ctx->getConfigRealization()->targetType);
	EXPECT_EQ(2, installed.ctx->getConfigRealization()->targetFd);
}

// Ownership of a given descriptor passes to the logger at the commit and not before. From then on
// the realisations using it share it, and it is closed when the last of them has been collected.
TEST_F(LoggingKitContextTest, GivenDescriptorsLiveAsLongAsARealisationUsesThem) {
	int fd = open(dir.file("given.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
	ASSERT_NE(-1, fd);
	Json::Value target(Json::objectValue);
	// With a descriptor given, the path is for display: output goes to given.log, which the
	// descriptor was opened on.
	target["path"] = "/var/log/shown-only.log";
	target["fd"] = fd;
	Json::Value updates(Json::objectValue);
	updates["target"] = target;
	InstalledLogContext installed(parseJson("{\"redirect_stderr\": false}"), 1000);

	{
		// Prepared and dropped: the descriptor stays the caller's.
		std::vector<ConfigKit::Error> errors;
		Context::ConfigChangeRequest request;
		ASSERT_TRUE(installed.ctx->prepareConfigChange(updates, errors, request));
	}
	// The request went out of scope without a commit and must not have closed a descriptor it did
	// not yet own.
	EXPECT_TRUE(isOpen(fd));

	change(*installed.ctx, updates);
	Json::Value inspected = installed.ctx->inspectConfig()["target"];
	// The descriptor number is left out of the inspected values; just the path is shown.
	EXPECT_EQ(parseJson("{\"path\": \"/var/log/shown-only.log\"}"), inspected["user_value"]);
	EXPECT_EQ(parseJson("{\"path\": \"/var/log/shown-only.log\"}"), inspected["effective_value"]);

	// A newer realisation of the same target keeps writing after the
	// replaced one has been collected.
	setLevel(INFO);
	// Changing the level made a second realisation with the same descriptor. Collecting the first
	// must not close it, or the newer one would write to a closed descriptor.
	waitForCollector(*installed.ctx);
	EXPECT_TRUE(isOpen(fd));
	P_NOTICE("still reaches the given descriptor");
	EXPECT_NE(std::string::npos, TestSupport::readFile(dir.file("given.log")).find(
		"still reaches the given descriptor"));

	// Once no realisation uses it, the collector closes it.
	change(*installed.ctx, parseJson("{\"target\": {\"stderr\": true}}"));
	waitForCollector(*installed.ctx);
	EXPECT_FALSE(isOpen(fd));
}

TEST_F(LoggingKitContextTest, CollectorAndDestructionCloseReplacedFiles) {
	std::string first = dir.file("first.log");
	InstalledLogContext installed(parseJson("{\"target\": \"" + first
		+ "\", \"redirect_stderr\": false}"), 1000);
	int firstFd = installed.ctx->getConfigRealization()->targetFd;

	// Reopening by path, as after log rotation.
	change(*installed.ctx, parseJson("{\"target\": \"" + first + "\"}"));
	int secondFd = installed.ctx->getConfigRealization()->targetFd;
	// The new file was opened while the old one was still open, so the numbers have to differ even
	// though the path is the same.
	EXPECT_NE(firstFd, secondFd);
	waitForCollector(*installed.ctx);
	// Checked before other files are opened, since a later open could take the freed number and
	// make it look open.
	EXPECT_FALSE(isOpen(firstFd));
	EXPECT_TRUE(isOpen(secondFd));

	// Has no short collection delay set, so the replaced realisation is still queued when the
	// count is read.
	std::unique_ptr<Context> longGrace(new Context(parseJson("{\"target\": \"" + first
		+ "\", \"redirect_stderr\": false}"), ConfigKit::DummyTranslator()));
	int replacedFd = longGrace->getConfigRealization()->targetFd;
	change(*longGrace, parseJson("{\"target\": \"" + dir.file("second.log") + "\"}"));
	EXPECT_EQ(1u, longGrace->getOldConfigRlzCount());
	EXPECT_TRUE(isOpen(replacedFd));
	// Destroying the context must close what is still waiting in the queue, without waiting for
	// the collector.
	longGrace.reset();
	EXPECT_FALSE(isOpen(replacedFd));
}

// One thread logs without pause while 20 commits switch between two files, starting with b and
// ending with a. Every line must arrive once and in one piece, in either file, although a commit
// may fall between choosing the target and writing to it.
TEST_F(LoggingKitContextTest, CommitWhileAnotherThreadLogs) {
	std::string a = dir.file("a.log");
	std::string b = dir.file("b.log");
	InstalledLogContext installed(parseJson("{\"target\": \"" + a
		+ "\", \"redirect_stderr\": false}"));
	std::atomic<bool> stop(false);
	std::atomic<unsigned int> written(0);
	std::thread logger([&]() {
		while (!stop.load()) {
			P_NOTICE("line from the logging thread");
			written++;
		}
	});
	// Makes sure the other thread is really logging before the first commit.
	while (written.load() < 100) {
		usleep(100);
	}
	for (int i = 0; i < 20; i++) {
		change(*installed.ctx, parseJson("{\"target\": \"" + (i % 2 ? a : b) + "\"}"));
	}
	// Another 100 lines after the last commit show that logging still works with the final target.
	unsigned int target = written.load() + 100;
	while (written.load() < target) {
		usleep(100);
	}
	stop = true;
	logger.join();

	// Each file is opened again several times during the loop, so the total comes out right only
	// if opening appends and does not truncate.
	std::string all = TestSupport::readFile(a) + TestSupport::readFile(b);
	unsigned int lines = 0;
	std::string::size_type pos = 0, end;
	while ((end = all.find('\n', pos)) != std::string::npos) {
		std::string line = all.substr(pos, end - pos);
		// The header must be at the very start of the line, which a line torn or mixed with
		// another would fail.
		ASSERT_EQ(0u, line.find("[ N ")) << line;
		ASSERT_NE(std::string::npos, line.find(" ]: line from the logging thread")) << line;
		lines++;
		pos = end + 1;
	}
	// Nothing may follow the last newline, as that would be a line cut short.
	EXPECT_EQ(pos, all.size());
	EXPECT_EQ(written.load(), lines);
}

// The translator puts "log_" before the key names the caller sees. The level is therefore given as
// "log_level", and the error must use that name too and not the internal "level".
TEST_F(LoggingKitContextTest, InvalidInitialConfiguration) {
	ConfigKit::PrefixTranslator translator;
	translator.setPrefixAndFinalize("log_");
	try {
		Context ctx(parseJson("{\"log_level\": \"loud\"}"), translator);
		FAIL();
	} catch (const ArgumentException &e) {
		EXPECT_EQ(std::string("Invalid initial configuration: 'log_level' must be one of "
			"'crit', 'error', 'warn', 'notice', 'info', 'debug', 'debug2' or 'debug3'"), e.what());
	}
	// The constructor threw, so no context may have been left installed.
	EXPECT_EQ(nullptr, LoggingKit::context);
}
