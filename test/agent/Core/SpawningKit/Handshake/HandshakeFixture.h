// The fixture of the handshake tests: a finalized spawning context whose
// resource locator reads a location file pointing at the built
// CorvaneAgent, a spawn configuration, the agent's log captured in a file
// at debug level, and checks that a test leaves no work directory, thread
// or descriptor behind.
#ifndef _CORVANE_TEST_HANDSHAKE_FIXTURE_H_
#define _CORVANE_TEST_HANDSHAKE_FIXTURE_H_

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <sys/types.h>
#include <json/json.h>

#include <Core/SpawningKit/Config.h>
#include <Core/SpawningKit/Context.h>
#include <Core/SpawningKit/Exceptions.h>
#include <Core/SpawningKit/Handshake/Perform.h>
#include <Core/SpawningKit/Handshake/Prepare.h>
#include <Core/SpawningKit/Handshake/Session.h>
#include <FileTools/FileManip.h>
#include <LogFile.h>
#include <ResourceLocator.h>
#include <TestSupport.h>

namespace HandshakeTest {

// The shared installation: a location file in a temporary directory.
const std::string &locationFile();
// The agent's log file (level debug3) for the whole program.
const std::string &logFilePath();

using TestSupport::countThreads;
bool pathExists(const std::string &path);

struct PathInfo {
	bool exists;
	mode_t type;
	mode_t mode;
	uid_t uid;
	gid_t gid;
};
PathInfo pathInfo(const std::string &path);

// Whether the test user accounts of scripts/setup-test-users.sh are there
// and we are root.
bool rootWithTestUsers();

class HandshakeFixture: public testing::Test {
protected:
	SpawningKit::Context::Schema schema;
	std::unique_ptr<ResourceLocator> resourceLocator;
	WrapperRegistry::Registry registry;
	std::unique_ptr<SpawningKit::Context> context;
	SpawningKit::Config config;
	std::string userName;
	std::string groupName;
	// Work directories the test's sessions made; all gone at the end.
	std::vector<std::string> workDirs;

	HandshakeFixture();
	void SetUp() override;
	void TearDown() override;

	std::unique_ptr<SpawningKit::HandshakeSession> newSession(
		SpawningKit::JourneyType type = SpawningKit::SPAWN_DIRECTLY);
	// Runs the preparation as a spawner does (the step in progress first)
	// and remembers the work directory.
	void prepare(SpawningKit::HandshakeSession &session,
		const Json::Value &extraArgs = Json::Value());
	// The log written since SetUp().
	std::string logSinceStart() const;

private:
	std::map<int, std::string> descriptorsAtStart;
	int threadsAtStart;
	off_t logOffset;
};

// Runs `body` and returns the SpawnException it throws; fails the test
// when it throws none.
template<typename Body>
SpawningKit::SpawnException
catchSpawnException(Body body) {
	try {
		body();
	} catch (const SpawningKit::SpawnException &e) {
		return e;
	}
	ADD_FAILURE() << "no SpawnException was thrown";
	SpawningKit::Journey journey(SpawningKit::SPAWN_DIRECTLY, false);
	journey.setStepErrored(SpawningKit::SPAWNING_KIT_PREPARATION, true);
	SpawningKit::Config config;
	return SpawningKit::SpawnException(SpawningKit::INTERNAL_ERROR, journey, &config);
}

} // namespace HandshakeTest

#endif
