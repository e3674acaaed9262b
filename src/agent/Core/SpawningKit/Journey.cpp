/*
 * Keeps a journey's steps in a map ordered by enumerator value. The constructor fills it, and
 * later calls change states and times but not the set of steps. A state change looks the step up,
 * checks its present state and only then writes, so a refusal leaves the journey untouched. Times
 * come from a coarse monotonic clock or are stored directly by the begin and end setters. Reports
 * pair a step with the next one in its chain, whose begin time stands in for the step's own end.
 */
#include <Core/SpawningKit/Journey.h>
#include <Exceptions.h>
#include <LoggingKit/Logging.h>
#include <SystemTools/SystemTime.h>
#include <Utils/JsonUtils.h>

namespace SpawningKit {

// The clock of the state changes.
static boost::uint64_t
now() {
	// Two changes within the same tick can read equal values, so a short step may show a duration
	// of 0.
	return SystemTime::getMonotonicUsecWithGranularity<SystemTime::GRAN_10MSEC>();
}

static std::string
refusalMessage(JourneyStep step, const char *reason) {
	return "Unable to change state for journey step "
		+ journeyStepToString(step) + " because it " + reason;
}

static const char WASNT_IN_PROGRESS[] = "wasn't already in progress";
static const char WAS_IN_PROGRESS_OR_COMPLETED[] = "was already in progress or completed";

// Shared by setStepPerformed() and setStepErrored(): a step that ends
// without having been in progress gets a zero-length duration.
static void
recordEnd(JourneyStepInfo &info) {
	// An end time that is already stored, for example through setStepEndTime(), is kept; the clock
	// is used only when it is 0.
	if (info.endTime == 0) {
		info.endTime = now();
		if (info.startTime == 0) {
			// Copies the end instead of reading the clock again, so that the begin cannot come out
			// later than the end.
			info.startTime = info.endTime;
		}
	}
}


boost::uint64_t
JourneyStepInfo::getEndTime(const JourneyStepInfo *next) const {
	// A step with begin 1000 and end 5000 whose next step began at 7000 ends at 7000; while that
	// next step has no begin time, it ends at 5000.
	if (next != nullptr && next->startTime != 0) {
		return next->startTime;
	} else {
		return endTime;
	}
}

boost::uint64_t
JourneyStepInfo::usecDuration(const JourneyStepInfo *next) const {
	boost::uint64_t end = getEndTime(next);
	// The subtraction is unsigned: end 4000 with begin 5000 would wrap to a huge number. A running
	// step whose end is still 0 also lands here.
	if (end < startTime) {
		return 0;
	} else {
		return end - startTime;
	}
}

Json::Value
JourneyStepInfo::inspectAsJson(const JourneyStepInfo *next,
	boost::uint64_t monotonicNow, boost::uint64_t wallNow) const
{
	Json::Value doc;
	doc["state"] = journeyStepStateToString(state).toString();
	if (startTime != 0) {
		doc["begin_time"] = monoTimeToJson(startTime, monotonicNow, wallNow);
	}
	// Tests the step's own end although getEndTime() supplies the value: a step still in progress
	// reports no end even when its next step has begun.
	if (endTime != 0) {
		doc["end_time"] = monoTimeToJson(getEndTime(next), monotonicNow, wallNow);
		doc["duration"] = usecDuration(next) / 1000000.0;
	}
	return doc;
}


Journey::Journey(JourneyType _type, bool _usingWrapper)
	: type(_type),
	  usingWrapper(_usingWrapper)
{
	switch (type) {
	case SPAWN_DIRECTLY:
	case START_PRELOADER:
		fillInStepsForSpawnDirectlyJourney();
		break;
	case SPAWN_THROUGH_PRELOADER:
		fillInStepsForSpawnThroughPreloaderJourney();
		break;
	default:
		P_BUG("Unknown journey type " << static_cast<boost::uint32_t>(type));
	}
}

void
Journey::insertStep(JourneyStep step, bool startsChain) {
	// rbegin() is the highest step, not the latest insertion. The link is right only while steps
	// are inserted in ascending enumerator order, as both fill methods do.
	if (!startsChain && !steps.empty()) {
		steps.rbegin()->second.nextStep = step;
	}
	steps.insert(std::make_pair(step, JourneyStepInfo(step)));
}

void
Journey::fillInStepsForSpawnDirectlyJourney() {
	insertStep(SPAWNING_KIT_PREPARATION, true);
	insertStep(SPAWNING_KIT_FORK_SUBPROCESS);
	insertStep(SPAWNING_KIT_HANDSHAKE_PERFORM);
	insertStep(SPAWNING_KIT_FINISH);

	// Starting a new chain leaves SPAWNING_KIT_FINISH without a next step, so its duration is not
	// measured up to the begin of a step of the new process.
	insertStep(SUBPROCESS_BEFORE_FIRST_EXEC, true);
	insertStep(SUBPROCESS_SPAWN_ENV_SETUPPER_BEFORE_SHELL);
	insertStep(SUBPROCESS_OS_SHELL);
	insertStep(SUBPROCESS_SPAWN_ENV_SETUPPER_AFTER_SHELL);
	// Without a wrapper, insertStep() links SUBPROCESS_SPAWN_ENV_SETUPPER_AFTER_SHELL straight to
	// SUBPROCESS_APP_LOAD_OR_EXEC, so no chain leads through a step that is absent from the map.
	if (usingWrapper) {
		insertStep(SUBPROCESS_EXEC_WRAPPER);
		insertStep(SUBPROCESS_WRAPPER_PREPARATION);
	}
	insertStep(SUBPROCESS_APP_LOAD_OR_EXEC);
	insertStep(SUBPROCESS_LISTEN);
	insertStep(SUBPROCESS_FINISH);
}

void
Journey::fillInStepsForSpawnThroughPreloaderJourney() {
	insertStep(SPAWNING_KIT_PREPARATION, true);
	insertStep(SPAWNING_KIT_CONNECT_TO_PRELOADER);
	insertStep(SPAWNING_KIT_SEND_COMMAND_TO_PRELOADER);
	insertStep(SPAWNING_KIT_READ_RESPONSE_FROM_PRELOADER);
	insertStep(SPAWNING_KIT_PARSE_RESPONSE_FROM_PRELOADER);
	insertStep(SPAWNING_KIT_PROCESS_RESPONSE_FROM_PRELOADER);
	insertStep(SPAWNING_KIT_HANDSHAKE_PERFORM);
	insertStep(SPAWNING_KIT_FINISH);

	insertStep(PRELOADER_PREPARATION, true);
	insertStep(PRELOADER_FORK_SUBPROCESS);
	insertStep(PRELOADER_SEND_RESPONSE);
	insertStep(PRELOADER_FINISH);

	insertStep(SUBPROCESS_PREPARE_AFTER_FORKING_FROM_PRELOADER, true);
	insertStep(SUBPROCESS_LISTEN);
	insertStep(SUBPROCESS_FINISH);
}

JourneyStepInfo &
Journey::lookupStep(JourneyStep step) {
	Map::iterator it = steps.find(step);
	if (it == steps.end()) {
		throw RuntimeException("Invalid step " + journeyStepToString(step));
	}
	return it->second;
}

const JourneyStepInfo *
Journey::lookupNextStep(const JourneyStepInfo &info) const {
	if (info.nextStep == UNKNOWN_JOURNEY_STEP) {
		return nullptr;
	}
	Map::const_iterator it = steps.find(info.nextStep);
	// A link to an absent step is treated like the end of a chain; the duration then falls back to
	// the step's own end time.
	return it == steps.end() ? nullptr : &it->second;
}

bool
Journey::hasStep(JourneyStep step) const {
	return steps.find(step) != steps.end();
}

const JourneyStepInfo &
Journey::getStepInfo(JourneyStep step) const {
	// The cast only lets both accessors share lookupStep(), which changes nothing; the reference
	// is handed out as const again.
	return const_cast<Journey *>(this)->lookupStep(step);
}

JourneyStepInfo &
Journey::getStepInfoMutable(JourneyStep step) {
	return lookupStep(step);
}

JourneyStep
Journey::getFirstFailedStep() const {
	// Map order decides, not time: when a step of the core and one of the new process have both
	// failed, the core's step is returned, even if it failed later.
	for (Map::const_iterator it = steps.begin(); it != steps.end(); it++) {
		if (it->second.state == STEP_ERRORED) {
			return it->first;
		}
	}
	return UNKNOWN_JOURNEY_STEP;
}

// Allowed from STEP_NOT_STARTED and STEP_IN_PROGRESS.
void
Journey::setStepNotStarted(JourneyStep step, bool force) {
	JourneyStepInfo &info = lookupStep(step);
	if (!force && info.state != STEP_NOT_STARTED && info.state != STEP_IN_PROGRESS) {
		throw RuntimeException(refusalMessage(step, WASNT_IN_PROGRESS));
	}
	info.state = STEP_NOT_STARTED;
	info.startTime = 0;
	info.endTime = 0;
}

// Allowed from STEP_NOT_STARTED; a step already in progress stays as it is.
// A step that had ended keeps both its times.
void
Journey::setStepInProgress(JourneyStep step, bool force) {
	JourneyStepInfo &info = lookupStep(step);
	if (info.state == STEP_IN_PROGRESS) {
		return;
	}
	if (!force && info.state != STEP_NOT_STARTED) {
		throw RuntimeException(refusalMessage(step, WAS_IN_PROGRESS_OR_COMPLETED));
	}
	info.state = STEP_IN_PROGRESS;
	// After a forced restart of an ended step, recordEnd() will not replace the old end either.
	// Calling setStepNotStarted() with `force` first clears both times for a new measurement.
	if (info.endTime == 0) {
		info.startTime = now();
	}
}

// Allowed from any state; a performed step keeps its times.
void
Journey::setStepPerformed(JourneyStep step, bool force) {
	(void) force;
	JourneyStepInfo &info = lookupStep(step);
	if (info.state == STEP_PERFORMED) {
		return;
	}
	// This also replaces STEP_ERRORED, after which getFirstFailedStep() passes over the step.
	info.state = STEP_PERFORMED;
	recordEnd(info);
}

// Allowed from STEP_IN_PROGRESS; an errored step stays as it is.
void
Journey::setStepErrored(JourneyStep step, bool force) {
	JourneyStepInfo &info = lookupStep(step);
	if (info.state == STEP_ERRORED) {
		return;
	}
	if (!force && info.state != STEP_IN_PROGRESS) {
		throw RuntimeException(refusalMessage(step, WASNT_IN_PROGRESS));
	}
	info.state = STEP_ERRORED;
	recordEnd(info);
}

void
Journey::setStepBeginTime(JourneyStep step, boost::uint64_t usec) {
	// The state stays as it is, and a later end fills in only what is missing: with begin 1000
	// stored and no end, setStepPerformed() keeps 1000 and ends the step now.
	lookupStep(step).startTime = usec;
}

void
Journey::setStepEndTime(JourneyStep step, boost::uint64_t usec) {
	lookupStep(step).endTime = usec;
}

void
Journey::reset() {
	for (Map::iterator it = steps.begin(); it != steps.end(); it++) {
		it->second.state = STEP_NOT_STARTED;
		it->second.startTime = 0;
		it->second.endTime = 0;
	}
}

Json::Value
Journey::inspectAsJson() const {
	// One pair of readings serves all steps, so their times are converted with the same offset
	// between the clocks and stay comparable.
	boost::uint64_t monotonicNow = SystemTime::getMonotonicUsec();
	boost::uint64_t wallNow = SystemTime::getUsec();
	Json::Value doc;
	Json::Value stepsDoc(Json::objectValue);

	doc["type"] = journeyTypeToString(type).toString();
	for (Map::const_iterator it = steps.begin(); it != steps.end(); it++) {
		const JourneyStepInfo &info = it->second;
		stepsDoc[journeyStepToString(info.step).toString()] =
			info.inspectAsJson(lookupNextStep(info), monotonicNow, wallNow);
	}
	doc["steps"] = stepsDoc;
	return doc;
}

} // namespace SpawningKit
