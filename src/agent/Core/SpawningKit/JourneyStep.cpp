/*
 * Converts journey enumerators to text, and states back from text, through arrays in which a
 * name's position equals its enumerator's value. An enumerator added or moved in the header
 * therefore needs the same change in its array. Values beyond an array get a fallback name, and
 * the range functions mark the ends of contiguous stretches of the step enum.
 */
#include <Core/SpawningKit/JourneyStep.h>
#include <StrIntTools/StrIntUtils.h>

namespace SpawningKit {

// Indexed by value; the texts are the enumerators' names.
static const char *const JOURNEY_TYPE_NAMES[] = {
	"SPAWN_DIRECTLY",
	"START_PRELOADER",
	"SPAWN_THROUGH_PRELOADER"
};

static const char *const JOURNEY_STEP_NAMES[] = {
	"SPAWNING_KIT_PREPARATION",
	"SPAWNING_KIT_FORK_SUBPROCESS",
	"SPAWNING_KIT_CONNECT_TO_PRELOADER",
	"SPAWNING_KIT_SEND_COMMAND_TO_PRELOADER",
	"SPAWNING_KIT_READ_RESPONSE_FROM_PRELOADER",
	"SPAWNING_KIT_PARSE_RESPONSE_FROM_PRELOADER",
	"SPAWNING_KIT_PROCESS_RESPONSE_FROM_PRELOADER",
	"SPAWNING_KIT_HANDSHAKE_PERFORM",
	"SPAWNING_KIT_FINISH",
	"PRELOADER_PREPARATION",
	"PRELOADER_FORK_SUBPROCESS",
	"PRELOADER_SEND_RESPONSE",
	"PRELOADER_FINISH",
	"SUBPROCESS_BEFORE_FIRST_EXEC",
	"SUBPROCESS_SPAWN_ENV_SETUPPER_BEFORE_SHELL",
	"SUBPROCESS_OS_SHELL",
	"SUBPROCESS_SPAWN_ENV_SETUPPER_AFTER_SHELL",
	"SUBPROCESS_EXEC_WRAPPER",
	"SUBPROCESS_WRAPPER_PREPARATION",
	"SUBPROCESS_APP_LOAD_OR_EXEC",
	"SUBPROCESS_PREPARE_AFTER_FORKING_FROM_PRELOADER",
	"SUBPROCESS_LISTEN",
	"SUBPROCESS_FINISH",
	"UNKNOWN_JOURNEY_STEP"
};

static const char *const JOURNEY_STEP_STATE_NAMES[] = {
	"STEP_NOT_STARTED",
	"STEP_IN_PROGRESS",
	"STEP_PERFORMED",
	"STEP_ERRORED",
	"UNKNOWN_JOURNEY_STEP_STATE"
};

// `count` is deduced from the array, so the bound follows its length: of the three journey types,
// value 2 gives "SPAWN_THROUGH_PRELOADER" and 3 gives `unknownName`.
template<std::size_t count>
static StaticString
nameOf(const char *const (&names)[count], boost::uint32_t value,
	const char *unknownName)
{
	if (value < count) {
		return names[value];
	} else {
		return unknownName;
	}
}

StaticString
journeyTypeToString(JourneyType type) {
	return nameOf(JOURNEY_TYPE_NAMES, type, "UNKNOWN_JOURNEY_TYPE");
}

StaticString
journeyStepToString(JourneyStep step) {
	return nameOf(JOURNEY_STEP_NAMES, step, "UNKNOWN_JOURNEY_STEP");
}

std::string
journeyStepToStringLowerCase(JourneyStep step) {
	StaticString name = journeyStepToString(step);
	// Given its full length beforehand, because the conversion writes through a raw pointer and
	// cannot grow the string.
	std::string result(name.size(), '\0');
	convertLowerCase(reinterpret_cast<const unsigned char *>(name.data()),
		reinterpret_cast<unsigned char *>(&result[0]), name.size());
	return result;
}

StaticString
journeyStepStateToString(JourneyStepState state) {
	return nameOf(JOURNEY_STEP_STATE_NAMES, state, "UNKNOWN_JOURNEY_STEP_STATE");
}

JourneyStepState
stringToJourneyStepState(const StaticString &value) {
	// The last array entry is not compared, but its text still yields UNKNOWN_JOURNEY_STEP_STATE
	// through the final return.
	for (boost::uint32_t i = STEP_NOT_STARTED; i < UNKNOWN_JOURNEY_STEP_STATE; i++) {
		if (value == JOURNEY_STEP_STATE_NAMES[i]) {
			return static_cast<JourneyStepState>(i);
		}
	}
	return UNKNOWN_JOURNEY_STEP_STATE;
}

JourneyStep
getFirstPreloaderJourneyStep() {
	return PRELOADER_PREPARATION;
}

JourneyStep
getLastPreloaderJourneyStep() {
	return PRELOADER_FINISH;
}

JourneyStep
getFirstSubprocessJourneyStep() {
	return SUBPROCESS_BEFORE_FIRST_EXEC;
}

JourneyStep
getLastSubprocessJourneyStep() {
	return SUBPROCESS_FINISH;
}

} // namespace SpawningKit
