/*
 * Checks how an application's Corvanefile.json is read, by turning each outcome, a parsed
 * configuration or an exception, into one line of text and comparing it with the expected line.
 * The cases go from the content of the file through its size and syntax to the kind of file and
 * its permissions. Where the answer depends on the user, the parse runs in a child process, either
 * as the user running the tests or as nobody, and the expectation is chosen to match.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <AppTypeDetector/AppLocalConfig.h>
#include <StrIntTools/StrIntUtils.h>

#include "Outcome.h"
#include "TestSupport.h"

using namespace TestSupport;
using namespace AppTypeDetectorTest;

namespace {

// The marker appears just when the flag is true, so a missing file, an empty object and an
// explicit false with no command all read "config: ".
std::string
describe(const AppLocalConfig &config) {
	return "config: " + config.appStartCommand
		+ (config.appSupportsVindraProtocol ? " [vindra]" : "");
}

std::string
parseOutcome(const std::string &root) {
	return outcomeOf([&]() {
		return describe(parseAppLocalConfigFile(root));
	});
}

bool
runningAsRoot() {
	return geteuid() == 0;
}

// Application roots in a temporary directory that the user nobody may enter.
class AppLocalConfigTest: public ::testing::Test {
protected:
	TempDir dir;

	void SetUp() override {
		// Others need search permission here; without it nobody would be refused at this directory
		// and would never reach the file under test.
		chmod(dir.path().c_str(), 0755);
	}

	std::string makeRoot(const std::string &name) {
		std::string root = dir.file(name);
		// An existing directory is fine too, which lets a test ask for the same name again and
		// overwrite the file in it.
		mkdir(root.c_str(), 0755);
		return root;
	}

	std::string configPath(const std::string &root) {
		return root + "/Corvanefile.json";
	}

	void writeConfig(const std::string &root, const std::string &content) {
		writeFile(configPath(root), content);
		// Sets the mode regardless of the umask, so that the child running as nobody can read the
		// file.
		chmod(configPath(root).c_str(), 0644);
	}

	// A JSON object of exactly `size` bytes that sets a start command.
	std::string paddedConfig(size_t size) {
		std::string head = "{\"app_start_command\": \"run\", \"padding\": \"";
		std::string tail = "\"}";
		// The fixed parts take 41 and 2 bytes, so a size of 524287 gets 524244 filler characters.
		// A size below 43 would wrap around in the unsigned subtraction.
		return head + std::string(size - head.size() - tail.size(), 'x') + tail;
	}
};

struct ContentCase {
	const char *name;
	const char *content;
	// "<path>" stands for the file's path.
	const char *expected;
};

// Types are checked strictly: a null start command is an error although an absent one gives the
// empty default, and the number 1 does not pass for true.
const ContentCase CONTENT_CASES[] = {
	{ "both keys", "{\"app_start_command\": \"bundle exec puma\", "
		"\"app_supports_vindra_protocol\": true}", "config: bundle exec puma [vindra]" },
	{ "empty object", "{}", "config: " },
	{ "comments and unknown keys", "// leading comment\n{ /* inline */ \"app_start_command\": "
		"\"./start\", \"other\": [1, {\"x\": 2}], \"app_supports_vindra_protocol\": false }",
		"config: ./start" },
	{ "empty start command", "{\"app_start_command\": \"\"}", "config: " },
	{ "array at the top", "[\"app_start_command\"]",
		"RuntimeException: Config file <path> is not valid: top-level JSON object expected" },
	{ "string at the top", "\"text\"",
		"RuntimeException: Config file <path> is not valid: top-level JSON object expected" },
	{ "start command true", "{\"app_start_command\": true}",
		"RuntimeException: Config file <path> is not valid: key 'app_start_command' must be a string" },
	{ "start command null", "{\"app_start_command\": null}",
		"RuntimeException: Config file <path> is not valid: key 'app_start_command' must be a string" },
	{ "protocol flag as text", "{\"app_supports_vindra_protocol\": \"yes\"}",
		"RuntimeException: Config file <path> is not valid: key "
		"'app_supports_vindra_protocol' must be a boolean" },
	{ "protocol flag as number", "{\"app_supports_vindra_protocol\": 1}",
		"RuntimeException: Config file <path> is not valid: key "
		"'app_supports_vindra_protocol' must be a boolean" },
};

} // anonymous namespace

