// SpawnEnvSetupper::Context: what one run of the spawn-env-setupper knows.
//
// A run is one single-threaded process; the context lives in its main
// function from start to exec (or exit).
#ifndef _CORVANE_SPAWN_ENV_SETUPPER_CONTEXT_H_
#define _CORVANE_SPAWN_ENV_SETUPPER_CONTEXT_H_

#include <string>
#include <boost/cstdint.hpp>
#include <json/json.h>

#include "Core/SpawningKit/JourneyStep.h"
#include "SpawnEnvSetupper/WorkDirHandles.h"

namespace SpawnEnvSetupper {

enum Mode: boost::uint32_t {
	// "--before": as the core's user, preparing the process.
	BEFORE,
	// "--after": as the application's user, right before the application.
	AFTER
};

struct Context {
	// The spawn work directory, as given on the command line.
	std::string workDir;
	Mode mode;
	// The parsed args.json; null until read.
	Json::Value args;
	// SUBPROCESS_SPAWN_ENV_SETUPPER_BEFORE_SHELL or ..._AFTER_SHELL; fixed.
	SpawningKit::JourneyStep step;
	// The work directory's descriptors, opened at the start of the run.
	WorkDirHandles dirs;

	Context()
		: mode(BEFORE),
		  step(SpawningKit::SUBPROCESS_SPAWN_ENV_SETUPPER_BEFORE_SHELL)
		{ }
};

} // namespace SpawnEnvSetupper

#endif
