// A pool context with the test spawner factory, a group's information, and
// helpers that turn a spawn by a forked child into a Process.
#ifndef _CORVANE_TEST_PROCESS_FIXTURE_H_
#define _CORVANE_TEST_PROCESS_FIXTURE_H_

#include <gtest/gtest.h>
#include <json/json.h>

#include <Core/ApplicationPool/BasicGroupInfo.h>
#include <Core/ApplicationPool/Process.h>
#include <Core/ApplicationPool/Options.h>
#include <PoolTestSupport.h>

// Supplies processes by two routes. spawnProcess() has the test factory's spawner start a child
// and passes the result to makeProcess(); processJson() and socketJson() describe a process
// without starting one. The processes get a pointer to groupInfo, which itself points into the
// pool context, so they must not outlive the fixture. The shutdown grace period is static and
// shared by all processes, so the destructor puts the default back for the next test.
class ProcessFixture: public ::testing::Test {
protected:
	TestSupport::PoolTestContext pool;
	ApplicationPool2::BasicGroupInfo groupInfo;
	ApplicationPool2::Options options;
	SpawningKit::SpawnerPtr spawner;

	ProcessFixture() {
		groupInfo.context = pool.context.get();
		groupInfo.name = "/app";
		options.appRoot = "/app";
		options.spawnMethod = "direct";
	}

	~ProcessFixture() {
		ApplicationPool2::Process::setShutdownGraceUsec(
			ApplicationPool2::Process::DEFAULT_SHUTDOWN_GRACE_USEC);
	}

	SpawningKit::Result spawnResult(const TestSupport::ChildBehaviour &behaviour
		= TestSupport::ChildBehaviour())
	{
		// The behaviour goes onto the factory first, because create() and spawn() are given only
		// the options.
		pool.factory->behaviour = behaviour;
		spawner = pool.factory->create(options);
		return spawner->spawn(options);
	}

	TestSupport::TestChild &lastChild() {
		// Needs an earlier spawn, since back() on an empty list is undefined. A later spawn
		// changes which child this means.
		return *pool.factory->lastSpawner->children.back();
	}

	static Json::Value spawnArgs() {
		Json::Value args;
		// Process::create() throws MissingKeyException when the arguments lack this key.
		args["spawner_creation_time"] = Json::UInt64(1);
		return args;
	}

	ApplicationPool2::ProcessPtr makeProcess(const SpawningKit::Result &result) {
		return ApplicationPool2::Process::create(&groupInfo, 1, result, spawnArgs());
	}

	ApplicationPool2::ProcessPtr spawnProcess(const TestSupport::ChildBehaviour &behaviour
		= TestSupport::ChildBehaviour())
	{
		return makeProcess(spawnResult(behaviour));
	}

	// A process described by JSON, with the given pid and sockets.
	static Json::Value processJson(int pid, const Json::Value &sockets) {
		Json::Value json;
		json["pid"] = pid;
		// Pid 1234 gives "gupid-1234". Even a ten-digit pid makes only 16 characters, short of the
		// 21 that abort.
		json["gupid"] = "gupid-" + std::to_string(pid);
		json["spawner_creation_time"] = Json::UInt64(1);
		json["spawn_start_time"] = Json::UInt64(2);
		json["sockets"] = sockets;
		return json;
	}

	static Json::Value socketJson(const std::string &address, int concurrency,
		bool acceptHttpRequests = true, const std::string &protocol = "session")
	{
		Json::Value socket;
		socket["address"] = address;
		socket["protocol"] = protocol;
		socket["concurrency"] = concurrency;
		socket["accept_http_requests"] = acceptHttpRequests;
		return socket;
	}
};

#endif