TEST_F(AppLocalConfigTest, Contents) {
	for (const ContentCase &c: CONTENT_CASES) {
		SCOPED_TRACE(c.name);
		std::string root = makeRoot("app");
		writeConfig(root, c.content);
		// The path lies in a temporary directory and is known only at run time, hence the
		// placeholder in the table.
		EXPECT_EQ(replaceAll(c.expected, "<path>", configPath(root)), parseOutcome(root));
	}
}

TEST_F(AppLocalConfigTest, MissingFileGivesTheDefaults) {
	EXPECT_EQ("config: ", parseOutcome(makeRoot("app")));
	// The directory itself missing is the same ENOENT.
	EXPECT_EQ("config: ", parseOutcome(dir.file("nonexistent")));
}

TEST_F(AppLocalConfigTest, RootIsJoinedAsText) {
	std::string root = makeRoot("app");
	// An array is valid JSON but not an accepted document, so it provokes an error that quotes the
	// path. The root's trailing slash and the joining one both show up in it.
	writeConfig(root, "[]");
	EXPECT_EQ("RuntimeException: Config file " + root + "//Corvanefile.json is not valid: "
		"top-level JSON object expected", parseOutcome(root + "/"));
}

TEST_F(AppLocalConfigTest, SizeLimit) {
	std::string root = makeRoot("app");
	std::string refused = "SecurityException: Error parsing " + configPath(root)
		+ ": file exceeds size limit of 512 KB";

	// 512 KB is 524288 bytes, and the limit itself is already refused: 524287 is the largest size
	// that passes. The last case, at 1048593 bytes, goes well beyond the limit.
	writeConfig(root, paddedConfig(524287));
	EXPECT_EQ("config: run", parseOutcome(root));
	writeConfig(root, paddedConfig(524288));
	EXPECT_EQ(refused, parseOutcome(root));
	writeConfig(root, paddedConfig(2 * 524288 + 17));
	EXPECT_EQ(refused, parseOutcome(root));
}

// Root's parse errors do not quote the file that the application's owner
// wrote; everybody else's do.
TEST_F(AppLocalConfigTest, SyntaxErrorMessages) {
	std::string root = makeRoot("app");
	// The closing brace is missing. The text is 30 characters long, so the reader complains at
	// column 31, just past the end.
	writeConfig(root, "{\"app_start_command\": \"secret\"");
	std::string prefix = "RuntimeException: Error parsing " + configPath(root);

	if (runningAsRoot()) {
		EXPECT_EQ(prefix + " (error messages suppressed for security reasons)",
			parseOutcome(root));
	}
	// When the tests run as root, the detailed message can be seen only from a child running as
	// nobody; any other user gets it directly.
	if (!runningAsRoot() || nobodyExists()) {
		std::string outcome = outcomeInChild(runningAsRoot(), [&]() {
			return describe(parseAppLocalConfigFile(root));
		});
		// The reader's own messages: position and complaint.
		std::string expected = prefix + ": * Line 1, Column 31\n";
		EXPECT_EQ(expected, outcome.substr(0, expected.size())) << outcome;
		EXPECT_NE(std::string::npos, outcome.find("Missing ',' or '}'")) << outcome;
		EXPECT_EQ(std::string::npos, outcome.find("suppressed")) << outcome;
	}
}

