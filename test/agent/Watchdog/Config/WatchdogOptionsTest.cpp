// The watchdog's --core-password-file option through the real option
// parser: the password is stored as the string that --ctl would give, and a
// file that cannot serve ends the process (hence the death tests) with
// status 1 and a message that names it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include <ConfigKit/ConfigKit.h>
#include <WrapperRegistry/Registry.h>
#include "Watchdog/WatchdogOptions.h"
#include "Watchdog/WatchdogSchema.h"

#include "TestSupport.h"

using namespace std;
using namespace TestSupport;

namespace {

const char PASSWORD_KEY[] = "controller_secure_headers_password";

struct WatchdogOptionsTest: public testing::Test {
	WrapperRegistry::Registry registry;
	unique_ptr<Watchdog::Schema> schema;
	TempDir dir;

	WatchdogOptionsTest() {
		registry.finalize();
		schema.reset(new Watchdog::Schema(&registry));
		writeFile(dir.file("password"), "  s3cret word\t\n");
		writeFile(dir.file("empty"), "");
		writeFile(dir.file("blank"), " \n\t\n");
		symlink(dir.file("password").c_str(), dir.file("link").c_str());
		mkdir(dir.file("dir").c_str(), 0700);
		mkfifo(dir.file("fifo").c_str(), 0600);
	}

	void parse(const vector<string> &options, ConfigKit::Store &store) {
		vector<const char *> argv = { "CorvaneAgent", "watchdog", "--corvane-root",
			"/opt/corvane" };
		for (const string &option : options) {
			argv.push_back(option.c_str());
		}
		Watchdog::parseOptions(argv.size(), argv.data(), store);
	}

	Json::Value passwordAfter(const vector<string> &options) {
		ConfigKit::Store store(*schema);
		parse(options, store);
		return store[PASSWORD_KEY];
	}
};

// `text` as a regular expression that matches only itself.
string
literal(const string &text) {
	string result;
	for (char c : text) {
		if (string(".[]()*+?{}|^$\\").find(c) != string::npos) {
			result += '\\';
		}
		result += c;
	}
	return result;
}

} // namespace


TEST_F(WatchdogOptionsTest, CorePasswordFileGivesTheStrippedContentAsAString) {
	EXPECT_EQ(Json::Value("s3cret word"),
		passwordAfter({ "--core-password-file", dir.file("password") }));
	// The same key as --ctl: of the two, the later one holds.
	EXPECT_EQ(Json::Value("other"), passwordAfter({ "--core-password-file",
		dir.file("password"), "--ctl", string(PASSWORD_KEY) + "=other" }));
	EXPECT_EQ(Json::Value("s3cret word"), passwordAfter({ "--ctl",
		string(PASSWORD_KEY) + "=other", "--core-password-file", dir.file("password") }));
}

TEST_F(WatchdogOptionsTest, CorePasswordFileThatCannotServeEndsWithStatus1) {
	struct Row {
		const char *name;
		const char *file;
		string error;
	} rows[] = {
		{ "missing file", "missing", ": No such file or directory (errno=2)" },
		{ "empty file", "empty", "" },
		{ "empty after stripping", "blank", "" },
		{ "symbolic link", "link", ": Too many levels of symbolic links (errno=40)" },
		{ "directory", "dir", ": not a regular file: Is a directory (errno=21)" },
		// Refused without blocking in the open.
		{ "FIFO", "fifo", ": not a regular file: Invalid argument (errno=22)" },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		string path = dir.file(row.file);
		string expected = row.error.empty()
			? "ERROR: the password file '" + path + "' of --core-password-file is empty.\n"
			: "ERROR: Cannot open '" + path + "' for reading" + row.error + "\n";
		EXPECT_EXIT({
			ConfigKit::Store store(*schema);
			parse({ "--core-password-file", path }, store);
		}, testing::ExitedWithCode(1), "^" + literal(expected) + "$");
	}
}
