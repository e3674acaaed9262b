// Journey: the record of one spawn's (or preloader start's) steps: which
// steps belong to it, the state each reached and when it began and ended.
//
// The core's spawners move its own steps forward; the steps taken inside the
// preloader and the new process are reported through the work directory and
// stored here with setStepBeginTime()/setStepEndTime(). A failed spawn carries
// a copy of its journey in its spawn error.
//
// A plain value (copying copies every step). Used by one thread at a time;
// no locking. Times are monotonic microseconds; 0 means not recorded.
#ifndef _CORVANE_SPAWNING_KIT_JOURNEY_H_
#define _CORVANE_SPAWNING_KIT_JOURNEY_H_

#include <map>
#include <boost/cstdint.hpp>
#include <json/json.h>
#include <Core/SpawningKit/JourneyStep.h>

namespace SpawningKit {

struct JourneyStepInfo {
	JourneyStep step;
	// The step after this one in its chain; its begin time closes this
	// step's duration. UNKNOWN_JOURNEY_STEP at the end of a chain.
	JourneyStep nextStep;
	JourneyStepState state;
	boost::uint64_t startTime;
	boost::uint64_t endTime;

	explicit JourneyStepInfo(JourneyStep _step,
		JourneyStepState _state = STEP_NOT_STARTED)
		: step(_step),
		  nextStep(UNKNOWN_JOURNEY_STEP),
		  state(_state),
		  startTime(0),
		  endTime(0)
		{ }

	// The begin time of `next` when it is given and recorded, else this
	// step's own end time. `next` may be null.
	boost::uint64_t getEndTime(const JourneyStepInfo *next) const;
	// getEndTime(next) - startTime, or 0 when that would be negative.
	boost::uint64_t usecDuration(const JourneyStepInfo *next) const;
	// {"state", "begin_time" (when recorded), "end_time" and "duration" in
	// seconds (when this step's own end time is recorded)}; times as
	// monoTimeToJson() gives them relative to the two "now" values.
	Json::Value inspectAsJson(const JourneyStepInfo *next,
		boost::uint64_t monotonicNow, boost::uint64_t wallNow) const;
};

class Journey {
public:
	typedef std::map<JourneyStep, JourneyStepInfo> Map;

private:
	JourneyType type;
	bool usingWrapper;
	Map steps;

	// Inserts a step; with `startsChain` false it becomes the next step of
	// the step inserted before it.
	void insertStep(JourneyStep step, bool startsChain = false);
	void fillInStepsForSpawnDirectlyJourney();
	void fillInStepsForSpawnThroughPreloaderJourney();
	// Throws RuntimeException "Invalid step <NAME>".
	JourneyStepInfo &lookupStep(JourneyStep step);
	const JourneyStepInfo *lookupNextStep(const JourneyStepInfo &info) const;

public:
	// SPAWN_DIRECTLY and START_PRELOADER: 0, 1, 7, 8 | 13 to 16, 17 and 18
	// only with `usingWrapper`, 19, 21, 22. SPAWN_THROUGH_PRELOADER:
	// 0, 2 to 8 | 9 to 12 | 20 to 22. Every step STEP_NOT_STARTED.
	// An unknown type is a bug: logged with "[BUG] ", then abort.
	Journey(JourneyType type, bool usingWrapper);

	JourneyType getType() const { return type; }
	bool isUsingWrapper() const { return usingWrapper; }
	bool hasStep(JourneyStep step) const;
	const Map &getSteps() const { return steps; }

	// Throw RuntimeException "Invalid step <NAME>" for a step that does not
	// belong to the journey.
	const JourneyStepInfo &getStepInfo(JourneyStep step) const;
	JourneyStepInfo &getStepInfoMutable(JourneyStep step);

	// The lowest errored step, or UNKNOWN_JOURNEY_STEP.
	JourneyStep getFirstFailedStep() const;

	// State changes, "now" being the monotonic clock at 10 ms granularity.
	// Each throws RuntimeException "Invalid step <NAME>" for a step outside
	// the journey, or "Unable to change state for journey step <NAME>
	// because it ..." for a change that is not allowed; the journey is then
	// unchanged. `force` allows a change from any state.

	// From STEP_NOT_STARTED or STEP_IN_PROGRESS ("... wasn't already in
	// progress"). Clears both times.
	void setStepNotStarted(JourneyStep step, bool force = false);
	// From STEP_NOT_STARTED ("... was already in progress or completed");
	// nothing when already in progress. Begins now unless the step has an
	// end time, in which case both times stay.
	void setStepInProgress(JourneyStep step, bool force = false);
	// From any state (`force` changes nothing); nothing when already
	// performed. Without an end time: ends now, and begins then too when it
	// had not begun.
	void setStepPerformed(JourneyStep step, bool force = false);
	// From STEP_IN_PROGRESS ("... wasn't already in progress"); nothing when
	// already errored. Times as setStepPerformed().
	void setStepErrored(JourneyStep step, bool force = false);

	// Store a monotonic time reported by the new process, unconditionally.
	void setStepBeginTime(JourneyStep step, boost::uint64_t usec);
	void setStepEndTime(JourneyStep step, boost::uint64_t usec);

	// Every step back to STEP_NOT_STARTED without times; the steps and their
	// chains stay.
	void reset();

	// {"type": journeyTypeToString(), "steps": {<STEP NAME>: step JSON, ...}}
	// with each step's duration closed by its next step; reads the
	// monotonic and the wall clock once.
	Json::Value inspectAsJson() const;
};

} // namespace SpawningKit

#endif