namespace {

struct FileKindCase {
	const char *name;
	// Creates the object under test at `path`; `scratch` is a second path, outside the application
	// root, for the target of a link.
	std::function<void (const std::string &path, const std::string &scratch)> make;
	// "<path>" stands for the file's path.
	const char *expectedAsRoot;
	// Applies to nobody and to any other user without root's rights. Links are followed for them,
	// so the outcome depends on the target.
	const char *expectedOtherwise;
};

const char NOT_REGULAR[] = "RuntimeException: Config file <path> is not valid: not a regular file";

std::string
linkRefused() {
	// The errno is inserted from the constant because its number differs between platforms.
	return "FileSystemException(errno " + toString(ELOOP)
		+ "): Error opening '<path>' for reading";
}

} // anonymous namespace

// Each kind of file in the place of Corvanefile.json, read in a child that an
// alarm kills when the read blocks: as the test's user (root here) and as
// nobody.
TEST_F(AppLocalConfigTest, FileKinds) {
	// The table keeps pointers into this string, so it has to live as long as the table does.
	const std::string loopRefused = linkRefused();
	const FileKindCase cases[] = {
		{ "FIFO without a writer", [](const std::string &path, const std::string &) {
			mkfifo(path.c_str(), 0666);
		}, NOT_REGULAR, NOT_REGULAR },
		{ "directory", [](const std::string &path, const std::string &) {
			mkdir(path.c_str(), 0755);
		}, NOT_REGULAR, NOT_REGULAR },
		{ "link to a regular file", [](const std::string &path, const std::string &scratch) {
			writeFile(scratch, "{\"app_start_command\": \"linked\"}");
			chmod(scratch.c_str(), 0644);
			symlink(scratch.c_str(), path.c_str());
		}, loopRefused.c_str(), "config: linked" },
		{ "link to a FIFO", [](const std::string &path, const std::string &scratch) {
			mkfifo(scratch.c_str(), 0666);
			symlink(scratch.c_str(), path.c_str());
		}, loopRefused.c_str(), NOT_REGULAR },
		{ "link to a device", [](const std::string &path, const std::string &) {
			symlink("/dev/null", path.c_str());
		}, loopRefused.c_str(), NOT_REGULAR },
		{ "dangling link", [](const std::string &path, const std::string &scratch) {
			// The target is never created. Following the link gives the same result as a missing
			// file, whereas root is refused at the link itself.
			symlink(scratch.c_str(), path.c_str());
		}, loopRefused.c_str(), "config: " },
	};

	unsigned int number = 0;
	for (const FileKindCase &c: cases) {
		SCOPED_TRACE(c.name);
		// A new root and target for each case, such as app0 with target0, because mkfifo, mkdir
		// and symlink fail on a path that already exists.
		std::string root = makeRoot("app" + toString(number));
		c.make(configPath(root), dir.file("target" + toString(number)));
		number++;
		auto parse = [&]() {
			return describe(parseAppLocalConfigFile(root));
		};
		std::string path = configPath(root);

		// When started by root a case is checked twice, first as root and then as nobody;
		// otherwise just the second check runs, as the current user.
		if (runningAsRoot()) {
			EXPECT_EQ(replaceAll(c.expectedAsRoot, "<path>", path), outcomeInChild(false, parse));
		}
		if (!runningAsRoot() || nobodyExists()) {
			EXPECT_EQ(replaceAll(c.expectedOtherwise, "<path>", path),
				outcomeInChild(runningAsRoot(), parse));
		}
	}
}

TEST_F(AppLocalConfigTest, UnreadableFile) {
	if (!runningAsRoot() || !nobodyExists()) {
		GTEST_SKIP() << "needs root to make a file that nobody cannot read";
	}
	std::string root = makeRoot("app");
	writeConfig(root, "{}");
	// Root passes over permission bits, so the refusal shows up only as nobody. Unlike a missing
	// file, an unreadable one is an error and does not give the defaults.
	chmod(configPath(root).c_str(), 0600);
	EXPECT_EQ("FileSystemException(errno " + toString(EACCES) + "): Error opening '"
		+ configPath(root) + "' for reading",
		outcomeInChild(true, [&]() {
			return describe(parseAppLocalConfigFile(root));
		}));
}
