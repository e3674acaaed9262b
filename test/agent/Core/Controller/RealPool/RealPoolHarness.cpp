/*
 * Builds the spawning context and the application pool in the constructor, hands the pool to the
 * base harness, and reads counts out of it while requests run. The caller's configuration is
 * completed with defaults before the base class sees it; the pool settings are read from the
 * caller's own copy. Reports walk groups, then process lists, then sockets where needed, under the
 * pool's lock. The controllers are stopped before the pool is destroyed, and the destructor takes
 * the same path.
 */
#include "RealPoolHarness.h"

#include <sys/stat.h>
#include <boost/thread/locks.hpp>
#include "Core/ApplicationPool/Group.h"
#include "Core/ApplicationPool/Process.h"
#include "Core/ApplicationPool/Socket.h"
#include "Core/SpawningKit/Factory.h"
#include "TestPorts.h"

namespace ControllerTest {

using namespace std;
using namespace ApplicationPool2;

const TestSupport::StagedInstallation &
RealPoolHarness::installation() {
	static TestSupport::StagedInstallation staged;
	return staged;
}

Json::Value
RealPoolHarness::withDefaults(const Json::Value &config) {
	Json::Value result = config;
	Json::Value &controller = result["controller"];
	const char *defaults[][2] = {
		{ "default_python", "/usr/bin/python3" },
		{ "default_nodejs", "/usr/bin/node" },
		{ "default_ruby", "/usr/bin/ruby" },
		{ "default_user", "nobody" },
		{ "default_spawn_method", "direct" },
	};
	for (const auto &entry: defaults) {
		// Presence decides, not the value. With no "controller" object given, operator[] has just
		// made a null member, so all defaults go in.
		if (!controller.isMember(entry[0])) {
			controller[entry[0]] = entry[1];
		}
	}
	return result;
}

RealPoolHarness::RealPoolHarness(const Json::Value &config)
	: ControllerHarness(withDefaults(config))
{
	chmod(instanceDir.path().c_str(), 0755);
	string apps = instanceDir.file("apps.s");
	mkdir(apps.c_str(), 0755);
	// mkdir's mode is cut by the umask, so chmod sets the exact bits: other users may create and
	// reach entries but not list them, and the sticky bit keeps them from removing each other's.
	chmod(apps.c_str(), 01733);

	resourceLocator.reset(new ResourceLocator(installation().locationFile()));
	spawningKitContext.reset(new SpawningKit::Context(spawningKitSchema,
		TestSupport::ownPortRangeConfig()));
	// The context gets a bare pointer; the locator is declared before it and so is destroyed after
	// it.
	spawningKitContext->resourceLocator = resourceLocator.get();
	spawningKitContext->wrapperRegistry = &wrapperRegistry();
	spawningKitContext->integrationMode = "standalone";
	spawningKitContext->instanceDir = instanceDir.path();
	spawningKitContext->finalize();

	poolContext.reset(new Context());
	poolContext->spawningKitFactory = make_shared<SpawningKit::Factory>(
		spawningKitContext.get());
	poolContext->finalize();
	poolPtr = make_shared<Pool>(poolContext.get());
	const Json::Value poolConfig = config.get("pool", Json::Value(Json::objectValue));
	poolPtr->setMax(poolConfig.get("max", Pool::DEFAULT_MAX).asUInt());
	poolPtr->enableSelfChecking(poolConfig.get("selfchecks", true).asBool());
	appPool = poolPtr;
}

RealPoolHarness::~RealPoolHarness() {
	// The pool must go down here: the base destructor runs only after poolPtr has been released.
	stop();
}

void
RealPoolHarness::stop() {
	ControllerHarness::stop();
	if (!destroyed) {
		destroyed = true;
		poolPtr->destroy();
		// The pool keeps the spawn-error pages it wrote (in the system's
		// temporary directory) for the administrator; a test's go with
		// it. With no page to keep, all are removed.
		poolContext->setMaxErrorPages(0);
	}
}

template<typename Func>
void
RealPoolHarness::eachGroup(const Func &func) {
	boost::lock_guard<PoolMutex> l(poolPtr->syncher);
	StringKeyTable<GroupPtr>::Iterator it(poolPtr->groups);
	while (*it != nullptr) {
		func(*it.getValue());
		it.next();
	}
}

template<typename Func>
void
RealPoolHarness::eachProcess(const Func &func) {
	eachGroup([&func](const Group &group) {
		// Detached processes are walked too, so one that has left the other lists is still
		// reported.
		for (const ProcessList *list: { &group.enabledProcesses, &group.disablingProcesses,
			&group.disabledProcesses, &group.detachedProcesses })
		{
			for (const ProcessPtr &process: *list) {
				func(*process);
			}
		}
	});
}

vector<RealPoolHarness::ProcessReport>
RealPoolHarness::processReports() {
	vector<ProcessReport> reports;
	eachProcess([&reports](const Process &process) {
		reports.push_back({ process.getPid(), process.processed });
	});
	return reports;
}

vector<pid_t>
RealPoolHarness::processes() {
	vector<pid_t> pids;
	for (const ProcessReport &report: processReports()) {
		pids.push_back(report.pid);
	}
	return pids;
}

int
RealPoolHarness::connectionsMade() {
	int count = 0;
	eachProcess([&count](const Process &process) {
		for (const Socket &socket: process.getSockets()) {
			boost::lock_guard<boost::mutex> l(socket.connectionPoolLock);
			count += socket.totalConnections;
		}
	});
	return count;
}

unsigned int
RealPoolHarness::waitingCheckouts() {
	unsigned int count = 0;
	eachGroup([&count](const Group &group) { count += group.getWaitlist.size(); });
	// eachGroup has given the lock back by now, so it is taken again for the pool's own queue.
	boost::lock_guard<PoolMutex> l(poolPtr->syncher);
	return count + poolPtr->getWaitlist.size();
}

} // namespace ControllerTest
