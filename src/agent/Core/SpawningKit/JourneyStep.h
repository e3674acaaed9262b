// The vocabulary of a spawn journey: the kinds of journey, the steps a spawn
// passes through (taken by the core, by a preloader or by the new process
// itself) and the states a step can reach, with their text forms.
//
// The text forms are part of the system's outputs: the lower-case step names
// are the step directories of the spawn work directory, the upper-case ones
// appear in error pages and JSON reports. Plain values and pure functions;
// any thread.
#ifndef _CORVANE_SPAWNING_KIT_JOURNEY_STEP_H_
#define _CORVANE_SPAWNING_KIT_JOURNEY_STEP_H_

#include <string>
#include <boost/cstdint.hpp>
#include <StaticString.h>

namespace SpawningKit {

enum JourneyType: boost::uint32_t {
	// The core forks the application process itself.
	SPAWN_DIRECTLY,
	// The core starts a preloader.
	START_PRELOADER,
	// A preloader forks the application process.
	SPAWN_THROUGH_PRELOADER
};

enum JourneyStep: boost::uint32_t {
	// Steps of the core.
	SPAWNING_KIT_PREPARATION,
	SPAWNING_KIT_FORK_SUBPROCESS,
	SPAWNING_KIT_CONNECT_TO_PRELOADER,
	SPAWNING_KIT_SEND_COMMAND_TO_PRELOADER,
	SPAWNING_KIT_READ_RESPONSE_FROM_PRELOADER,
	SPAWNING_KIT_PARSE_RESPONSE_FROM_PRELOADER,
	SPAWNING_KIT_PROCESS_RESPONSE_FROM_PRELOADER,
	SPAWNING_KIT_HANDSHAKE_PERFORM,
	SPAWNING_KIT_FINISH,

	// Steps of a preloader.
	PRELOADER_PREPARATION,
	PRELOADER_FORK_SUBPROCESS,
	PRELOADER_SEND_RESPONSE,
	PRELOADER_FINISH,

	// Steps of the new process.
	SUBPROCESS_BEFORE_FIRST_EXEC,
	SUBPROCESS_SPAWN_ENV_SETUPPER_BEFORE_SHELL,
	SUBPROCESS_OS_SHELL,
	SUBPROCESS_SPAWN_ENV_SETUPPER_AFTER_SHELL,
	SUBPROCESS_EXEC_WRAPPER,
	SUBPROCESS_WRAPPER_PREPARATION,
	SUBPROCESS_APP_LOAD_OR_EXEC,
	SUBPROCESS_PREPARE_AFTER_FORKING_FROM_PRELOADER,
	SUBPROCESS_LISTEN,
	SUBPROCESS_FINISH,

	// No step.
	UNKNOWN_JOURNEY_STEP
};

enum JourneyStepState: boost::uint32_t {
	STEP_NOT_STARTED,
	STEP_IN_PROGRESS,
	STEP_PERFORMED,
	STEP_ERRORED,

	// What stringToJourneyStepState() gives for a text that names no state.
	UNKNOWN_JOURNEY_STEP_STATE
};

// The enumerator's name; "UNKNOWN_JOURNEY_TYPE" for any other value.
StaticString journeyTypeToString(JourneyType type);
// The enumerator's name; "UNKNOWN_JOURNEY_STEP" for any value outside the
// steps. The view is static.
StaticString journeyStepToString(JourneyStep step);
// journeyStepToString() with ASCII letters lowered: the name of the step's
// directory in the spawn work directory.
std::string journeyStepToStringLowerCase(JourneyStep step);
// The enumerator's name; "UNKNOWN_JOURNEY_STEP_STATE" for any other value.
StaticString journeyStepStateToString(JourneyStepState state);
// Exact, case-sensitive match of the four state names; otherwise
// UNKNOWN_JOURNEY_STEP_STATE.
JourneyStepState stringToJourneyStepState(const StaticString &value);

// The bounds (inclusive) of the preloader's and the new process's steps.
JourneyStep getFirstPreloaderJourneyStep();
JourneyStep getLastPreloaderJourneyStep();
JourneyStep getFirstSubprocessJourneyStep();
JourneyStep getLastSubprocessJourneyStep();

} // namespace SpawningKit

#endif
