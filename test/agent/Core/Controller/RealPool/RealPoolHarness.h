// The request controller harness before the core's own application pool,
// built as the core builds it: one spawning context (over this build's
// staged installation, an instance directory whose apps.s is 1733, the
// controllers' wrapper registry), the spawning-kit factory with its
// direct spawner, and one Pool with self-checks on. Requests start real
// application processes; stop() shuts the controllers down and then
// destroys the pool, which waits until every process is gone.
//
// The configuration is ControllerHarness's, plus
//   "pool": {"max": <pool size, default 6>, "selfchecks": <default true>}
// and controller defaults fit for real applications ("default_python"
// "/usr/bin/python3", "default_nodejs" "/usr/bin/node", "default_ruby"
// "/usr/bin/ruby", "default_user" "nobody", "default_spawn_method"
// "direct") unless given. Application roots are the caller's; owned by a
// test user, their processes run as that user.
#ifndef _CORVANE_TEST_CORE_CONTROLLER_REAL_POOL_HARNESS_H_
#define _CORVANE_TEST_CORE_CONTROLLER_REAL_POOL_HARNESS_H_

#include <memory>
#include <vector>
#include <sys/types.h>
#include <StagedInstallation.h>
#include "Core/ApplicationPool/Pool.h"
#include "Core/SpawningKit/Context.h"
#include "ControllerHarness.h"

namespace ControllerTest {

class RealPoolHarness: public ControllerHarness {
public:
	explicit RealPoolHarness(const Json::Value &config);
	~RealPoolHarness();

	// Idempotent. Afterwards no process of the pool is left.
	void stop();

	ApplicationPool2::Pool &realPool() { return *poolPtr; }
	struct ProcessReport {
		pid_t pid;
		// Sessions it has closed.
		unsigned int processed;
	};

	// The pool's processes, in group and list order.
	std::vector<ProcessReport> processReports();
	std::vector<pid_t> processes();
	// Connections made to the processes' sockets so far.
	int connectionsMade();
	// Checkouts waiting in the groups' and the pool's queues.
	unsigned int waitingCheckouts();

	// Staged once per process, removed at its exit.
	static const TestSupport::StagedInstallation &installation();

private:
	TestSupport::TempDir instanceDir;
	SpawningKit::Context::Schema spawningKitSchema;
	std::unique_ptr<ResourceLocator> resourceLocator;
	std::unique_ptr<SpawningKit::Context> spawningKitContext;
	std::unique_ptr<ApplicationPool2::Context> poolContext;
	ApplicationPool2::PoolPtr poolPtr;
	bool destroyed = false;

	static Json::Value withDefaults(const Json::Value &config);
	template<typename Func> void eachGroup(const Func &func);
	template<typename Func> void eachProcess(const Func &func);
};

} // namespace ControllerTest

#endif
