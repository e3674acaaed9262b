// The spawn-env-setupper's pieces that need no user switch: the directory
// chain to the application root, the command line of a failed exec, the
// login-shell choice, the environment defaults and given variables, and the
// link-refusing writes through directory descriptors. The runs themselves are
// tested as root in test/system/test_spawn_env_setupper*.py.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <json/json.h>

#include <Exceptions.h>
#include <TestSupport.h>
#include "SpawnEnvSetupper/Environment.h"
#include "SpawnEnvSetupper/NextCommand.h"
#include "SpawnEnvSetupper/WorkDirHandles.h"
#include "SpawnEnvSetupper/WorkingDirectory.h"

using namespace SpawnEnvSetupper;

namespace {

// The path itself comes last in the chain, and the root yields a single entry rather than an empty
// list.
TEST(SpawnEnvSetupperTest, ParentDirectoriesFromTheTopDown) {
	struct Case { std::string path; std::vector<std::string> expected; };
	const Case cases[] = {
		{"/srv/apps/blog", {"/srv", "/srv/apps", "/srv/apps/blog"}},
		{"/srv", {"/srv"}},
		{"/", {"/"}},
	};
	for (const Case &c: cases) {
		EXPECT_EQ(c.expected, inferAllParentDirectories(c.path)) << c.path;
	}
}

TEST(SpawnEnvSetupperTest, CommandArgsToString) {
	// The arguments are joined by single spaces without quoting, so "exec app" can no longer be
	// told from two arguments. The null pointer ends the list, and a list without one is accepted
	// when it is empty.
	EXPECT_EQ("/bin/sh -c exec app", commandArgsToString({"/bin/sh", "-c", "exec app", nullptr}));
	EXPECT_EQ("", commandArgsToString({nullptr}));
	EXPECT_EQ("", commandArgsToString({}));
}

TEST(SpawnEnvSetupperTest, LoginShellOnlyForTheFourShellsWhenAsked) {
	// The shell's base name has to match exactly: "bash" without a directory passes, while
	// "/bin/bash-5" does not.
	struct Case { const char *setting; std::string shell; bool expected; };
	const Case cases[] = {
		{"true", "/bin/zsh", true},
		{"true", "/bin/bash", true},
		{"true", "/usr/bin/ksh", true},
		{"true", "/bin/sh", true},
		{"true", "bash", true},
		{"true", "", false},
		{"true", "/usr/bin/fish", false},
		{"true", "/bin/bash-5", false},
		{"false", "/bin/bash", false},
		{nullptr, "/bin/bash", false},
	};
	for (const Case &c: cases) {
		Json::Value args(Json::objectValue);
		// A null setting leaves the member out, which must count as false.
		if (c.setting != nullptr) {
			args["load_shell_envvars"] = std::string(c.setting) == "true";
		}
		EXPECT_EQ(c.expected, shouldLoadShellEnvvars(args, c.shell))
			<< (c.setting ? c.setting : "(absent)") << " " << c.shell;
	}
}

// Restores the variables a test changes.
class EnvironmentTest: public testing::Test {
protected:
	// Values from before the test. Each listed name ends up either here or in `absent`, which lets
	// TearDown() tell a variable to restore from one to remove.
	std::map<std::string, std::string> saved;
	std::vector<std::string> absent;

	void SetUp() override {
		// A variable that a test sets, directly or through the code under test, has to be listed
		// here, or it leaks into later tests of the same process.
		const char *names[] = {"PYTHONUNBUFFERED", "NODE_PATH", "RAILS_ENV", "RACK_ENV",
			"WSGI_ENV", "NODE_ENV", "CORVANE_APP_ENV", "PORT", "RUBYOPT",
			"RAILS_RELATIVE_URL_ROOT", "RACK_BASE_URI", "CORVANE_BASE_URI", "GIVEN"};
		for (const char *name: names) {
			const char *value = getenv(name);
			if (value != nullptr) {
				saved[name] = value;
			} else {
				absent.push_back(name);
			}
			// Clearing the variables keeps the caller's environment out of the results. The value
			// was copied above, as the pointer from getenv() may not be used after this.
			unsetenv(name);
		}
	}

