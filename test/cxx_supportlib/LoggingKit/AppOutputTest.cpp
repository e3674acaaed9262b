/*
 * Follows a line of application output to its destinations: the agent's log, the application's own
 * log file and the in-memory store that convertLog() returns as JSON. A small fixture supplies a
 * configuration whose target is a file in a temporary directory, acquires the application's file
 * and logs through logAppOutput(). The tests then compare what arrived in each place, covering the
 * line format, the level threshold, refused files and the limits of the store. The installed
 * context must exist before a line is logged.
 */
#include <gtest/gtest.h>
#include <LoggingKit/LoggingKit.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "LogTestSupport.h"

using namespace LoggingKit;

namespace {

struct LoggingKitAppOutputTest: public testing::Test {
	TestSupport::TempDir dir;
	std::string logFile = dir.file("agent.log");

	// The target and the stderr setting are added last and so win over the same keys in the given
	// JSON.
	Json::Value configWith(const char *extraJson) {
		Json::Value config = parseJson(extraJson);
		config["target"] = logFile;
		config["redirect_stderr"] = false;
		return config;
	}

	void log(const std::string &message, const std::string &appLogFile = "") {
		// The tests create their files as the running user, so passing that user's IDs makes the
		// owner check succeed.
		AppLogFilePtr file = acquireAppLogFile("group", appLogFile, getuid(), getgid());
		logAppOutput("group", 1234, "out", message.data(), message.size(), file.get());
	}

	std::string agentLog() {
		return TestSupport::readFile(logFile);
	}
};

} // namespace


TEST_F(LoggingKitAppOutputTest, LineFormats) {
	{
		InstalledLogContext installed(configWith("{}"));
		log("hello");
		// An empty message leaves no line, not even a bare prefix, as the expected text below
		// shows.
		log("");
		std::string longMessage(2000, 'x');
		log(longMessage);
		EXPECT_EQ("App 1234 out: hello\nApp 1234 out: " + longMessage + "\n", agentLog());
		EXPECT_EQ(parseJson("{}"), installed.ctx->convertLog()) << "not buffered by default";
	}
	// Emptied because both configurations write to the same file and the comparison below is with
	// its whole content.
	TestSupport::writeFile(logFile, "");
	{
		InstalledLogContext installed(configWith("{\"disable_log_prefix\": true}"));
		// 1000 + 9 + 4 + 3 stays on the stack; 1010 + ... does not.
		std::string nearLimit(1000, 'y'), overLimit(1010, 'z');
		log("hello");
		log(nearLimit);
		log(overLimit);
		EXPECT_EQ("hello\n" + nearLimit + "\n" + overLimit + "\n", agentLog());
	}
}

// Output is logged at notice, which a threshold of warn leaves out. The line must then be missing
// from all three destinations, even with the store switched on. The default threshold lets it
// through.
TEST_F(LoggingKitAppOutputTest, AppOutputLevel) {
	{
		InstalledLogContext installed(configWith("{\"level\": \"warn\", "
			"\"app_output_log_level\": \"notice\", \"buffer_logs\": true}"));
		std::string appLog = dir.file("app.log");
		TestSupport::writeFile(appLog, "");
		log("dropped", appLog);
		EXPECT_EQ("", agentLog());
		EXPECT_EQ("", TestSupport::readFile(appLog));
		EXPECT_EQ(parseJson("{}"), installed.ctx->convertLog());
	}
	InstalledLogContext installed(configWith("{}"));
	log("written");
	EXPECT_EQ("App 1234 out: written\n", agentLog());
}

TEST_F(LoggingKitAppOutputTest, AppLogFileChecks) {
	InstalledLogContext installed(configWith("{}"));
	std::string appLog = dir.file("app.log");

	log("no file yet", dir.file("missing.log"));
	EXPECT_NE(0, access(dir.file("missing.log").c_str(), F_OK)) << "not created";
	EXPECT_NE(std::string::npos, agentLog().find("opening file: " + dir.file("missing.log")
		+ " for logging group failed. Error: No such file or directory\n"));
	EXPECT_NE(std::string::npos, agentLog().find("App 1234 out: no file yet\n"));

	TestSupport::writeFile(appLog, "");
	log("accepted", appLog);
	EXPECT_EQ("App 1234 out: accepted\n", TestSupport::readFile(appLog));

	std::string link = dir.file("link.log");
	ASSERT_EQ(0, symlink(appLog.c_str(), link.c_str()));
	log("through a link", link);
	// Still just the first line: the link leads to an acceptable file, yet nothing is written
	// through it.
	EXPECT_EQ("App 1234 out: accepted\n", TestSupport::readFile(appLog));

	// Opening the device succeeds, so the refusal has to come from checking the type of the opened
	// file.
	log("to a device", "/dev/null");
	EXPECT_NE(std::string::npos, agentLog().find("Logging for App file: /dev/null denied. "
		"It is not a regular file.\n"));
	EXPECT_NE(std::string::npos, agentLog().find("App 1234 out: to a device\n"));
}

TEST_F(LoggingKitAppOutputTest, BufferedLogStore) {
	InstalledLogContext installed(configWith("{\"buffer_logs\": true}"));
	Context &ctx = *installed.ctx;
	for (int i = 1; i <= 1001; i++) {
		std::string line = "line " + std::to_string(i);
		ctx.saveNewLog("group", "42", 2, line.data(), line.size());
	}
	log("from logAppOutput");

	Json::Value doc = ctx.convertLog();
	const Json::Value &combined = doc["group"]["Application process log (combined)"];
	ASSERT_EQ(1000u, combined.size());
	EXPECT_EQ("line 3", combined[0]["line"].asString());
	EXPECT_EQ("42", combined[0]["source_id"].asString());
	EXPECT_TRUE(combined[0]["timestamp"].isUInt64());
	EXPECT_EQ("from logAppOutput", combined[999]["line"].asString());
	EXPECT_EQ("1234", combined[999]["source_id"].asString());

	std::string content1 = "a\nb\n", content2 = "c";
	ctx.saveMonitoredFileLog("other", "/x.log", 6, content1.data(), content1.size());
	// Saving the same file again replaces its earlier lines, so "a" and "b" are gone and "c"
	// remains.
	ctx.saveMonitoredFileLog("other", "/x.log", 6, content2.data(), content2.size());
	doc = ctx.convertLog();
	EXPECT_EQ(parseJson("{\"Application process log (combined)\": [], \"/x.log\": [\"c\"]}"),
		doc["other"]);

	// Keys the store's table cannot hold are skipped.
	std::string tooLong(256, 'g');
	ctx.saveNewLog("", "1", 1, "x", 1);
	ctx.saveNewLog(tooLong, "1", 1, "x", 1);
	ctx.saveMonitoredFileLog("third", tooLong.data(), tooLong.size(), "x", 1);
	// The two groups are "group" and "other". "third" is missing although its own name would fit,
	// because its only entry had a file name that was too long.
	EXPECT_EQ(2u, ctx.convertLog().size());
}
