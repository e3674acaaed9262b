// The fixture of the controller tests through the real application pool:
// a RealPoolHarness, fixture application roots owned by the test user, the
// process's log at debug level in one file, and the check that a test
// leaves no application process and no descriptor behind once the harness
// has stopped.
//
// The log is installed before the first thread starts and never changed
// again: the applications' output watchers, detached threads, may read the
// logging context after their test has ended.
//
// These tests need root and the accounts of scripts/setup-test-users.sh;
// without them they are skipped with a message saying so.
#ifndef _CORVANE_TEST_CORE_CONTROLLER_REAL_POOL_FIXTURE_H_
#define _CORVANE_TEST_CORE_CONTROLLER_REAL_POOL_FIXTURE_H_

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <sys/types.h>
#include <TestSupport.h>
#include "ControllerTestSupport.h"
#include "RealPoolHarness.h"

namespace ControllerTest {

extern const char REAL_POOL_TEST_USER[];

class RealPoolFixture: public testing::Test {
protected:
	std::unique_ptr<TestSupport::TempDir> apps;
	std::unique_ptr<RealPoolHarness> harness;

	void SetUp() override;
	void TearDown() override;

	void start(const Json::Value &config = Json::Value(Json::objectValue));
	// Stops the harness and checks that none of the processes it had is
	// left, nor a descriptor.
	void stop();

	// A copy of test/system/fixtures/<name> (or an empty root when `name`
	// is empty) with `files`, owned by the test user.
	std::string appRoot(const std::string &name,
		const std::vector<std::pair<std::string, std::string>> &files
			= std::vector<std::pair<std::string, std::string>>());
	// The secure headers naming the application at `root`, its group
	// name being the root.
	static HeaderList app(const std::string &root, const std::string &type,
		const HeaderList &extra = HeaderList());
	// One request on a new connection; its response.
	Response send(const std::string &request);
	// What was logged since the test began.
	std::string logSinceStart() const;

private:
	unsigned int appCount = 0;
	std::map<int, std::string> descriptorsAtStart;
	off_t logOffset = 0;
	bool skipped = false;
};

} // namespace ControllerTest

#define SKIP_UNLESS_REAL_POOL_POSSIBLE() \
	do { \
		if (geteuid() != 0 || getpwnam(::ControllerTest::REAL_POOL_TEST_USER) == nullptr) { \
			GTEST_SKIP() << "needs root and the test users of " \
				"scripts/setup-test-users.sh"; \
		} \
	} while (false)

#endif