	void TearDown() override {
		for (const auto &entry: saved) {
			setenv(entry.first.c_str(), entry.second.c_str(), 1);
		}
		for (const std::string &name: absent) {
			unsetenv(name.c_str());
		}
	}

	static std::string var(const char *name) {
		const char *value = getenv(name);
		// The marker keeps an absent variable apart from one that is set but empty.
		return value ? value : "(unset)";
	}

	// Leaves out `expected_start_port`, `preload_bundler` and `environment_variables`, so a test
	// that needs them adds them itself.
	static Json::Value baseArgs(const std::string &baseUri) {
		Json::Value args(Json::objectValue);
		args["node_libdir"] = "/opt/node";
		args["app_env"] = "staging";
		args["base_uri"] = baseUri;
		return args;
	}
};

TEST_F(EnvironmentTest, DefaultsAndTheBaseUriTrio) {
	// A stale value shows that the base URI "/" removes the three variables and does not merely
	// skip setting them.
	setenv("RACK_BASE_URI", "/old", 1);
	setDefaultEnvvars(baseArgs("/"));
	EXPECT_EQ("1", var("PYTHONUNBUFFERED"));
	EXPECT_EQ("/opt/node", var("NODE_PATH"));
	for (const char *name: {"RAILS_ENV", "RACK_ENV", "WSGI_ENV", "NODE_ENV", "CORVANE_APP_ENV"}) {
		EXPECT_EQ("staging", var(name)) << name;
	}
	EXPECT_EQ("(unset)", var("PORT"));
	EXPECT_EQ("(unset)", var("RUBYOPT"));
	for (const char *name: {"RAILS_RELATIVE_URL_ROOT", "RACK_BASE_URI", "CORVANE_BASE_URI"}) {
		EXPECT_EQ("(unset)", var(name)) << name;
	}

	Json::Value args = baseArgs("/blog");
	// The port is given as a number and arrives as decimal text. Without this member PORT stayed
	// unset above.
	args["expected_start_port"] = 5001;
	setDefaultEnvvars(args);
	EXPECT_EQ("5001", var("PORT"));
	for (const char *name: {"RAILS_RELATIVE_URL_ROOT", "RACK_BASE_URI", "CORVANE_BASE_URI"}) {
		EXPECT_EQ("/blog", var(name)) << name;
	}
}

TEST_F(EnvironmentTest, PreloadedBundlerExtendsRubyopt) {
	Json::Value args = baseArgs("/");
	args["preload_bundler"] = true;
	setDefaultEnvvars(args);
	// With no given RUBYOPT the option is appended to an empty string, hence the leading space.
	EXPECT_EQ(" -r bundler/setup", var("RUBYOPT"));

	args["environment_variables"]["RUBYOPT"] = "-W0";
	// The second call starts from the given value and not from the RUBYOPT that the first call
	// left, otherwise the bundler option would appear twice.
	setDefaultEnvvars(args);
	EXPECT_EQ("-W0 -r bundler/setup", var("RUBYOPT"));
	// Setting the given variables afterwards must not put the bare "-W0" back and lose the bundler
	// option.
	setGivenEnvVars(args);
	EXPECT_EQ("-W0 -r bundler/setup", var("RUBYOPT"));

	args["preload_bundler"] = false;
	// Without preloading, the given value replaces the extended one unchanged.
	setGivenEnvVars(args);
	EXPECT_EQ("-W0", var("RUBYOPT"));
}

TEST_F(EnvironmentTest, GivenVariablesOverrideAndBadNamesAreSkipped) {
	setDefaultEnvvars(baseArgs("/"));
	Json::Value args = baseArgs("/");
	args["environment_variables"]["RACK_ENV"] = "given";
	args["environment_variables"]["GIVEN"] = "x y";
	// A name containing "=" cannot be set. It must cost a warning only, with the other given
	// variables still applied.
	args["environment_variables"]["BAD=NAME"] = "z";
	testing::internal::CaptureStderr();
	setGivenEnvVars(args);
	std::string warnings = testing::internal::GetCapturedStderr();
	EXPECT_EQ("given", var("RACK_ENV"));
	EXPECT_EQ("staging", var("RAILS_ENV"));
	EXPECT_EQ("x y", var("GIVEN"));
	// Joining name and value as "BAD=NAME=z" would have defined BAD, which this rules out.
	EXPECT_EQ("(unset)", var("BAD"));
	EXPECT_NE(std::string::npos, warnings.find(
		"Warning: cannot set environment variable 'BAD=NAME': "));
}

// ---- Writes through directory descriptors ----

struct OpenedDir {
	// Is -1 when the directory could not be opened. The destructor closes it, so a copy of the
	// object would close the same descriptor twice.
	int fd;
	explicit OpenedDir(const std::string &path): fd(openDirectoryNoFollow(path)) { }
	~OpenedDir() { if (fd != -1) close(fd); }
};

TEST(WorkDirHandlesTest, DirectoriesAreOpenedWithoutFollowingLinks) {
	TestSupport::TempDir dir;
	mkdir(dir.file("real").c_str(), 0700);
	mkdir(dir.file("real/sub").c_str(), 0700);
	symlink(dir.file("real").c_str(), dir.file("link").c_str());
	TestSupport::writeFile(dir.file("file"), "");

	EXPECT_NE(-1, OpenedDir(dir.file("real/sub")).fd);
	// Doubled slashes, "." and a trailing slash do not hinder the walk.
	EXPECT_NE(-1, OpenedDir(dir.file("real//./sub/")).fd);
	// Linux answers ENOTDIR for a link opened with O_DIRECTORY|O_NOFOLLOW.
	EXPECT_EQ(-1, OpenedDir(dir.file("link/sub")).fd);
	// A link is refused as the last component too, not just on the way.
	EXPECT_EQ(-1, OpenedDir(dir.file("link")).fd);
	OpenedDir file(dir.file("file"));
	EXPECT_EQ(-1, file.fd);
	// This reads the errno left by the failed open, so no call that may change it belongs in
	// between.
	EXPECT_EQ(ENOTDIR, errno);
}

TEST(WorkDirHandlesTest, ReplacingAFileNeverWritesThroughALink) {
	TestSupport::TempDir dir;
	TestSupport::writeFile(dir.file("target"), "keep");
	symlink(dir.file("target").c_str(), dir.file("planted").c_str());
	TestSupport::writeFile(dir.file("old"), "old contents that are longer");
	OpenedDir d(dir.path());

	// The name is resolved relative to the descriptor, while the last argument is the path that
	// error messages show.
	writeFileAt(d.fd, "planted", "new", dir.file("planted"));
	writeFileAt(d.fd, "old", "new", dir.file("old"));
	writeFileAt(d.fd, "fresh", "", dir.file("fresh"));

	struct stat buf;
	// lstat() does not follow links, so a link left in place would show up here.
	ASSERT_EQ(0, lstat(dir.file("planted").c_str(), &buf));
	EXPECT_TRUE(S_ISREG(buf.st_mode));
	EXPECT_EQ(0644u, buf.st_mode & 07777);
	EXPECT_EQ("new", TestSupport::readFile(dir.file("planted")));
	// Would read "new" if the write had gone through the planted link.
	EXPECT_EQ("keep", TestSupport::readFile(dir.file("target")));
	// The old contents were longer, so remains of them would show if the file had been overwritten
	// without being cut.
	EXPECT_EQ("new", TestSupport::readFile(dir.file("old")));
	EXPECT_EQ("", TestSupport::readFile(dir.file("fresh")));
	EXPECT_TRUE(existsAt(d.fd, "fresh"));
	EXPECT_FALSE(existsAt(d.fd, "missing"));
}

TEST(WorkDirHandlesTest, WriteFailuresNameTheFile) {
	TestSupport::TempDir dir;
	mkdir(dir.file("subdir").c_str(), 0700);
	OpenedDir d(dir.path());
	try {
		// A directory in the file's place is not removed.
		writeFileAt(d.fd, "subdir", "x", "W/subdir");
		FAIL() << "no exception";
	} catch (const FileSystemException &e) {
		// Position 0 means that the message starts with this text, and "W/subdir" proves that the
		// name comes from the last argument.
		EXPECT_EQ(0u, std::string(e.what()).find("Cannot create file W/subdir: "))
			<< e.what();
	}
	// An invalid descriptor has to fail rather than fall back to the current directory.
	EXPECT_THROW(writeFileAt(-1, "x", "x", "W/x"), FileSystemException);
}

} // anonymous namespace
