/*
 * Checks how runInternalRubyTool chooses a way to start a tool, what it passes on, and what it
 * reports when the tool file cannot be used. The fixture writes small scripts into a temporary
 * directory that serves as the tool directory, and run() calls the function with a fake
 * interpreter. The scripts echo the environment variable and their arguments, so one expected
 * string covers both.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>

#include <Exceptions.h>
#include <ProcessManagement/Ruby.h>

#include "TestSupport.h"

using namespace TestSupport;

namespace {

// Stands in for the interpreter: shows how it was called.
const char FAKE_RUBY[] =
	"#!/bin/sh\n"
	"echo \"ruby:$CORVANE_LOCATION_CONFIGURATION_FILE:$*\"\n";

class RubyToolTest: public ::testing::Test {
protected:
	TempDir dir;
	std::string ruby;

	void SetUp() override {
		ruby = dir.file("fake-ruby");
		writeExecutable(ruby, FAKE_RUBY);
	}

	void writeExecutable(const std::string &path, const std::string &content) {
		writeFile(path, content);
		chmod(path.c_str(), 0755);
	}

	std::string run(const std::vector<std::string> &args, int &status) {
		SubprocessOutput output;
		runInternalRubyTool(dir.path(), "/etc/corvane/locations.ini", ruby, args,
			&status, &output);
		return output.data;
	}
};

} // anonymous namespace


TEST_F(RubyToolTest, RubyToolsRunThroughTheInterpreter) {
	writeFile(dir.file("config-tool"), "#!/usr/bin/env ruby\nputs 1\n");
	int status = -1;
	// The bare name is looked up in the tool directory, and its full path becomes the
	// interpreter's first argument, before the caller's own.
	EXPECT_EQ("ruby:/etc/corvane/locations.ini:" + dir.file("config-tool") + " --version\n",
		run({ "config-tool", "--version" }, status));
	EXPECT_EQ(0, status);
	// The variable is set for the child alone; this process keeps its environment.
	EXPECT_EQ(nullptr, getenv(LOCATION_CONFIGURATION_FILE_VAR));
}

TEST_F(RubyToolTest, OtherToolsRunDirectly) {
	std::string tool = dir.file("shell-tool");
	writeExecutable(tool, "#!/bin/sh\n"
		"echo \"sh:$CORVANE_LOCATION_CONFIGURATION_FILE:$*\"\nexit 4\n");
	int status = -1;
	EXPECT_EQ("sh:/etc/corvane/locations.ini:a b\n", run({ tool, "a", "b" }, status));
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(4, WEXITSTATUS(status));
}

TEST_F(RubyToolTest, UnreadableToolsStartNothing) {
	writeFile(dir.file("empty-tool"), "");
	int status = -1;
	try {
		run({ "empty-tool" }, status);
		FAIL() << "no exception";
	} catch (const RuntimeException &e) {
		EXPECT_EQ(dir.file("empty-tool") + " is empty", std::string(e.what()));
	}
	try {
		run({ "missing-tool" }, status);
		FAIL() << "no exception";
	} catch (const RuntimeException &e) {
		EXPECT_EQ("Unable to open " + dir.file("missing-tool"), std::string(e.what()));
	}
	// Both calls threw before a child was started, so the initial -1 is untouched.
	EXPECT_EQ(-1, status);
}
