// The fixture of the smart-spawning tests: the direct-spawning fixture
// (staged installation, test user, apps.s, leak checks) plus smart
// spawners over our Rack preloader or over the fake preloader
// (fake_preloader.py, which answers fork commands from a table file), and
// the check that no "FIFO opener: " thread outlives a test.
#ifndef _CORVANE_TEST_SMART_FIXTURE_H_
#define _CORVANE_TEST_SMART_FIXTURE_H_

#include <memory>
#include <string>
#include <vector>
#include <sys/types.h>

#include <Core/SpawningKit/SmartSpawner.h>
#include "DirectFixture.h"

namespace SmartTest {

using namespace DirectTest;

// The PPid of a process; -1 when it is gone.
pid_t parentPid(pid_t pid);
// Processes whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent);
// How many registered threads are named "FIFO opener: ...".
unsigned int fifoOpenerThreads();
unsigned int countOccurrences(const std::string &text, const std::string &needle);

class SmartFixture: public DirectFixture {
protected:
	// Spawners made by the test; destroyed (stopping their preloaders)
	// before the leak checks.
	std::vector<std::shared_ptr<SpawningKit::Spawner>> spawners;

	void SetUp() override;
	void TearDown() override;

	// Options of a smart spawn of a Ruby application in `appRoot`.
	ApplicationPool2::Options smartOptions(const std::string &appRoot);
	// A SmartSpawner over our Rack preloader.
	SpawningKit::SmartSpawner &rackSpawner(const ApplicationPool2::Options &options);

	// An application root holding the fake preloader and its table.
	std::string makeFakeRoot(const std::string &table);
	void setTable(const std::string &appRoot, const std::string &table);
	// Options whose environment names the root's table.
	ApplicationPool2::Options fakeOptions(const std::string &appRoot);
	SpawningKit::SmartSpawner &fakeSpawner(const ApplicationPool2::Options &options);

	// Spawns and remembers the pid.
	SpawningKit::Result smartSpawn(SpawningKit::Spawner &spawner,
		const ApplicationPool2::Options &options);
	// The spawn error of a spawn that must fail.
	SpawningKit::SpawnException smartFailure(SpawningKit::Spawner &spawner,
		const ApplicationPool2::Options &options);
};

} // namespace SmartTest

#endif
