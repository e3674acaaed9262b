// The journey of spawn steps: the step sets and chains of each journey type,
// every state change with and without force, durations, JSON and the texts.
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include <Core/SpawningKit/Journey.h>
#include <Exceptions.h>
#include <SystemTools/SystemTime.h>

using namespace SpawningKit;

namespace {

// The forced monotonic clock: what a state change records as "now".
const boost::uint64_t NOW = 5000000;

// Each test starts with the monotonic clock frozen at NOW, so times recorded by a state change can
// be compared exactly instead of within a tolerance. The forced clock is not part of the fixture
// object, so it has to be released again after each test.
class JourneyTest: public ::testing::Test {
protected:
	void SetUp() override {
		SystemTime::forceMonotonicUsec(NOW);
	}

	void TearDown() override {
		// This also drops the wall clock that JsonLeavesOutAbsentTimes forces in its body, so that
		// value does not leak into the tests that run later in the same process.
		SystemTime::releaseAll();
	}
};


// ---- Step sets and chains ----

typedef std::vector<std::pair<JourneyStep, JourneyStep>> StepChain;
// The last step of a chain has the unknown step as its next step, so this short name marks chain
// ends in the tables below.
const JourneyStep END = UNKNOWN_JOURNEY_STEP;

// One way to construct a journey, with the steps it must then contain. The steps are compared as a
// vector, so their order counts as well as their content.
struct StepSetCase {
	const char *name;
	JourneyType type;
	bool usingWrapper;
	// Every step of the journey with its next step, ascending.
	StepChain steps;
};

// There are two separate chains here, one ending at SPAWNING_KIT_FINISH and one at
// SUBPROCESS_FINISH; no link leads from the first into the second. Entries must stay in ascending
// step order, because the actual list is built in the iteration order of getSteps().
const StepChain DIRECT_WITHOUT_WRAPPER = {
	{ SPAWNING_KIT_PREPARATION, SPAWNING_KIT_FORK_SUBPROCESS },
	{ SPAWNING_KIT_FORK_SUBPROCESS, SPAWNING_KIT_HANDSHAKE_PERFORM },
	{ SPAWNING_KIT_HANDSHAKE_PERFORM, SPAWNING_KIT_FINISH },
	{ SPAWNING_KIT_FINISH, END },
	{ SUBPROCESS_BEFORE_FIRST_EXEC, SUBPROCESS_SPAWN_ENV_SETUPPER_BEFORE_SHELL },
	{ SUBPROCESS_SPAWN_ENV_SETUPPER_BEFORE_SHELL, SUBPROCESS_OS_SHELL },
	{ SUBPROCESS_OS_SHELL, SUBPROCESS_SPAWN_ENV_SETUPPER_AFTER_SHELL },
	{ SUBPROCESS_SPAWN_ENV_SETUPPER_AFTER_SHELL, SUBPROCESS_APP_LOAD_OR_EXEC },
	{ SUBPROCESS_APP_LOAD_OR_EXEC, SUBPROCESS_LISTEN },
	{ SUBPROCESS_LISTEN, SUBPROCESS_FINISH },
	{ SUBPROCESS_FINISH, END }
};

// Differs from the chain without a wrapper in one place: SUBPROCESS_EXEC_WRAPPER and
// SUBPROCESS_WRAPPER_PREPARATION are linked in between the env setupper's second part and the
// loading of the app.
const StepChain DIRECT_WITH_WRAPPER = {
	{ SPAWNING_KIT_PREPARATION, SPAWNING_KIT_FORK_SUBPROCESS },
	{ SPAWNING_KIT_FORK_SUBPROCESS, SPAWNING_KIT_HANDSHAKE_PERFORM },
	{ SPAWNING_KIT_HANDSHAKE_PERFORM, SPAWNING_KIT_FINISH },
	{ SPAWNING_KIT_FINISH, END },
	{ SUBPROCESS_BEFORE_FIRST_EXEC, SUBPROCESS_SPAWN_ENV_SETUPPER_BEFORE_SHELL },
	{ SUBPROCESS_SPAWN_ENV_SETUPPER_BEFORE_SHELL, SUBPROCESS_OS_SHELL },
	{ SUBPROCESS_OS_SHELL, SUBPROCESS_SPAWN_ENV_SETUPPER_AFTER_SHELL },
	{ SUBPROCESS_SPAWN_ENV_SETUPPER_AFTER_SHELL, SUBPROCESS_EXEC_WRAPPER },
	{ SUBPROCESS_EXEC_WRAPPER, SUBPROCESS_WRAPPER_PREPARATION },
	{ SUBPROCESS_WRAPPER_PREPARATION, SUBPROCESS_APP_LOAD_OR_EXEC },
	{ SUBPROCESS_APP_LOAD_OR_EXEC, SUBPROCESS_LISTEN },
	{ SUBPROCESS_LISTEN, SUBPROCESS_FINISH },
	{ SUBPROCESS_FINISH, END }
};

// Three chains: the preloader has its own steps between those of the spawning kit and the
// subprocess. The kit talks to the preloader instead of forking, so SPAWNING_KIT_FORK_SUBPROCESS
// is absent, and the subprocess goes from its preparation straight to SUBPROCESS_LISTEN without
// the shell and exec steps.
const StepChain THROUGH_PRELOADER = {
	{ SPAWNING_KIT_PREPARATION, SPAWNING_KIT_CONNECT_TO_PRELOADER },
	{ SPAWNING_KIT_CONNECT_TO_PRELOADER, SPAWNING_KIT_SEND_COMMAND_TO_PRELOADER },
	{ SPAWNING_KIT_SEND_COMMAND_TO_PRELOADER, SPAWNING_KIT_READ_RESPONSE_FROM_PRELOADER },
	{ SPAWNING_KIT_READ_RESPONSE_FROM_PRELOADER, SPAWNING_KIT_PARSE_RESPONSE_FROM_PRELOADER },
	{ SPAWNING_KIT_PARSE_RESPONSE_FROM_PRELOADER, SPAWNING_KIT_PROCESS_RESPONSE_FROM_PRELOADER },
	{ SPAWNING_KIT_PROCESS_RESPONSE_FROM_PRELOADER, SPAWNING_KIT_HANDSHAKE_PERFORM },
	{ SPAWNING_KIT_HANDSHAKE_PERFORM, SPAWNING_KIT_FINISH },
	{ SPAWNING_KIT_FINISH, END },
	{ PRELOADER_PREPARATION, PRELOADER_FORK_SUBPROCESS },
	{ PRELOADER_FORK_SUBPROCESS, PRELOADER_SEND_RESPONSE },
	{ PRELOADER_SEND_RESPONSE, PRELOADER_FINISH },
	{ PRELOADER_FINISH, END },
	{ SUBPROCESS_PREPARE_AFTER_FORKING_FROM_PRELOADER, SUBPROCESS_LISTEN },
	{ SUBPROCESS_LISTEN, SUBPROCESS_FINISH },
	{ SUBPROCESS_FINISH, END }
};

// Starting a preloader must give the same steps as spawning directly, so both types share their
// expected chains. A difference between the two types would need a table of its own.
const StepSetCase STEP_SET_CASES[] = {
	{ "spawn directly", SPAWN_DIRECTLY, false, DIRECT_WITHOUT_WRAPPER },
	{ "spawn directly through a wrapper", SPAWN_DIRECTLY, true, DIRECT_WITH_WRAPPER },
	{ "start preloader", START_PRELOADER, false, DIRECT_WITHOUT_WRAPPER },
	{ "start preloader through a wrapper", START_PRELOADER, true, DIRECT_WITH_WRAPPER },
	{ "spawn through preloader", SPAWN_THROUGH_PRELOADER, false, THROUGH_PRELOADER },
	// The wrapper changes nothing here.
	{ "spawn through preloader, wrapper", SPAWN_THROUGH_PRELOADER, true, THROUGH_PRELOADER }
};

TEST_F(JourneyTest, EachTypeHasItsStepsAndChains) {
	for (const StepSetCase &c: STEP_SET_CASES) {
		SCOPED_TRACE(c.name);
		Journey journey(c.type, c.usingWrapper);
		EXPECT_EQ(c.type, journey.getType());

		StepChain actual;
		for (const auto &entry: journey.getSteps()) {
			// The step is held twice, as the map's key and inside the info; the two must agree.
			EXPECT_EQ(entry.first, entry.second.step);
			EXPECT_EQ(STEP_NOT_STARTED, entry.second.state);
			EXPECT_EQ(0u, entry.second.startTime);
			EXPECT_EQ(0u, entry.second.endTime);
			actual.push_back(std::make_pair(entry.first, entry.second.nextStep));
		}
		// One comparison covers the set of steps, the links between them and the order: a missing
		// step, an extra one or a wrong next step makes the vectors differ.
		EXPECT_EQ(c.steps, actual);

		// Asks hasStep() about each numeric value up to and including the unknown step. The chains
		// hold END only as a next step and never as an entry, so the expected answer for that last
		// value is false.
		for (boost::uint32_t step = 0; step <= UNKNOWN_JOURNEY_STEP; step++) {
			bool expected = false;
			for (const auto &entry: c.steps) {
				expected = expected || entry.first == step;
			}
			EXPECT_EQ(expected, journey.hasStep(JourneyStep(step))) << step;
		}
	}
}

TEST_F(JourneyTest, UnknownTypeIsABug) {
	// The death assertion runs the constructor in a child process and matches the text against
	// what the child writes to stderr, so the abort does not end this test run. The cast is needed
	// because 7 has no enumerator.
	EXPECT_DEATH(Journey(JourneyType(7), false), "Unknown journey type 7");
}


// ---- State changes ----

enum Operation { NOT_STARTED, IN_PROGRESS, PERFORMED, ERRORED };

// Both refusal texts name SPAWNING_KIT_PREPARATION and are compared in full, so the transition
// table works on that step alone. Moving it to another step means changing these texts too.
const char WASNT[] = "Unable to change state for journey step "
	"SPAWNING_KIT_PREPARATION because it wasn't already in progress";
const char ALREADY[] = "Unable to change state for journey step "
	"SPAWNING_KIT_PREPARATION because it was already in progress or completed";

// Times before the change, by state: a step in progress began at 100, an
// ended one also ended at 200.
const boost::uint64_t BEGAN = 100, ENDED = 200;

// One state change and its outcome. For a refused change, the last three fields hold the unchanged
// starting values, which checks that a refusal leaves the step as it was.
struct TransitionCase {
	Operation operation;
	JourneyStepState from;
	bool force;
	// Null when the change is allowed.
	const char *refusal;
	JourneyStepState to;
	boost::uint64_t startTime, endTime;
};

// Four operations, four starting states and force on or off make 32 rows. Without force, a step
// that has not started may become performed but not errored, and an errored step may become
// performed but not the reverse. Existing times are kept: performing a step that began at 100 ends
// it at NOW and leaves the begin at 100. Forcing an ended step back into progress keeps its end
// time of 200 as well.
const TransitionCase TRANSITION_CASES[] = {
	{ NOT_STARTED, STEP_NOT_STARTED, false, nullptr, STEP_NOT_STARTED, 0, 0 },
	{ NOT_STARTED, STEP_IN_PROGRESS, false, nullptr, STEP_NOT_STARTED, 0, 0 },
	{ NOT_STARTED, STEP_PERFORMED, false, WASNT, STEP_PERFORMED, BEGAN, ENDED },
	{ NOT_STARTED, STEP_ERRORED, false, WASNT, STEP_ERRORED, BEGAN, ENDED },
	{ NOT_STARTED, STEP_NOT_STARTED, true, nullptr, STEP_NOT_STARTED, 0, 0 },
	{ NOT_STARTED, STEP_IN_PROGRESS, true, nullptr, STEP_NOT_STARTED, 0, 0 },
	{ NOT_STARTED, STEP_PERFORMED, true, nullptr, STEP_NOT_STARTED, 0, 0 },
	{ NOT_STARTED, STEP_ERRORED, true, nullptr, STEP_NOT_STARTED, 0, 0 },

	{ IN_PROGRESS, STEP_NOT_STARTED, false, nullptr, STEP_IN_PROGRESS, NOW, 0 },
	{ IN_PROGRESS, STEP_IN_PROGRESS, false, nullptr, STEP_IN_PROGRESS, BEGAN, 0 },
	{ IN_PROGRESS, STEP_PERFORMED, false, ALREADY, STEP_PERFORMED, BEGAN, ENDED },
	{ IN_PROGRESS, STEP_ERRORED, false, ALREADY, STEP_ERRORED, BEGAN, ENDED },
	{ IN_PROGRESS, STEP_NOT_STARTED, true, nullptr, STEP_IN_PROGRESS, NOW, 0 },
	{ IN_PROGRESS, STEP_IN_PROGRESS, true, nullptr, STEP_IN_PROGRESS, BEGAN, 0 },
	{ IN_PROGRESS, STEP_PERFORMED, true, nullptr, STEP_IN_PROGRESS, BEGAN, ENDED },
	{ IN_PROGRESS, STEP_ERRORED, true, nullptr, STEP_IN_PROGRESS, BEGAN, ENDED },

	{ PERFORMED, STEP_NOT_STARTED, false, nullptr, STEP_PERFORMED, NOW, NOW },
	{ PERFORMED, STEP_IN_PROGRESS, false, nullptr, STEP_PERFORMED, BEGAN, NOW },
	{ PERFORMED, STEP_PERFORMED, false, nullptr, STEP_PERFORMED, BEGAN, ENDED },
	{ PERFORMED, STEP_ERRORED, false, nullptr, STEP_PERFORMED, BEGAN, ENDED },
	{ PERFORMED, STEP_NOT_STARTED, true, nullptr, STEP_PERFORMED, NOW, NOW },
	{ PERFORMED, STEP_IN_PROGRESS, true, nullptr, STEP_PERFORMED, BEGAN, NOW },
	{ PERFORMED, STEP_PERFORMED, true, nullptr, STEP_PERFORMED, BEGAN, ENDED },
	{ PERFORMED, STEP_ERRORED, true, nullptr, STEP_PERFORMED, BEGAN, ENDED },

	{ ERRORED, STEP_NOT_STARTED, false, WASNT, STEP_NOT_STARTED, 0, 0 },
	{ ERRORED, STEP_IN_PROGRESS, false, nullptr, STEP_ERRORED, BEGAN, NOW },
	{ ERRORED, STEP_PERFORMED, false, WASNT, STEP_PERFORMED, BEGAN, ENDED },
	{ ERRORED, STEP_ERRORED, false, nullptr, STEP_ERRORED, BEGAN, ENDED },
	{ ERRORED, STEP_NOT_STARTED, true, nullptr, STEP_ERRORED, NOW, NOW },
	{ ERRORED, STEP_IN_PROGRESS, true, nullptr, STEP_ERRORED, BEGAN, NOW },
	{ ERRORED, STEP_PERFORMED, true, nullptr, STEP_ERRORED, BEGAN, ENDED },
	{ ERRORED, STEP_ERRORED, true, nullptr, STEP_ERRORED, BEGAN, ENDED }
};

void
setUpStep(Journey &journey, JourneyStep step, JourneyStepState state) {
	// Writes the fields directly instead of calling the setters, so that the starting state does
	// not depend on the transition rules being tested.
	JourneyStepInfo &info = journey.getStepInfoMutable(step);
	info.state = state;
	info.startTime = (state == STEP_NOT_STARTED) ? 0 : BEGAN;
	info.endTime = (state == STEP_PERFORMED || state == STEP_ERRORED) ? ENDED : 0;
}

void
apply(Journey &journey, Operation operation, JourneyStep step, bool force) {
	// Turns the table's operation into the matching setter call. A refusal leaves here as a
	// RuntimeException, which the callers catch.
	switch (operation) {
	case NOT_STARTED: journey.setStepNotStarted(step, force); break;
	case IN_PROGRESS: journey.setStepInProgress(step, force); break;
	case PERFORMED: journey.setStepPerformed(step, force); break;
	case ERRORED: journey.setStepErrored(step, force); break;
	}
}

TEST_F(JourneyTest, TransitionTable) {
	for (const TransitionCase &c: TRANSITION_CASES) {
		// The operation is printed as its enumerator's number, from 0 for NOT_STARTED to 3 for
		// ERRORED.
		SCOPED_TRACE(::testing::Message() << "operation " << c.operation
			<< " from " << journeyStepStateToString(c.from)
			<< (c.force ? " with force" : ""));
		// A new journey for each row keeps the outcome of one change from becoming the start of
		// the next, and lets the check on SPAWNING_KIT_FINISH expect an untouched step.
		Journey journey(SPAWN_DIRECTLY, false);
		setUpStep(journey, SPAWNING_KIT_PREPARATION, c.from);
		if (c.refusal != nullptr) {
			try {
				apply(journey, c.operation, SPAWNING_KIT_PREPARATION, c.force);
				// Reached only when the call returns normally. The checks after the if run in both
				// cases, so a setter that throws after having changed the step is noticed too.
				ADD_FAILURE() << "no refusal";
			} catch (const RuntimeException &e) {
				EXPECT_STREQ(c.refusal, e.what());
			}
		} else {
			apply(journey, c.operation, SPAWNING_KIT_PREPARATION, c.force);
		}
		const JourneyStepInfo &info = journey.getStepInfo(SPAWNING_KIT_PREPARATION);
		// Compares the names rather than the enum values, so a failure message shows readable
		// states.
		EXPECT_EQ(journeyStepStateToString(c.to), journeyStepStateToString(info.state));
		EXPECT_EQ(c.startTime, info.startTime);
		EXPECT_EQ(c.endTime, info.endTime);
		// No other step is touched.
		EXPECT_EQ(STEP_NOT_STARTED, journey.getStepInfo(SPAWNING_KIT_FINISH).state);
	}
}

TEST_F(JourneyTest, StepsOutsideTheJourneyAreRefused) {
	// SUBPROCESS_OS_SHELL is a real step, but the chains of this journey type do not contain it.
	Journey journey(SPAWN_THROUGH_PRELOADER, false);
	const char expected[] = "Invalid step SUBPROCESS_OS_SHELL";
	for (Operation operation: { NOT_STARTED, IN_PROGRESS, PERFORMED, ERRORED }) {
		// Force lifts the rules about the current state, not the requirement that the step belongs
		// to the journey, so both values must give the same refusal.
		for (bool force: { false, true }) {
			try {
				apply(journey, operation, SUBPROCESS_OS_SHELL, force);
				ADD_FAILURE() << "operation " << operation << " accepted";
			} catch (const RuntimeException &e) {
				EXPECT_STREQ(expected, e.what());
			}
		}
	}
	// Reading a step and setting its times directly check membership as well. The unknown step
	// belongs to no journey and is refused like a foreign one.
	EXPECT_THROW(journey.getStepInfo(SUBPROCESS_OS_SHELL), RuntimeException);
	EXPECT_THROW(journey.setStepBeginTime(SUBPROCESS_OS_SHELL, 1), RuntimeException);
	EXPECT_THROW(journey.setStepEndTime(UNKNOWN_JOURNEY_STEP, 1), RuntimeException);
}

TEST_F(JourneyTest, FirstFailedStepAndReset) {
	Journey journey(SPAWN_DIRECTLY, false);
	EXPECT_EQ(UNKNOWN_JOURNEY_STEP, journey.getFirstFailedStep());
	// Needs force, because a step that has not started cannot become errored otherwise. The
	// handshake step below goes through progress first and so needs none.
	journey.setStepErrored(SUBPROCESS_APP_LOAD_OR_EXEC, true);
	journey.setStepInProgress(SPAWNING_KIT_HANDSHAKE_PERFORM);
	journey.setStepErrored(SPAWNING_KIT_HANDSHAKE_PERFORM);
	// The handshake step was marked second but comes first in step order, and that order decides
	// which failure is reported.
	EXPECT_EQ(SPAWNING_KIT_HANDSHAKE_PERFORM, journey.getFirstFailedStep());

	// Taken before the reset, so that the last check can show that the copy still holds its
	// failures.
	Journey copy(journey);
	journey.reset();
	EXPECT_EQ(UNKNOWN_JOURNEY_STEP, journey.getFirstFailedStep());
	for (const auto &entry: journey.getSteps()) {
		EXPECT_EQ(STEP_NOT_STARTED, entry.second.state);
		EXPECT_EQ(0u, entry.second.startTime);
		EXPECT_EQ(0u, entry.second.endTime);
	}
	// A reset clears states and times but keeps the links: the step still leads to the one the
	// constructor gave it.
	EXPECT_EQ(SUBPROCESS_LISTEN,
		journey.getStepInfo(SUBPROCESS_APP_LOAD_OR_EXEC).nextStep);
	// A copy is independent.
	EXPECT_EQ(SPAWNING_KIT_HANDSHAKE_PERFORM, copy.getFirstFailedStep());
}


// ---- Durations and JSON ----

TEST_F(JourneyTest, DurationRunsToTheNextStepsBegin) {
	JourneyStepInfo step(SPAWNING_KIT_PREPARATION), next(SPAWNING_KIT_FORK_SUBPROCESS);
	step.startTime = 1000;
	step.endTime = 5000;

	// With no next step, the step's own end counts: 5000 - 1000 = 4000. A next step whose begin
	// time is still 0 has not begun and changes nothing.
	EXPECT_EQ(4000u, step.usecDuration(nullptr));
	EXPECT_EQ(4000u, step.usecDuration(&next)) << "next step without begin time";
	next.startTime = 3000;
	// Once the next step has a begin time, it replaces the step's own end, here 3000 instead of
	// 5000, so the duration becomes 3000 - 1000 = 2000.
	EXPECT_EQ(3000u, step.getEndTime(&next));
	EXPECT_EQ(2000u, step.usecDuration(&next));
	// A next step that begins at 500, before this one began at 1000, must give 0 rather than a
	// negative or wrapped difference.
	next.startTime = 500;
	EXPECT_EQ(0u, step.usecDuration(&next)) << "end before begin";

	Journey journey(SPAWN_DIRECTLY, false);
	journey.setStepBeginTime(SPAWNING_KIT_PREPARATION, 1000);
	journey.setStepEndTime(SPAWNING_KIT_PREPARATION, 5000);
	journey.setStepBeginTime(SPAWNING_KIT_FORK_SUBPROCESS, 2500);
	Json::Value doc = journey.inspectAsJson();
	// The JSON finds the next step through the chain and reports seconds: 2500 - 1000 = 1500
	// microseconds, or 0.0015. Using the step's own end at 5000 would give 0.004.
	EXPECT_DOUBLE_EQ(0.0015, doc["steps"]["SPAWNING_KIT_PREPARATION"]["duration"].asDouble());
}

TEST_F(JourneyTest, JsonLeavesOutAbsentTimes) {
	// Step times are monotonic, while the JSON shows wall clock timestamps. With both clocks
	// fixed, the conversion has an exact result: monotonic NOW corresponds to 1,700,000,000 s.
	SystemTime::forceUsec(1700000000000000ull);
	Journey journey(SPAWN_THROUGH_PRELOADER, false);
	journey.setStepInProgress(SPAWNING_KIT_PREPARATION);          // begin only
	journey.setStepErrored(PRELOADER_PREPARATION, true);          // begin and end
	journey.setStepEndTime(SUBPROCESS_LISTEN, NOW - 2000000);      // end only

	Json::Value doc = journey.inspectAsJson();
	EXPECT_EQ("SPAWN_THROUGH_PRELOADER", doc["type"].asString());
	const Json::Value &steps = doc["steps"];
	// Steps that have not started are listed too, so the JSON has as many entries as the journey
	// has steps.
	EXPECT_EQ(journey.getSteps().size(), steps.size());

	const Json::Value &notStarted = steps["SPAWNING_KIT_FINISH"];
	// Comparing the whole member list, which jsoncpp returns sorted by name, proves that the times
	// are left out and not written as zero or null.
	EXPECT_EQ(Json::Value::Members({ "state" }), notStarted.getMemberNames());
	EXPECT_EQ("STEP_NOT_STARTED", notStarted["state"].asString());

	const Json::Value &inProgress = steps["SPAWNING_KIT_PREPARATION"];
	// No duration appears here, as neither this step has an end nor the next one a begin.
	EXPECT_EQ(Json::Value::Members({ "begin_time", "state" }), inProgress.getMemberNames());
	EXPECT_DOUBLE_EQ(1700000000.0, inProgress["begin_time"]["timestamp"].asDouble());

	const Json::Value &errored = steps["PRELOADER_PREPARATION"];
	EXPECT_EQ(Json::Value::Members({ "begin_time", "duration", "end_time", "state" }),
		errored.getMemberNames());
	EXPECT_EQ("STEP_ERRORED", errored["state"].asString());
	// Forcing an error on a step that has not started records NOW as both begin and end, hence a
	// duration of zero.
	EXPECT_DOUBLE_EQ(0.0, errored["duration"].asDouble());

	const Json::Value &endOnly = steps["SUBPROCESS_LISTEN"];
	EXPECT_EQ(Json::Value::Members({ "duration", "end_time", "state" }),
		endOnly.getMemberNames());
	// The end was set 2,000,000 microseconds before NOW, so it appears 2 s before the forced wall
	// clock time.
	EXPECT_DOUBLE_EQ(1699999998.0, endOnly["end_time"]["timestamp"].asDouble());
}


// ---- Texts ----

TEST_F(JourneyTest, TextForms) {
	// Pins the numbers to the names, with samples from each group of steps, including the last
	// step of each. The unknown value 23 and the far larger 99 must both give the unknown text
	// instead of reading past the known names.
	struct { boost::uint32_t value; const char *name; const char *lowerCase; } steps[] = {
		{ 0, "SPAWNING_KIT_PREPARATION", "spawning_kit_preparation" },
		{ 8, "SPAWNING_KIT_FINISH", "spawning_kit_finish" },
		{ 12, "PRELOADER_FINISH", "preloader_finish" },
		{ 14, "SUBPROCESS_SPAWN_ENV_SETUPPER_BEFORE_SHELL",
			"subprocess_spawn_env_setupper_before_shell" },
		{ 20, "SUBPROCESS_PREPARE_AFTER_FORKING_FROM_PRELOADER",
			"subprocess_prepare_after_forking_from_preloader" },
		{ 22, "SUBPROCESS_FINISH", "subprocess_finish" },
		{ 23, "UNKNOWN_JOURNEY_STEP", "unknown_journey_step" },
		{ 99, "UNKNOWN_JOURNEY_STEP", "unknown_journey_step" }
	};
	for (const auto &c: steps) {
		EXPECT_EQ(c.name, journeyStepToString(JourneyStep(c.value)).toString());
		EXPECT_EQ(c.lowerCase, journeyStepToStringLowerCase(JourneyStep(c.value)));
	}

	// The position in the array is the enum value. Position 3 is the first value after the known
	// types, and 4 shows that later values get the same text.
	const char *types[] = { "SPAWN_DIRECTLY", "START_PRELOADER",
		"SPAWN_THROUGH_PRELOADER", "UNKNOWN_JOURNEY_TYPE", "UNKNOWN_JOURNEY_TYPE" };
	for (boost::uint32_t i = 0; i < 5; i++) {
		EXPECT_EQ(types[i], journeyTypeToString(JourneyType(i)).toString());
	}

	const char *states[] = { "STEP_NOT_STARTED", "STEP_IN_PROGRESS",
		"STEP_PERFORMED", "STEP_ERRORED", "UNKNOWN_JOURNEY_STEP_STATE" };
	for (boost::uint32_t i = 0; i < 5; i++) {
		EXPECT_EQ(states[i], journeyStepStateToString(JourneyStepState(i)).toString());
		// Each text must convert back to the value it came from. That includes the unknown state's
		// own text, which gives 4.
		EXPECT_EQ(JourneyStepState(i), stringToJourneyStepState(states[i]));
	}
	EXPECT_EQ("UNKNOWN_JOURNEY_STEP_STATE", journeyStepStateToString(JourneyStepState(9)).toString());
	// Parsing wants the exact text: a different case or a trailing space gives the unknown state,
	// 4, and no exception.
	EXPECT_EQ(4u, stringToJourneyStepState("step_errored"));
	EXPECT_EQ(4u, stringToJourneyStepState("STEP_ERRORED "));
	EXPECT_EQ(4u, stringToJourneyStepState(""));

	// The ranges join without gaps: SPAWNING_KIT_FINISH is 8, the preloader has 9 to 12 and the
	// subprocess 13 to 22. A step inserted in between shifts these numbers and the ones in the
	// table above.
	EXPECT_EQ(9u, getFirstPreloaderJourneyStep());
	EXPECT_EQ(12u, getLastPreloaderJourneyStep());
	EXPECT_EQ(13u, getFirstSubprocessJourneyStep());
	EXPECT_EQ(22u, getLastSubprocessJourneyStep());
}

} // namespace
