// HandshakePerform: which subprocess step to blame when a start-up failed
// without saying where, and the errors of a start-up that finished without
// reporting the sockets it had to report.
#include <Core/SpawningKit/Handshake/Perform.h>

#include <Core/SpawningKit/Handshake/HandshakeTexts.h>
#include <LoggingKit/Logging.h>

namespace SpawningKit {

// The subprocess steps of `journey`, in enum order.
static std::vector<JourneyStep>
subprocessSteps(const Journey &journey) {
	// The loop relies on the subprocess steps being consecutive enum values up to
	// SUBPROCESS_FINISH, both ends included. Steps the journey lacks are skipped, so the helpers
	// below ask only about steps that exist. The result may be empty.
	std::vector<JourneyStep> result;
	for (unsigned int i = SUBPROCESS_BEFORE_FIRST_EXEC; i <= SUBPROCESS_FINISH; i++) {
		if (journey.hasStep((JourneyStep) i)) {
			result.push_back((JourneyStep) i);
		}
	}
	return result;
}

// REQUIRES: the journey has a subprocess step. Having none is reported as a bug here, whereas
// getLastSubprocessJourneyStepFrom() answers UNKNOWN_JOURNEY_STEP.
JourneyStep
HandshakePerform::getFirstSubprocessJourneyStepFrom(const Journey &journey) {
	std::vector<JourneyStep> steps = subprocessSteps(journey);
	if (steps.empty()) {
		P_BUG("Never reached");
	}
	return steps.front();
}

JourneyStep
HandshakePerform::getLastSubprocessJourneyStepFrom(const Journey &journey) {
	std::vector<JourneyStep> steps = subprocessSteps(journey);
	return steps.empty() ? UNKNOWN_JOURNEY_STEP : steps.back();
}

// Also true when the journey has no subprocess steps; bestGuessSubprocessFailedStep() then ends at
// UNKNOWN_JOURNEY_STEP and never asks for a first step that does not exist.
bool
HandshakePerform::allSubprocessJourneyStepsHaveState(JourneyStepState state) const {
	for (JourneyStep step: subprocessSteps(session.journey)) {
		if (session.journey.getStepInfo(step).state != state) {
			return false;
		}
	}
	return true;
}

JourneyStep
HandshakePerform::getFirstSubprocessJourneyStepWithState(JourneyStepState state) const {
	for (JourneyStep step: subprocessSteps(session.journey)) {
		if (session.journey.getStepInfo(step).state == state) {
			return step;
		}
	}
	return UNKNOWN_JOURNEY_STEP;
}

JourneyStep
HandshakePerform::getLastSubprocessJourneyStepWithState(JourneyStepState state) const {
	JourneyStep result = UNKNOWN_JOURNEY_STEP;
	for (JourneyStep step: subprocessSteps(session.journey)) {
		if (session.journey.getStepInfo(step).state == state) {
			result = step;
		}
	}
	return result;
}

// Takes the strongest hint first: a step in progress, then the last step if all were performed,
// then the step after the last performed one, and otherwise the first step. With performed,
// untouched, performed, untouched, the third step is the last performed one, so the fourth is
// blamed. The states must have been loaded before; throwSubprocessFailure() does so and asks only
// when no step is marked as failed.
JourneyStep
HandshakePerform::bestGuessSubprocessFailedStep() const {
	JourneyStep step = getFirstSubprocessJourneyStepWithState(STEP_IN_PROGRESS);
	if (step != UNKNOWN_JOURNEY_STEP) {
		return step;
	} else if (allSubprocessJourneyStepsHaveState(STEP_PERFORMED)) {
		return getLastSubprocessJourneyStepFrom(session.journey);
	}

	JourneyStep lastPerformed = getLastSubprocessJourneyStepWithState(STEP_PERFORMED);
	if (lastPerformed == UNKNOWN_JOURNEY_STEP) {
		return getFirstSubprocessJourneyStepFrom(session.journey);
	}
	assert(lastPerformed != getLastSubprocessJourneyStepFrom(session.journey));
	std::vector<JourneyStep> steps = subprocessSteps(session.journey);
	// The bound is written as i + 1 because size() - 1 would wrap around for an empty vector; it
	// also keeps steps[i + 1] in range.
	for (size_t i = 0; i + 1 < steps.size(); i++) {
		if (steps[i] == lastPerformed) {
			return steps[i + 1];
		}
	}
	return getLastSubprocessJourneyStepFrom(session.journey);
}

JourneyStep
HandshakePerform::wrapperFailureStep(JourneyType type) {
	switch (type) {
	case SPAWN_DIRECTLY:
	case START_PRELOADER:
		return SUBPROCESS_WRAPPER_PREPARATION;
	case SPAWN_THROUGH_PRELOADER:
		return SUBPROCESS_PREPARE_AFTER_FORKING_FROM_PRELOADER;
	default:
		P_BUG("Unknown journey type " << (int) type);
		return UNKNOWN_JOURNEY_STEP;
	}
}

void
HandshakePerform::throwSpawnExceptionBecauseAppDidNotProvidePreloaderProtocolSockets() {
	throwMissingSocketsError(true);
}

void
HandshakePerform::throwSpawnExceptionBecauseAppDidNotProvideSocketsThatAcceptRequests() {
	throwMissingSocketsError(false);
}

void
HandshakePerform::throwMissingSocketsError(bool preloaderSockets) {
	assert(!config->genericApp);
	sleepShortlyToCaptureMoreStdoutStderr();
	// The step files are read before a step is marked below, because loading sets step states in
	// the same journey.
	loadJourneyStateFromResponseDir();

	HandshakeWording wording = handshakeWordingFor(*config);
	JourneyStep step;
	if (preloaderSockets) {
		step = wording == APP_WORDING ? SUBPROCESS_APP_LOAD_OR_EXEC
			: SUBPROCESS_WRAPPER_PREPARATION;
	} else {
		// A process forked by a preloader always fails after the fork.
		step = wrapperFailureStep(session.journey.getType());
		// Only the wrapper's step is replaced, since without a wrapper that step cannot be at
		// fault. The step after a preloader's fork stays, whatever the wording.
		if (step == SUBPROCESS_WRAPPER_PREPARATION && wording == APP_WORDING) {
			step = SUBPROCESS_APP_LOAD_OR_EXEC;
		}
	}

	const HandshakeTextPair &texts = preloaderSockets
		? NO_PRELOADER_SOCKETS_TEXTS[wording] : NO_REQUEST_SOCKETS_TEXTS[wording];
	// Marked before the exception is built, because the exception is given this journey.
	session.journey.setStepErrored(step, true);
	SpawnException e(INTERNAL_ERROR, session.journey, config);
	fillDiagnostics(e);
	e.setSummary(texts.summary);
	e.setProblemDescriptionHTML(texts.problem);
	e.setSolutionDescriptionHTML(handshakeSolutionFor(wording, *config, false));
	e.finalize();
	throw e;
}

} // namespace SpawningKit
