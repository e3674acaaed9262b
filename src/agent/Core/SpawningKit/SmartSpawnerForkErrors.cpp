// SmartSpawner: the spawn errors of the fork command and their texts. The
// texts are the system's own and kept byte for byte, quirks included ("The
// the preloader", the two blanks after "However,").
#include <Core/SpawningKit/SmartSpawner.h>

#include <cstdlib>

#include <Core/SpawningKit/DefaultErrorTexts.h>
#include <StrIntTools/StrIntUtils.h>
#include <Utils/JsonUtils.h>

namespace SpawningKit {

using namespace std;

namespace {

// Holds a string literal, not a variable, so the compiler joins it with the literals written
// before and after it. It opens a paragraph and stops at "However, ": the text that follows must
// carry on that sentence and close the paragraph itself. A heading can only go in front of it.
#define TRIED_PRELOADER "<p>The Halvern Corvane(R) application server tried to start the " \
	"web application by communicating with a helper process that we call a " \
	"\"preloader\". However, "
// Unlike TRIED_PRELOADER it opens no paragraph and ends without punctuation. The caller writes the
// opening tag before it and then either continues the sentence (" using the operating
// system's...") or ends it (". This is done by...").
#define TRIED_PS "The Halvern Corvane(R) application server tried to start the web " \
	"application. As part of the starting procedure, Corvane also tried to query the " \
	"system user ID of the web application process"

// Returns just the opening tag of the link. The caller adds the link text and the closing tag,
// otherwise the rest of the message becomes part of the link.
string
supportLink() {
	return string("<a href=\"") + SUPPORT_PAGE_URL + "\">";
}

string
bugSolution() {
	return "<p class=\"sole-solution\">This is probably a bug in the preloader process. "
		"Please " + supportLink() + "report this bug</a>.</p>";
}

} // anonymous namespace

// Common exit of the errors found while talking to the preloader or checking its child. It always
// throws, and callers such as getProcessUid and readForkCommandResponse depend on that, having no
// return after the call. The step passed in is the one internalInvokeForkCommand has in progress
// at that moment. The summary is plain text, whereas problem and solution are HTML, so callers
// must escape whatever they insert there from outside.
void
SmartSpawner::throwForkError(HandshakeSession &session, JourneyStep step, bool force,
	ErrorCategory category, const string &summary, const string &problem,
	const string &solution, pid_t subprocessPid, const BackgroundIOCapturerPtr *capturer)
{
	// Must come before the exception is built, because the exception is constructed from this
	// journey and should show the failed step.
	session.journey.setStepErrored(step, force);
	SpawnException e(category, session.journey, session.config);
	e.setSummary(summary);
	e.setProblemDescriptionHTML(problem);
	if (!solution.empty()) {
		e.setSolutionDescriptionHTML(solution);
	}
	// -1 stands for "no process to report". A preloader that reports PID -1 therefore yields an
	// error without a subprocess PID, while a reported 0 is set on it.
	if (subprocessPid != -1) {
		e.setSubprocessPid(subprocessPid);
	}
	// There are two levels of null here. A null outer pointer means the caller offers no capturer
	// and no output is set. A pointer to an empty capturer sets an empty string at once, and a
	// real capturer is read after a wait of 50 ms.
	if (capturer != nullptr) {
		e.setStdoutAndErrData(getBackgroundIOCapturerData(*capturer));
	}
	addPreloaderEnvDumps(e);
	throw e.finalize();
}

// Reached when no complete line fits in MAX_FORK_RESPONSE_SIZE. The caller runs its timeout guard
// first, so session.timeoutUsec is already up to date when the exception is built.
void
SmartSpawner::throwResponseTooLarge(HandshakeSession &session) {
	throwForkError(session, SPAWNING_KIT_READ_RESPONSE_FROM_PRELOADER, false, INTERNAL_ERROR,
		"The preloader process sent a response that exceeds the maximum size limit.",
		TRIED_PRELOADER "this helper process sent a response that exceeded the "
		"internally-defined maximum size limit.</p>",
		bugSolution());
}

// The line was not JSON, or had something after the JSON value: {"result":"ok","pid":12} x fails
// too, because the reader is set to failIfExtra.
void
SmartSpawner::throwUnparseableResponse(HandshakeSession &session, const string &line) {
	throwForkError(session, SPAWNING_KIT_PARSE_RESPONSE_FROM_PRELOADER, false, INTERNAL_ERROR,
		"The preloader process sent an unparseable response: " + line,
		TRIED_PRELOADER "this helper process sent a response that looks like "
		"gibberish.</p><p>The response is as follows:</p><pre>" + escapeHTML(line) + "</pre>",
		bugSolution());
}

// The line was valid JSON but validateForkCommandResponse refused it, for example
// {"result":"ok","pid":"12"}, where the PID is a string. The summary gets the output of
// stringifyJson, the HTML the indented form.
void
SmartSpawner::throwUnexpectedStructure(HandshakeSession &session, const Json::Value &doc) {
	throwForkError(session, SPAWNING_KIT_PARSE_RESPONSE_FROM_PRELOADER, false, INTERNAL_ERROR,
		"The preloader process sent a response that does not match the expected "
		"structure: " + stringifyJson(doc),
		TRIED_PRELOADER "this helper process sent a response that does not match the "
		"structure that Corvane expects.</p><p>The response is as follows:</p><pre>"
		+ escapeHTML(doc.toStyledString()) + "</pre>",
		bugSolution());
}

// The preloader answered properly but with result "error", so invokeForkCommand does not see a
// PreloaderCrashed. The opening is spelled out because its spacing differs from TRIED_PRELOADER.
void
SmartSpawner::throwPreloaderReportedError(HandshakeSession &session, const string &message) {
	throwForkError(session, SPAWNING_KIT_PROCESS_RESPONSE_FROM_PRELOADER, false, INTERNAL_ERROR,
		"An error occured while starting the web application: " + message,
		"<p>The Halvern Corvane(R) application server tried to start the web application "
		"by communicating with a helper process that we call a \"preloader\". However,  "
		"this helper process reported an error:</p><pre>" + escapeHTML(message) + "</pre>",
		"<p class=\"sole-solution\">Please try troubleshooting the problem by studying the "
		"<strong>error message</strong> and the <strong>diagnostics</strong> reports. You "
		"can also consult " + supportLink() + "the Corvane support resources</a> for "
		"help.</p>");
}

// The third party is named only if all three conditions hold. With genericApp set, the support
// link is given whatever the two wrapper settings say.
string
SmartSpawner::unexpectedProcessSolution(const Config &config) const {
	if (!config.genericApp && config.startsUsingWrapper && config.wrapperSuppliedByThirdParty) {
		return "<h2>Please report this bug</h2><p class=\"sole-solution\">This is probably "
			"a bug in the preloader process. The preloader wrapper program is not written "
			"by the Halvern Corvane(R) authors, but by a third party. Please report this "
			"bug to the author of the preloader wrapper program.</p>";
	}
	return "<h2>Please report this bug</h2><p class=\"sole-solution\">This is probably a "
		"bug in the preloader process. The preloader is an internal tool part of Halvern "
		"Corvane(R). Please " + supportLink() + "report this bug</a>.</p>";
}

// Serves two cases: a PID of 0 or below, and a PID for which openForkedProcess gave no descriptor,
// for example because the process is not the preloader's child. The second is raised after the
// user check, so a process of another user is reported by throwUnexpectedUid instead.
void
SmartSpawner::throwUnexpectedPid(HandshakeSession &session, pid_t forkedPid,
	const BackgroundIOCapturerPtr &capturer)
{
	string text = toString(forkedPid);
	throwForkError(session, SPAWNING_KIT_PROCESS_RESPONSE_FROM_PRELOADER, false, INTERNAL_ERROR,
		"The the preloader said it spawned a process with PID " + text
			+ ", which is not allowed.",
		"<h2>Application process has unexpected PID</h2>" TRIED_PRELOADER "the preloader "
		"reported that it started a process with a PID of " + text
			+ ", which is not allowed.</p>",
		unexpectedProcessSolution(*session.config), forkedPid, &capturer);
}

// With session.uid 1000 and a process running as 0, the summary ends in "has UID 0, but the
// expected UID is 1000". The caller's guard is still armed, so unwinding runs killForkedProcess.
void
SmartSpawner::throwUnexpectedUid(HandshakeSession &session, pid_t forkedPid, uid_t uid,
	const BackgroundIOCapturerPtr &capturer)
{
	string expected = toString(session.uid);
	string actual = toString(uid);
	throwForkError(session, SPAWNING_KIT_PROCESS_RESPONSE_FROM_PRELOADER, false, INTERNAL_ERROR,
		"The process that the preloader said it spawned, PID " + toString(forkedPid)
			+ ", has UID " + actual + ", but the expected UID is " + expected,
		"<h2>Application process has unexpected UID</h2>" TRIED_PRELOADER "the web "
		"application process that the preloader started belongs to the wrong user. The UID "
		"of the web application process should be " + expected + ", but is actually "
			+ actual + ".</p>",
		unexpectedProcessSolution(*session.config), forkedPid, &capturer);
}

// Raised by both ways of finding the user, so the text speaks of 'ps' even when it was
// /proc/<pid>/status that could not be parsed.
void
SmartSpawner::throwPsParseError(HandshakeSession &session, pid_t forkedPid) {
	string text = toString(forkedPid);
	throwForkError(session, SPAWNING_KIT_PROCESS_RESPONSE_FROM_PRELOADER, false, INTERNAL_ERROR,
		"Unable to query the UID of spawned application process " + text
			+ ": error parsing 'ps' output",
		"<h2>Unable to use 'ps' to query PID " + text + "</h2><p>" TRIED_PS " using the "
		"operating system's \"ps\" tool. However, this tool returned output that Corvane "
		"could not understand.</p>",
		createSolutionDescriptionForProcessMetricsCollectionError(), forkedPid);
}

// Takes the text of a SystemException from either lookup, hence the operating system category
// where the other callers of throwForkError pass INTERNAL_ERROR.
void
SmartSpawner::throwPsError(HandshakeSession &session, pid_t forkedPid, const string &message) {
	string text = toString(forkedPid);
	throwForkError(session, SPAWNING_KIT_PROCESS_RESPONSE_FROM_PRELOADER, false,
		OPERATING_SYSTEM_ERROR,
		"Unable to query the UID of spawned application process " + text
			+ "; error capturing 'ps' output: " + message,
		"<h2>Error capturing 'ps' output for PID " + text + "</h2><p>" TRIED_PS ". This is "
		"done by using the operating system's \"ps\" tool and by querying operating system "
		"APIs and special files. However, an error was encountered while doing one of those "
		"things.</p><p>The error returned by the operating system is as follows:</p><pre>"
			+ escapeHTML(message) + "</pre>",
		createSolutionDescriptionForProcessMetricsCollectionError(), forkedPid);
}

// The lookup found no entry, yet osProcessExists still sees the process. If it does not,
// getProcessUid calls throwProcessExitedPrematurely instead.
void
SmartSpawner::throwPsDidNotReport(HandshakeSession &session, pid_t forkedPid) {
	string text = toString(forkedPid);
	throwForkError(session, SPAWNING_KIT_PROCESS_RESPONSE_FROM_PRELOADER, false, INTERNAL_ERROR,
		"Unable to query the UID of spawned application process " + text
			+ ": 'ps' did not report information about this process",
		"<h2>'ps' did not return any information about PID " + text + "</h2><p>" TRIED_PS
		" using the operating system's \"ps\" tool. However, this tool did not return any "
		"information about the web application process.</p>",
		createSolutionDescriptionForProcessMetricsCollectionError(), forkedPid);
}

void
SmartSpawner::throwProcessExitedPrematurely(HandshakeSession &session, pid_t forkedPid,
	const BackgroundIOCapturerPtr &capturer)
{
	throwForkError(session, SPAWNING_KIT_PROCESS_RESPONSE_FROM_PRELOADER, false, INTERNAL_ERROR,
		"The application process spawned from the preloader seems to have exited prematurely",
		"<h2>Application process exited prematurely</h2><p>" TRIED_PS " using the operating "
		"system's \"ps\" tool. However, this tool did not return any information about the "
		"web application process.</p>",
		createSolutionDescriptionForProcessMetricsCollectionError(), forkedPid, &capturer);
}

// Does not use throwForkError: stopCrashedPreloader has already marked the preparation step as
// errored, and the exception is built from the original error instead of a category.
void
SmartSpawner::throwErrorStoppingCrashedPreloader(HandshakeSession &session,
	const std::exception &original)
{
	SpawnException e(original, session.journey, session.config);
	e.setSummary(string("Error stopping a crashed preloader: ") + original.what());
	e.setProblemDescriptionHTML(TRIED_PRELOADER "this helper process crashed unexpectedly. "
		"Corvane then tried to restart it, but encountered the following error while trying "
		"to stop the preloader:</p><pre>" + escapeHTML(original.what()) + "</pre>");
	addPreloaderEnvDumps(e);
	throw e.finalize();
}

void
SmartSpawner::throwPreloaderCrashedTwice(HandshakeSession &session,
	const PreloaderCrashed &crash)
{
	// Refers to the exception owned by crash, which the caller's catch block keeps alive until the
	// new one is thrown. The caller has also reset the journey and stopped the preloader by now.
	const std::exception &original = crash.getException();
	SpawnException e(original, session.journey, session.config);
	e.setSummary(string("An application preloader crashed: ") + original.what());
	e.setProblemDescriptionHTML(TRIED_PRELOADER "this helper process crashed "
		"unexpectedly:</p><pre>" + escapeHTML(original.what()) + "</pre>");
	addPreloaderEnvDumps(e);
	throw e.finalize();
}

string
SmartSpawner::createSolutionDescriptionForProcessMetricsCollectionError() {
	const char *path = getenv("PATH");
	// An unset PATH and an empty one are shown alike, which also keeps a null pointer out of the
	// string constructor. The value comes from our own environment and is escaped below, since a
	// directory name may contain HTML characters.
	string shown = (path == nullptr || *path == '\0') ? string("(empty)") : string(path);
	return "<div class=\"multiple-solutions\"><h3>Check whether the \"ps\" tool is installed "
		"and accessible by Corvane</h3><p>Maybe \"ps\" is not installed. Or maybe it is "
		"installed, but Corvane cannot find it inside its PATH. Or maybe filesystem "
		"permissions disallow Corvane from accessing \"ps\". Please check all these factors "
		"and fix them if necessary.</p><p>Corvane's PATH is:</p><pre>" + escapeHTML(shown)
		+ "</pre><h3>Check whether the server is low on resources</h3><p>Maybe the server is "
		"currently low on resources. This would cause the \"ps\" tool to encounter errors. "
		"Please study the <em>error message</em> and the <em>diagnostics reports</em> to "
		"verify whether this is the case. Key things to check for:</p><ul><li>Excessive CPU "
		"usage</li><li>Memory and swap</li><li>Ulimits</li></ul><p>If the server is indeed "
		"low on resources, find a way to free up some resources.</p><h3>Check whether /proc "
		"is mounted</h3><p>On many operating systems including Linux and FreeBSD, \"ps\" only "
		"works if /proc is mounted. Please check this.</p><h3>Still no luck?</h3><p>Please try "
		"troubleshooting the problem by studying the <em>diagnostics</em> reports.</p></div>";
}

} // namespace SpawningKit
