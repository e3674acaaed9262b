// This build's installation staged for tests that start real application
// processes as another user: scripts/stage-install.sh copies the agent and
// its helper scripts under a 0755 temporary directory that the test users
// can read, and gives the location file for a resource locator. Fixture
// application roots owned by a test user.
#ifndef _CORVANE_TEST_STAGED_INSTALLATION_H_
#define _CORVANE_TEST_STAGED_INSTALLATION_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <TestSupport.h>

namespace TestSupport {

class StagedInstallation {
public:
	// Stages it; throws std::runtime_error when the script fails.
	StagedInstallation();
	StagedInstallation(const StagedInstallation &) = delete;
	StagedInstallation &operator=(const StagedInstallation &) = delete;

	const std::string &root() const { return installRoot; }
	const std::string &locationFile() const { return locations; }
	// The 0755 directory holding the installation, for more files that the
	// test users must reach; removed with it.
	const TempDir &parent() const { return dir; }

private:
	TempDir dir;
	std::string installRoot;
	std::string locations;
};

// Runs `command` with /bin/sh; its standard output. Throws
// std::runtime_error with the output when it fails.
std::string runShellCommand(const std::string &command);

// `parent`/`dirName`/<name>: a copy of test/system/fixtures/<name>, or an
// empty directory "app" when `name` is empty, plus `files` (name,
// content), all owned by `user` and its primary group. The caller removes
// `parent`/`dirName`.
std::string makeFixtureAppRoot(const std::string &parent, const std::string &dirName,
	const std::string &name, const std::string &user,
	const std::vector<std::pair<std::string, std::string>> &files
		= std::vector<std::pair<std::string, std::string>>());

} // namespace TestSupport

#endif
