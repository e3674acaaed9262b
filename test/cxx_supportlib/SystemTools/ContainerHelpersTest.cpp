/*
 * Runs container detection against a fake root directory, so that every marker can be staged
 * without a real container. The fixture points a ContainerDetectionInput at a temporary directory,
 * and each test writes marker files below it, or changes the uid or variable, and calls
 * _linuxAutoDetectInContainer again on the same input. Later writes replace earlier ones, so the
 * steps within a test depend on their order. The verdict on the sched text is also tested alone,
 * and one last test touches the real host.
 */
#include <gtest/gtest.h>
#include <TestSupport.h>
#include <SystemTools/ContainerHelpers.h>

#include <string>
#include <sys/stat.h>

using TestSupport::TempDir;
using TestSupport::writeFile;

namespace {

// The number after the opening parenthesis is what matters: 1 here, 48213 in the container sample.
const char HOST_SCHED[] = "systemd (1, #threads: 1)\n"
	"-------------------------------------------------------------------\n"
	"se.exec_start                                :      123456.789012\n";
const char CONTAINER_SCHED[] = "bash (48213, #threads: 1)\n"
	"-------------------------------------------------------------------\n";

// A fake root: markers are created below it as the test needs them.
class ContainerHelpersTest: public ::testing::Test {
protected:
	TempDir root;
	ContainerDetectionInput input;

	void SetUp() override {
		input.rootDir = root.path();
		// Root by default, because the files of process 1 are consulted only for uid 0.
		input.effectiveUid = 0;
		// Parents come first, since mkdir creates a single level.
		mkdir(root.file("proc").c_str(), 0755);
		mkdir(root.file("proc/1").c_str(), 0755);
		mkdir(root.file("run").c_str(), 0755);
		mkdir(root.file("run/systemd").c_str(), 0755);
	}

	void put(const std::string &relativePath, const std::string &content) {
		writeFile(root.file(relativePath), content);
	}

	void setContainerVar(const char *value) {
		input.containerVarSet = true;
		input.containerVar = value;
	}
};

TEST_F(ContainerHelpersTest, NoMarkersMeansNoContainer) {
	EXPECT_FALSE(_linuxAutoDetectInContainer(input));
	input.effectiveUid = 1000;
	EXPECT_FALSE(_linuxAutoDetectInContainer(input));
}

TEST_F(ContainerHelpersTest, DockerEnvFile) {
	put(".dockerenv", "");
	input.effectiveUid = 1000;
	EXPECT_TRUE(_linuxAutoDetectInContainer(input));
}

TEST_F(ContainerHelpersTest, OpenVzMarkers) {
	put("proc/vz", "");
	EXPECT_TRUE(_linuxAutoDetectInContainer(input));
	// The host side of OpenVZ has /proc/bc too.
	put("proc/bc", "");
	EXPECT_FALSE(_linuxAutoDetectInContainer(input));
}

TEST_F(ContainerHelpersTest, ProcVzDirectoryDoesNotCount) {
	mkdir(root.file("proc/vz").c_str(), 0755);
	// The marker must be a file; a directory of the same name is ignored.
	EXPECT_FALSE(_linuxAutoDetectInContainer(input));
}

TEST_F(ContainerHelpersTest, ContainerVariableDecides) {
	// The explicit length keeps the embedded NULs, which a plain C string conversion would cut at
	// the first one.
	put("proc/1/environ", std::string("PATH=/bin\0container=lxc\0", 25));
	setContainerVar("");
	EXPECT_FALSE(_linuxAutoDetectInContainer(input));
	setContainerVar("podman");
	EXPECT_TRUE(_linuxAutoDetectInContainer(input));
}

TEST_F(ContainerHelpersTest, SystemdContainerFile) {
	put("proc/1/sched", CONTAINER_SCHED);
	put("run/systemd/container", "");
	// This sched text alone gives true, so a false result shows that the systemd file is consulted
	// earlier and settles the matter.
	EXPECT_FALSE(_linuxAutoDetectInContainer(input));
	put("run/systemd/container", "lxc\n");
	EXPECT_TRUE(_linuxAutoDetectInContainer(input));
}

TEST_F(ContainerHelpersTest, NonRootStopsBeforeProcess1) {
	put("proc/1/environ", std::string("container=lxc\0", 14));
	// The same tree gives two answers: uid 1000 ends with false before environ is looked at, uid 0
	// reads it.
	input.effectiveUid = 1000;
	EXPECT_FALSE(_linuxAutoDetectInContainer(input));
	input.effectiveUid = 0;
	EXPECT_TRUE(_linuxAutoDetectInContainer(input));
}

TEST_F(ContainerHelpersTest, Process1Environment) {
	put("proc/1/environ", std::string("PATH=/bin\0HOME=/\0", 17));
	put("proc/1/sched", HOST_SCHED);
	EXPECT_FALSE(_linuxAutoDetectInContainer(input));
	put("proc/1/environ", std::string("PATH=/bin\0container=docker\0", 28));
	EXPECT_TRUE(_linuxAutoDetectInContainer(input));
}

TEST_F(ContainerHelpersTest, Process1Sched) {
	put("proc/1/sched", HOST_SCHED);
	EXPECT_FALSE(_linuxAutoDetectInContainer(input));
	put("proc/1/sched", CONTAINER_SCHED);
	EXPECT_TRUE(_linuxAutoDetectInContainer(input));
	put("proc/1/sched", "");
	EXPECT_FALSE(_linuxAutoDetectInContainer(input));
	put("proc/1/sched", std::string("\0garbage", 8));
	// Content starting with a NUL proves nothing, so it does not count as a container.
	EXPECT_FALSE(_linuxAutoDetectInContainer(input));
}

TEST_F(ContainerHelpersTest, SchedVerdict) {
	EXPECT_FALSE(_schedShowsForeignPid1("init (1, #threads: 1)\n"));
	EXPECT_TRUE(_schedShowsForeignPid1("init (12, #threads: 1)\n"));
	// 12 and 10 both begin with the digit 1, so a comparison of the first digit alone would fail
	// here.
	EXPECT_TRUE(_schedShowsForeignPid1("init (10, #threads: 1)\n"));
	// The command name may hold parentheses of its own.
	EXPECT_TRUE(_schedShowsForeignPid1("x(1, (77, #threads: 1)\n"));
	EXPECT_FALSE(_schedShowsForeignPid1("x(2) (1, #threads: 1)\n"));
	// Only the first line counts.
	EXPECT_TRUE(_schedShowsForeignPid1("sh (5, #threads: 1)\nfoo (1, bar\n"));
	// A line without any parenthesis counts as foreign.
	EXPECT_TRUE(_schedShowsForeignPid1("no parenthesis\n"));
}

TEST(AutoDetectInContainerTest, DoesNotThrowOnThisHost) {
	// The result depends on where the tests run, so only the absence of an exception is checked.
	EXPECT_NO_THROW(autoDetectInContainer());
}

} // anonymous namespace
