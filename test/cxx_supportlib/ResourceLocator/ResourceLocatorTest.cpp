/*
 * Checks the two ways in which ResourceLocator finds its directories: from the [locations] section
 * of a regular file, or from fixed subdirectories of a root path. locationFile() writes the file
 * variant into a temporary directory, with one key left out or lines added as a test needs. The
 * second fixture points HOME into the same temporary directory, so that findSupportBinary can be
 * tried on both the installation and the per-user directory. What it expects depends on the
 * effective user, because root gets no per-user fallback.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <Exceptions.h>
#include <ResourceLocator.h>
#include <TestSupport.h>

using namespace std;

namespace {

const char *const KEYS[] = {
	"packaging_method", "bin_dir", "support_binaries_dir", "helper_scripts_dir",
	"resources_dir", "doc_dir", "ruby_libdir", "node_libdir"
};

class ResourceLocatorTest: public ::testing::Test {
protected:
	TestSupport::TempDir dir;

	string locationFile(const string &skipKey = "", const string &extra = "") {
		// A bin_dir in another section must not be picked up, neither instead of the right one nor
		// when that one is missing.
		string content = "[other]\nbin_dir = /wrong\n[locations]\n";
		for (const char *key : KEYS) {
			if (key != skipKey) {
				content += string(key) + " = /opt/" + key + "\n";
			}
		}
		content += extra;
		string path = dir.file("locations.ini");
		TestSupport::writeFile(path, content);
		return path;
	}

	// Returns the exception's text, or a marker string that matches no expected message when the
	// constructor succeeds.
	string missingOptionMessage(const string &path) {
		try {
			ResourceLocator locator(path);
		} catch (const RuntimeException &e) {
			return e.what();
		}
		return "(no error)";
	}
};

TEST_F(ResourceLocatorTest, ReadsEveryKeyOfALocationFile) {
	// bin_dir now appears twice in the section; the later line wins.
	string path = locationFile("", "bin_dir = /opt/second-bin\n");
	ResourceLocator locator(path);
	EXPECT_EQ(path, locator.getInstallSpec());
	EXPECT_EQ("/opt/packaging_method", locator.getPackagingMethod());
	EXPECT_EQ("/opt/second-bin", locator.getBinDir());
	EXPECT_EQ("/opt/support_binaries_dir", locator.getSupportBinariesDir());
	EXPECT_EQ("/opt/helper_scripts_dir", locator.getHelperScriptsDir());
	EXPECT_EQ("/opt/resources_dir", locator.getResourcesDir());
	EXPECT_EQ("/opt/doc_dir", locator.getDocDir());
	EXPECT_EQ("/opt/ruby_libdir", locator.getRubyLibDir());
	EXPECT_EQ("/opt/node_libdir", locator.getNodeLibDir());
}

TEST_F(ResourceLocatorTest, EveryKeyIsRequired) {
	for (const char *key : KEYS) {
		string path = locationFile(key);
		EXPECT_EQ("Option '" + string(key) + "' missing in file '" + path + "'",
			missingOptionMessage(path));
	}
	string noSection = dir.file("empty.ini");
	TestSupport::writeFile(noSection, "[something]\nbin_dir = /x\n");
	EXPECT_EQ("Option 'packaging_method' missing in file '" + noSection + "'",
		missingOptionMessage(noSection));
}

TEST_F(ResourceLocatorTest, AnythingButARegularFileIsASourceTree) {
	// Neither root holds these subdirectories and the second does not exist at all, yet
	// construction succeeds and the getters give paths beneath the root.
	const string roots[] = { dir.path(), dir.file("does-not-exist") };
	for (const string &root : roots) {
		ResourceLocator locator(root);
		EXPECT_EQ("unknown", locator.getPackagingMethod());
		EXPECT_EQ(root + "/bin", locator.getBinDir());
		EXPECT_EQ(root + "/buildout/support-binaries", locator.getSupportBinariesDir());
		EXPECT_EQ(root + "/src/helper-scripts", locator.getHelperScriptsDir());
		EXPECT_EQ(root + "/resources", locator.getResourcesDir());
		EXPECT_EQ(root + "/doc", locator.getDocDir());
		EXPECT_EQ(root + "/src/ruby_supportlib", locator.getRubyLibDir());
		EXPECT_EQ(root + "/src/nodejs_supportlib", locator.getNodeLibDir());
	}
}

TEST_F(ResourceLocatorTest, UnreadableLocationFileIsAFileSystemError) {
	if (geteuid() == 0) {
		GTEST_SKIP() << "root reads every file";
	}
	string path = locationFile();
	chmod(path.c_str(), 0);
	EXPECT_THROW(ResourceLocator locator(path), FileSystemException);
}

class FindSupportBinaryTest: public ResourceLocatorTest {
protected:
	string savedHome;
	bool hadHome = false;

	// Runs before a test builds its locator, so the temporary HOME is in place for each lookup.
	// hadHome tells an unset HOME from an empty one, and the value is copied because setenv may
	// invalidate getenv's pointer.
	void SetUp() override {
		const char *home = getenv("HOME");
		hadHome = home != nullptr;
		savedHome = hadHome ? home : "";
		setenv("HOME", dir.file("home").c_str(), 1);
	}

	void TearDown() override {
		if (hadHome) {
			setenv("HOME", savedHome.c_str(), 1);
		} else {
			unsetenv("HOME");
		}
	}

	// Creates the missing parent directories, then the file. For /a/b/tool the parent is /a/b; the
	// path goes to the shell in single quotes and must not contain one.
	void makeExecutable(const string &path) {
		string parent = path.substr(0, path.rfind('/'));
		string command = "mkdir -p '" + parent + "'";
		ASSERT_EQ(0, system(command.c_str()));
		TestSupport::writeFile(path, "#!/bin/sh\n");
	}
};

TEST_F(FindSupportBinaryTest, PrefersTheInstallation) {
	// The root is not a regular file, so the source tree layout applies and the installed binary
	// belongs in root/buildout/support-binaries.
	ResourceLocator locator(dir.file("root"));
	string installed = locator.getSupportBinariesDir() + "/CorvaneAgent";
	makeExecutable(installed);
	makeExecutable(locator.getUserSupportBinariesDir() + "/CorvaneAgent");
	EXPECT_EQ(installed, locator.findSupportBinary("CorvaneAgent"));
}

TEST_F(FindSupportBinaryTest, UserDirectoryIsUnderHome) {
	ResourceLocator locator(dir.file("root"));
	EXPECT_EQ(dir.file("home") + "/.corvane/support-binaries/6.1.0",
		locator.getUserSupportBinariesDir());
}

TEST_F(FindSupportBinaryTest, FallsBackToTheUserDirectoryUnlessRoot) {
	ResourceLocator locator(dir.file("root"));
	string perUser = locator.getUserSupportBinariesDir() + "/CorvaneAgent";
	makeExecutable(perUser);
	string installed = locator.getSupportBinariesDir() + "/CorvaneAgent";
	if (geteuid() == 0) {
		// HOME may belong to whoever started us; root never runs from it.
		try {
			locator.findSupportBinary("CorvaneAgent");
			FAIL() << "expected RuntimeException";
		} catch (const RuntimeException &e) {
			// The per-user file does exist here, so the message must leave out that place.
			EXPECT_EQ("Support binary CorvaneAgent not found (tried: " + installed + ")",
				string(e.what()));
		}
	} else {
		EXPECT_EQ(perUser, locator.findSupportBinary("CorvaneAgent"));
	}
}

TEST_F(FindSupportBinaryTest, NamesBothPlacesWhenMissing) {
	if (geteuid() == 0) {
		GTEST_SKIP() << "root does not look in the per-user directory";
	}
	ResourceLocator locator(dir.file("root"));
	try {
		locator.findSupportBinary("nothing");
		FAIL() << "expected RuntimeException";
	} catch (const RuntimeException &e) {
		// The places are listed in the order of the search, installation first.
		EXPECT_EQ("Support binary nothing not found (tried: "
			+ locator.getSupportBinariesDir() + "/nothing and "
			+ locator.getUserSupportBinariesDir() + "/nothing)", string(e.what()));
	}
}

} // namespace
