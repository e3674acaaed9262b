// The response directory: step states and times, the error category, the
// reported error texts, the environment dump and annotations, the guess of
// the failed step, the texts of tables A to D per wording and journey, and
// links planted in the tree after the handover.
#include "HandshakeFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <Exceptions.h>
#include <FileTools/FileManip.h>
#include <Utils/JsonUtils.h>
#include <StrIntTools/StrIntUtils.h>
#include <SystemTools/SystemTime.h>

using namespace std;
using namespace SpawningKit;
using namespace HandshakeTest;

namespace {

// The solution text for missing sockets when no wrapper is involved. It differs from S_APP_2, used
// for invalid answers, just in its opening words, so the two are easily mixed up.
const char S_APP_1[] = "<p class=\"sole-solution\">Since this is a bug in the web application,"
	" please report this problem to the application's developer. This problem is outside"
	" Corvane's control.</p>";
const char S_APP_2[] = "<p class=\"sole-solution\">This is a bug in the web application,"
	" please report this problem to the application's developer. This problem is outside"
	" Corvane's control.</p>";
// Ends with the start command that start() configures, "start & <go>", in its HTML-escaped form.
// Changing the command there means changing it here.
const char S_FOREIGN[] = "<p class=\"sole-solution\">This is a bug in the wrapper, so please"
	" contact the author of the wrapper. This problem is outside Corvane's control. Below"
	" follows the command that Corvane tried to execute, so that you can infer which wrapper"
	" was used:</p><pre>start &amp; &lt;go&gt;</pre>";
const char S_INTERNAL[] = "<p class=\"sole-solution\">This is a bug in Corvane. <a"
	" href=\"https://www.corvane.example/support\">Please report this bug</a> to the Corvane"
	" authors.</p>";

// The values serve as indexes into WORDING_NAMES, preloaderTexts and requestTexts, so their order
// must match the order of those arrays.
enum Wording { APP, FOREIGN, INTERNAL };
const char *const WORDING_NAMES[] = { "application", "foreign wrapper", "internal wrapper" };

// Plays the part of the spawned process: start() prepares a real tree, the tests write into it
// what an application or wrapper would report, and then call the reading side in HandshakePerform.
// Results show up in the session's journey, in a returned value or in a SpawnException.
class ResponseDirTest: public HandshakeFixture {
protected:
	// `perform` is built on a reference to the session. Declared after it, it is destroyed before
	// it, and the explicit resets keep the same order.
	unique_ptr<HandshakeSession> session;
	unique_ptr<HandshakePerform> perform;

	// Gives a fresh session, tree and journey each time, so table-driven tests call it once per
	// case and no file or step state carries over. Files must be written after it, since the
	// directories come from prepare().
	void start(JourneyType type = SPAWN_DIRECTLY, Wording wording = INTERNAL) {
		perform.reset();
		session.reset();
		config.genericApp = false;
		// The two flags select the wording: no wrapper is APP, a wrapper from a third party is
		// FOREIGN, and a wrapper without that flag is INTERNAL.
		config.startsUsingWrapper = wording != APP;
		config.wrapperSuppliedByThirdParty = wording == FOREIGN;
		config.startCommand = "start & <go>";
		session = newSession(type);
		prepare(*session);
		// Puts the journey where it stands when the handshake begins. The handshake step in
		// progress is the one that takes the blame when no subprocess step can.
		session->journey.setStepPerformed(SPAWNING_KIT_PREPARATION);
		session->journey.setStepInProgress(SPAWNING_KIT_HANDSHAKE_PERFORM);
		// The process ID is an arbitrary number that the tests expect back from the exceptions. No
		// process is started.
		perform.reset(new HandshakePerform(*session, 4242));
	}

	// The clocks are released here as well, because a test may force them and then return early
	// from a failed ASSERT. Later tests would otherwise run on a clock that stands still.
	void TearDown() override {
		perform.reset();
		session.reset();
		SystemTime::releaseAll();
		HandshakeFixture::TearDown();
	}

	// The directory name is the step's name in lower case: SUBPROCESS_OS_SHELL reports in
	// steps/subprocess_os_shell. The step must belong to the journey, or the directory does not
	// exist.
	string stepDir(JourneyStep step) const {
		return session->responseDir + "/steps/" + journeyStepToStringLowerCase(step);
	}

	void writeStepFile(JourneyStep step, const string &name, const string &content) {
		TestSupport::writeFile(stepDir(step) + "/" + name, content);
	}

	void writeErrorFile(const string &name, const string &content) {
		TestSupport::writeFile(session->responseDir + "/error/" + name, content);
	}

	// Refers to the live entry in the journey, so a call after loading sees the new state.
	const JourneyStepInfo &info(JourneyStep step) const {
		return session->journey.getStepInfo(step);
	}
};

TEST_F(ResponseDirTest, StateFiles) {
	const JourneyStep step = SUBPROCESS_OS_SHELL;
	const string prefix = "An error occurred while spawning an application process: the"
		" application wrapper (which is internal to Corvane) reported an invalid progress"
		" step state for step SUBPROCESS_OS_SHELL: ";
	// Blanks around a state are dropped, and nothing left means no report. Names must match in
	// exact upper case. The last case shows the read limit: 14 characters of "STEP_PERFORMED" and
	// 18 of the 30 X make the 32 bytes that reach the error text.
	struct Case {
		const char *name;
		string content;
		JourneyStepState state;
		// Empty: no error.
		string invalidText;
	} cases[] = {
		{ "line feed", "STEP_PERFORMED\n", STEP_PERFORMED, "" },
		{ "blanks", " \tSTEP_ERRORED  ", STEP_ERRORED, "" },
		{ "in progress", "STEP_IN_PROGRESS", STEP_IN_PROGRESS, "" },
		{ "empty", "", STEP_NOT_STARTED, "" },
		{ "only blanks", "  \n\t", STEP_NOT_STARTED, "" },
		{ "lower case", "step_performed\n", STEP_ERRORED, "step_performed" },
		{ "unknown state", "UNKNOWN_JOURNEY_STEP_STATE", STEP_ERRORED, "UNKNOWN_JOURNEY_STEP_STATE" },
		{ "over 32 bytes", "STEP_PERFORMED" + string(30, 'X'), STEP_ERRORED,
		  "STEP_PERFORMED" + string(18, 'X') },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		start();
		writeStepFile(step, "state", c.content);
		// Written in each case to show that a time counts only together with a state: 7 seconds
		// become 7000000 microseconds, but stay 0 when the state file is empty or blank.
		writeStepFile(step, "begin_time_monotonic", "7");
		if (c.invalidText.empty()) {
			perform->loadJourneyStateFromResponseDir();
			EXPECT_EQ(c.state, info(step).state);
			bool applied = c.state != STEP_NOT_STARTED;
			EXPECT_EQ(applied ? 7000000u : 0u, info(step).startTime);
		} else {
			SpawnException e = catchSpawnException([&]() {
				perform->loadJourneyStateFromResponseDir();
			});
			// The step with the unreadable state is itself marked as errored, so the exception
			// blames it and not the handshake step.
			EXPECT_EQ(step, e.getJourney().getFirstFailedStep());
			EXPECT_EQ(STEP_ERRORED, info(step).state);
			EXPECT_EQ(INTERNAL_ERROR, e.getErrorCategory());
			EXPECT_EQ(prefix + c.invalidText, e.getSummary());
			EXPECT_TRUE(endsWith(e.getProblemDescriptionHTML(), escapeHTML(stepDir(step))
				+ "/state</li><li>Content: <code>" + c.invalidText + "</code></li></ul>"));
			EXPECT_EQ(4242, e.getSubprocessPid());
		}
	}
}

// Here the file's content is valid, but the journey has no such step and refuses the change. The
// message then carries the refusal after "Error:" where a bad file would show its "Content:".
TEST_F(ResponseDirTest, StateOfAStepOutsideTheJourneyIsARefusedChange) {
	start(SPAWN_DIRECTLY, APP);
	// The setup depends on this: without a wrapper the journey lacks the exec-wrapper step. If it
	// had the step, the change would be accepted and nothing thrown.
	ASSERT_FALSE(session->journey.hasStep(SUBPROCESS_EXEC_WRAPPER));
	JourneyStep dirStep = SUBPROCESS_OS_SHELL;
	writeStepFile(dirStep, "state", "STEP_PERFORMED");
	SpawnException e = catchSpawnException([&]() {
		// The static form takes step, path and descriptor separately, which lets the test combine
		// a missing step with the directory of an existing one.
		HandshakePerform::loadJourneyStateFromResponseDirForSpecificStep(*session, 4242,
			BackgroundIOCapturerPtr(), SUBPROCESS_EXEC_WRAPPER, stepDir(dirStep),
			session->responseStepDirFds[dirStep]);
	});
	EXPECT_EQ("An error occurred while spawning an application process: the application"
		" reported an invalid progress step state for step SUBPROCESS_EXEC_WRAPPER: Invalid"
		" step SUBPROCESS_EXEC_WRAPPER", e.getSummary());
	EXPECT_EQ("<p>The Halvern Corvane(R) application server tried to start the web application,"
		" and expected the application to report about its startup progress. But the"
		" application communicated back an invalid answer:</p><ul><li>In file: "
		+ escapeHTML(stepDir(dirStep)) + "/state</li><li>Error: Invalid step"
		" SUBPROCESS_EXEC_WRAPPER</li></ul>", e.getProblemDescriptionHTML());
	EXPECT_EQ(S_APP_2, e.getSolutionDescriptionHTML());
	// The handshake step carries the error.
	EXPECT_EQ(SPAWNING_KIT_HANDSHAKE_PERFORM, e.getJourney().getFirstFailedStep());
}

TEST_F(ResponseDirTest, TimeFiles) {
	const JourneyStep step = SUBPROCESS_LISTEN;
	// In seconds the wall clock stands at 1700000000 and the monotonic clock at 500000. A wall
	// time of 1699999999 is one second ago, which gives 499999 seconds, or mono - 1000000
	// microseconds.
	const boost::uint64_t wall = 1700000000000000ull, mono = 500000000000ull;
	// A begin time set beforehand, different from each accepted result. It tells a refused value,
	// which leaves 42, from text without a number, which is read as 0.
	const boost::uint64_t before = 42;
	// nullptr means the file is not written. When both exist the monotonic one wins. The wall time
	// 1.0 lies much further back than the 500000 seconds the monotonic clock has run, so its
	// conversion would be negative and is refused.
	struct Case {
		const char *name;
		const char *monotonic;
		const char *wallClock;
		boost::uint64_t expected;
	} cases[] = {
		{ "monotonic 12.5", "12.5", nullptr, 12500000 },
		{ "six decimals", "3.000001\n", nullptr, 3000001 },
		{ "monotonic beats wall", "3", "1699999999", 3000000 },
		{ "wall converted", nullptr, "1699999999", mono - 1000000 },
		{ "no number reads as 0", "abc", nullptr, 0 },
		{ "nan refused", "nan", nullptr, before },
		{ "inf refused", "inf", nullptr, before },
		{ "negative refused", "-1", nullptr, before },
		{ "1e12 refused", "1e12", nullptr, before },
		{ "huge refused", "1e300", nullptr, before },
		{ "wall before the monotonic start", nullptr, "1.0", before },
		{ "no time file", nullptr, nullptr, before },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		start();
		// Forced after start(), so preparation still runs on the real clocks, and released right
		// after loading, before the checks.
		SystemTime::forceUsec(wall);
		SystemTime::forceMonotonicUsec(mono);
		// Performed keeps a begin time it has; in progress would restart it.
		session->journey.setStepBeginTime(step, before);
		writeStepFile(step, "state", "STEP_PERFORMED");
		if (c.monotonic != nullptr) {
			writeStepFile(step, "begin_time_monotonic", c.monotonic);
		}
		if (c.wallClock != nullptr) {
			writeStepFile(step, "begin_time", c.wallClock);
		}
		// The end time is read on its own: it must arrive as 20000000 in each case, also where the
		// begin time was refused.
		writeStepFile(step, "end_time_monotonic", "20");
		perform->loadJourneyStateFromResponseDir();
		SystemTime::releaseAll();
		EXPECT_EQ(c.expected, info(step).startTime);
		EXPECT_EQ(20000000u, info(step).endTime);
	}

	// The log is searched once for the whole table, so these lines may come from any of the cases
	// above.
	string log = logSinceStart();
	EXPECT_NE(string::npos, log.find("Step SUBPROCESS_LISTEN: monotonic begin time \"nan\" is"
		" out of range; ignored"));
	EXPECT_NE(string::npos, log.find("Step SUBPROCESS_LISTEN: monotonic begin time is \"12.5\""));
	// The conversion is logged in seconds: 500000 minus the one second that has passed since the
	// reported time.
	EXPECT_NE(string::npos, log.find("Step SUBPROCESS_LISTEN: begin time is \"1699999999\","
		" monotonic conversion is 499999.000000"));

	// Without a state file, time files change nothing.
	start();
	// This step has a time file but no state file, so it counts as not started and its time is not
	// taken over.
	writeStepFile(step, "begin_time_monotonic", "9");
	perform->loadJourneyStateFromResponseDir();
	EXPECT_EQ(STEP_NOT_STARTED, info(step).state);
	EXPECT_EQ(0u, info(step).startTime);
	EXPECT_NE(string::npos, logSinceStart().find("Step SUBPROCESS_LISTEN: state file does not exist"));
}

// The wall clock is set to 2 seconds and the monotonic clock to 1. A time half a second ago gives
// 500000, and one a full second ago gives exactly 0. The time 10 would give -999990, which
// unsigned arithmetic would turn into a huge value; it becomes 0, as does the largest 64-bit
// input.
TEST_F(ResponseDirTest, WallClockConversionIsSigned) {
	SystemTime::forceUsec(2000000);
	SystemTime::forceMonotonicUsec(1000000);
	EXPECT_EQ(500000u, HandshakePerform::usecTimestampToMonoTime(1500000));
	EXPECT_EQ(0u, HandshakePerform::usecTimestampToMonoTime(1000000));
	EXPECT_EQ(0u, HandshakePerform::usecTimestampToMonoTime(10));
	EXPECT_EQ(0u, HandshakePerform::usecTimestampToMonoTime(~0ull));
}

TEST_F(ResponseDirTest, ErrorCategory) {
	start();
	session->journey.setStepErrored(SPAWNING_KIT_HANDSHAKE_PERFORM);
	// Without a category file the caller's own category comes back unchanged. Once the file exists
	// it beats the argument, with blanks and the line feed around the name dropped.
	EXPECT_EQ(TIMEOUT_ERROR, perform->inferErrorCategoryFromResponseDir(TIMEOUT_ERROR));
	writeErrorFile("category", "IO_ERROR\n");
	EXPECT_EQ(IO_ERROR, perform->inferErrorCategoryFromResponseDir(INTERNAL_ERROR));
	writeErrorFile("category", " FILE_SYSTEM_ERROR ");
	EXPECT_EQ(FILE_SYSTEM_ERROR, perform->inferErrorCategoryFromResponseDir(INTERNAL_ERROR));
}

TEST_F(ResponseDirTest, TableCInvalidCategoryPerWording) {
	// The texts are compared byte for byte, so the double blanks in them, as in "encountered  an
	// error", are part of the expectation and must not be tidied up here alone.
	struct Case { Wording wording; string summaryPrefix, problemPrefix, solution; } cases[] = {
		{ APP, "An error occurred while spawning an application process: the application"
		  " reported an invalid error category: ",
		  "<p>The Halvern Corvane(R) application server tried to start the web application. The"
		  " application encountered  an error and tried to report details about the error back"
		  " to Corvane. But the application communicated back in an invalid"
		  " format:</p><ul><li>In file: ", S_APP_2 },
		{ FOREIGN, "An error occurred while spawning an application process: the application"
		  " wrapper (which is not part of Corvane) reported an invalid error category: ",
		  "<p>The Halvern Corvane(R) application server tried to start the web application"
		  " through a helper tool called the \"wrapper\". This helper tool  is not part of"
		  " Corvane. The tool  encountered an error, so Corvane expected the tool to report"
		  " details about that error. But the tool communicated back in an invalid"
		  " format:</p><ul><li>In file: ", S_FOREIGN },
		{ INTERNAL, "An error occurred while spawning an application process: the application"
		  " wrapper (which is internal to Corvane) reported an invalid error category: ",
		  "<p>The Halvern Corvane(R) application server tried to start the web application"
		  " through a Corvane-internal helper tool called the \"wrapper\". The tool encountered"
		  " an error, so Corvane expected the tool to report details about that error. But the"
		  " tool communicated back in an invalid format:</p><ul><li>In file: ", S_INTERNAL },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(WORDING_NAMES[c.wording]);
		start(SPAWN_DIRECTLY, c.wording);
		session->journey.setStepErrored(SUBPROCESS_OS_SHELL, true);
		// The markup shows where escaping happens: the summary is plain text and keeps "<x>",
		// while the HTML description must show "&lt;x&gt;". The trailing line feed appears in
		// neither.
		writeErrorFile("category", "UNKNOWN_ERROR_CATEGORY <x>\n");
		SpawnException e = catchSpawnException([&]() {
			perform->inferErrorCategoryFromResponseDir(INTERNAL_ERROR);
		});
		EXPECT_EQ(INTERNAL_ERROR, e.getErrorCategory());
		// The step marked as errored beforehand keeps the blame. The bad category file changes the
		// message and the category, not the step.
		EXPECT_EQ(SUBPROCESS_OS_SHELL, e.getJourney().getFirstFailedStep());
		EXPECT_EQ(c.summaryPrefix + "UNKNOWN_ERROR_CATEGORY <x>", e.getSummary());
		EXPECT_EQ(c.problemPrefix + escapeHTML(session->responseDir)
			+ "/error/category</li><li>Content: <code>UNKNOWN_ERROR_CATEGORY &lt;x&gt;"
			"</code></li></ul>", e.getProblemDescriptionHTML());
		EXPECT_EQ(c.solution, e.getSolutionDescriptionHTML());
	}
}

TEST_F(ResponseDirTest, TableDInvalidStatePerWording) {
	// The shared ending of the foreign and internal wordings. The application wording has its own
	// sentence, so it does not use this.
	const string ask = "Corvane expected the helper tool to report about its startup progress,"
		" but the tool communicated back an invalid answer:</p><ul><li>In file: ";
	// An empty refusedPrefix means that a refused change uses problemPrefix as well. Just the
	// foreign wording has two versions, which differ by one extra blank in "a  helper tool".
	struct Case { Wording wording; string summaryPrefix, problemPrefix, refusedPrefix, solution; } cases[] = {
		{ APP, "An error occurred while spawning an application process: the application"
		  " reported an invalid progress step state for step ",
		  "<p>The Halvern Corvane(R) application server tried to start the web application, and"
		  " expected the application to report about its startup progress. But the application"
		  " communicated back an invalid answer:</p><ul><li>In file: ", "", S_APP_2 },
		{ FOREIGN, "An error occurred while spawning an application process: the application"
		  " wrapper (which is not part of Corvane) reported an invalid progress step state for"
		  " step ",
		  "<p>The Halvern Corvane(R) application server tried to start the web application through"
		  " a helper tool called the \"wrapper\". This helper tool is not part of Corvane. " + ask,
		  "<p>The Halvern Corvane(R) application server tried to start the web application through"
		  " a  helper tool called the \"wrapper\". This helper tool is not part of Corvane. " + ask,
		  S_FOREIGN },
		{ INTERNAL, "An error occurred while spawning an application process: the application"
		  " wrapper (which is internal to Corvane) reported an invalid progress step state for"
		  " step ",
		  "<p>The Halvern Corvane(R) application server tried to start the web application through"
		  " a Corvane-internal helper tool called the \"wrapper\", but Corvane encountered a bug in"
		  " this helper tool. " + ask, "", S_INTERNAL },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(WORDING_NAMES[c.wording]);
		start(SPAWN_DIRECTLY, c.wording);
		JourneyStep step = SUBPROCESS_LISTEN;
		writeStepFile(step, "state", "<bad>");
		SpawnException e = catchSpawnException([&]() {
			perform->loadJourneyStateFromResponseDir();
		});
		EXPECT_EQ(c.summaryPrefix + "SUBPROCESS_LISTEN: <bad>", e.getSummary());
		EXPECT_EQ(c.problemPrefix + escapeHTML(stepDir(step))
			+ "/state</li><li>Content: <code>&lt;bad&gt;</code></li></ul>",
			e.getProblemDescriptionHTML());
		EXPECT_EQ(c.solution, e.getSolutionDescriptionHTML());

		// A refused change, through a step the journey lacks.
		JourneyStep missing = SUBPROCESS_PREPARE_AFTER_FORKING_FROM_PRELOADER;
		// Overwrites the bad content with a valid state, so that the second exception can come
		// only from the missing step.
		writeStepFile(step, "state", "STEP_PERFORMED");
		e = catchSpawnException([&]() {
			HandshakePerform::loadJourneyStateFromResponseDirForSpecificStep(*session, 4242,
				BackgroundIOCapturerPtr(), missing, stepDir(step),
				session->responseStepDirFds[step]);
		});
		string refusal = "Invalid step SUBPROCESS_PREPARE_AFTER_FORKING_FROM_PRELOADER";
		EXPECT_EQ(c.summaryPrefix + "SUBPROCESS_PREPARE_AFTER_FORKING_FROM_PRELOADER: " + refusal,
			e.getSummary());
		// Same file path as before, but the item after it is the journey's refusal, labelled
		// "Error:" and without the code element around it.
		EXPECT_EQ((c.refusedPrefix.empty() ? c.problemPrefix : c.refusedPrefix)
			+ escapeHTML(stepDir(step)) + "/state</li><li>Error: " + refusal + "</li></ul>",
			e.getProblemDescriptionHTML());
	}
}

TEST_F(ResponseDirTest, ReportedErrorTexts) {
	start();
	session->journey.setStepErrored(SPAWNING_KIT_HANDSHAKE_PERFORM);
	writeErrorFile("summary", "  it broke\n");
	writeErrorFile("advanced_problem_details", "from the file");
	writeErrorFile("problem_description.html", "<p>html problem</p>\n");
	// With both forms present the HTML one wins and is taken as it is, including its line feed. A
	// solution exists just as text, so it is trimmed and escaped into HTML.
	writeErrorFile("problem_description.txt", "text problem");
	writeErrorFile("solution_description.txt", " use <b> & \"quotes\"\n");

	SpawnException e(INTERNAL_ERROR, session->journey, &config);
	// Two fields are set beforehand to show two different rules: advanced details already in the
	// exception are kept, while a description from the application replaces the default one.
	e.setAdvancedProblemDetails("already there");
	e.setProblemDescriptionHTML("default problem");
	perform->loadSubprocessErrorMessagesAndEnvDump(e);
	EXPECT_EQ("it broke", e.getSummary());
	EXPECT_EQ("already there", e.getAdvancedProblemDetails());
	EXPECT_EQ("<p>html problem</p>\n", e.getProblemDescriptionHTML());
	EXPECT_EQ("use &lt;b&gt; &amp; &quot;quotes&quot;", e.getSolutionDescriptionHTML());

	// The opposite case. This exception has no advanced details, so the file fills them in, and
	// with the summary file removed its own summary stays.
	SpawnException fresh(INTERNAL_ERROR, session->journey, &config);
	fresh.setSummary("kept");
	unlink((session->responseDir + "/error/summary").c_str());
	perform->loadSubprocessErrorMessagesAndEnvDump(fresh);
	EXPECT_EQ("kept", fresh.getSummary());
	EXPECT_EQ("from the file", fresh.getAdvancedProblemDetails());
}

TEST_F(ResponseDirTest, EnvironmentDumpAndAnnotations) {
	start();
	session->journey.setStepErrored(SPAWNING_KIT_HANDSHAKE_PERFORM);
	TestSupport::writeFile(session->envDumpDir + "/envvars", "PATH=/bin\n");
	TestSupport::writeFile(session->envDumpDir + "/user_info", "uid=0(root)\n");
	TestSupport::writeFile(session->envDumpDir + "/annotations/first", " one \n");
	TestSupport::writeFile(session->envDumpDir + "/annotations/second", "two");
	// Neither the hidden file nor the subdirectory below may become an annotation, which is why
	// just two are expected.
	TestSupport::writeFile(session->envDumpDir + "/annotations/.hidden", "no");
	ASSERT_EQ(0, mkdir((session->envDumpDir + "/annotations/subdir").c_str(), 0700));

	// Both rounds list the annotations through the session's one descriptor. An open directory
	// keeps its read position, so without a rewind the second listing would start at the end and
	// find nothing.
	for (int round = 0; round < 2; round++) {
		SpawnException e(INTERNAL_ERROR, session->journey, &config);
		perform->loadSubprocessErrorMessagesAndEnvDump(e);
		// The dump files are passed on unchanged, with their line feeds, whereas the annotation
		// values are trimmed: " one \n" becomes "one".
		EXPECT_EQ("PATH=/bin\n", e.getSubprocessEnvvars());
		EXPECT_EQ("uid=0(root)\n", e.getSubprocessUserInfo());
		EXPECT_EQ("", e.getSubprocessUlimits());
		// Each listing sees every entry, also the second time.
		EXPECT_EQ(2u, e.getAnnotations().size()) << "round " << round;
		EXPECT_EQ("one", e.getAnnotations().lookupCopy("first"));
		EXPECT_EQ("two", e.getAnnotations().lookupCopy("second"));
		EXPECT_FALSE(e.getAnnotations().contains(".hidden"));
	}

	// The static form writes into the caller's strings, and just for files that exist. No ulimits
	// file was written, so that string keeps its old value.
	string envvars = "kept", userInfo = "kept", ulimits = "kept";
	HandshakePerform::loadBasicInfoFromEnvDumpDir(session->envDumpDir, session->envDumpDirFd,
		envvars, userInfo, ulimits);
	EXPECT_EQ("PATH=/bin\n", envvars);
	EXPECT_EQ("kept", ulimits);
}

// A step in progress is the best guess, and the first one if there are several. Otherwise it is
// the step after the last one performed, or the first subprocess step if none was.
TEST_F(ResponseDirTest, BestGuessOfTheFailedStep) {
	struct Case {
		const char *name;
		bool wrapper;
		// Steps not named here stay not started. A gap does not matter: in "after the shell" the
		// shell step itself was never reported, yet the guess follows the later performed step.
		// What comes next depends on the journey: the wrapper's exec with a wrapper, the load
		// without one.
		vector<pair<JourneyStep, JourneyStepState>> states;
		JourneyStep expected;
	} cases[] = {
		{ "nothing done", false, { }, SUBPROCESS_BEFORE_FIRST_EXEC },
		{ "first in progress", false, { { SUBPROCESS_BEFORE_FIRST_EXEC, STEP_PERFORMED },
		  { SUBPROCESS_OS_SHELL, STEP_IN_PROGRESS }, { SUBPROCESS_LISTEN, STEP_IN_PROGRESS } },
		  SUBPROCESS_OS_SHELL },
		{ "after the shell", false, { { SUBPROCESS_BEFORE_FIRST_EXEC, STEP_PERFORMED },
		  { SUBPROCESS_SPAWN_ENV_SETUPPER_AFTER_SHELL, STEP_PERFORMED } }, SUBPROCESS_APP_LOAD_OR_EXEC },
		{ "after the load", false, { { SUBPROCESS_APP_LOAD_OR_EXEC, STEP_PERFORMED } },
		  SUBPROCESS_LISTEN },
		{ "after the shell, with wrapper", true, {
		  { SUBPROCESS_SPAWN_ENV_SETUPPER_AFTER_SHELL, STEP_PERFORMED } }, SUBPROCESS_EXEC_WRAPPER },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		start(SPAWN_DIRECTLY, c.wrapper ? INTERNAL : APP);
		for (const auto &s: c.states) {
			if (s.second == STEP_PERFORMED) {
				session->journey.setStepPerformed(s.first, true);
			} else {
				session->journey.setStepInProgress(s.first, true);
			}
		}
		EXPECT_EQ(c.expected, perform->bestGuessSubprocessFailedStep());
	}

	start(SPAWN_DIRECTLY, APP);
	for (const auto &entry: session->journey.getSteps()) {
		// The comparison relies on the enum keeping the subprocess steps together, from the first
		// exec to the finish. Preparation and handshake steps fall outside the range and are left
		// as start() set them.
		if (entry.first >= SUBPROCESS_BEFORE_FIRST_EXEC && entry.first <= SUBPROCESS_FINISH) {
			session->journey.setStepPerformed(entry.first, true);
		}
	}
	// With each subprocess step performed there is no next one, so the guess stays on the last.
	EXPECT_EQ(SUBPROCESS_FINISH, perform->bestGuessSubprocessFailedStep());
	EXPECT_EQ(SUBPROCESS_BEFORE_FIRST_EXEC,
		HandshakePerform::getFirstSubprocessJourneyStepFrom(session->journey));
	EXPECT_EQ(SUBPROCESS_FINISH,
		HandshakePerform::getLastSubprocessJourneyStepFrom(session->journey));
}

TEST_F(ResponseDirTest, TablesAAndBMissingSocketsPerWordingAndJourney) {
	struct Texts { string summary, problem, solution; };
	// Indexed by Wording, so the order is application, foreign, internal. These too are compared
	// byte for byte, including the double blank in "helper tool  called".
	const Texts preloaderTexts[] = {
		{ "Error spawning the web application: the application did not report any sockets to"
		  " receive preloader commands on.",
		  "<p>The Halvern Corvane(R) application server tried to start the web application, but"
		  " encountered a bug in the application. Corvane expected the application to report a"
		  " socket to receive preloader commands on, but the application finished its startup"
		  " procedure without reporting such a socket.</p>", S_APP_1 },
		{ "Error spawning the web application: a third-party application wrapper did not report"
		  " any sockets to receive preloader commands on.",
		  "<p>The Halvern Corvane(R) application server tried to start the web application through"
		  " a helper tool  called the \"wrapper\". This helper tool is not part of Corvane. Corvane"
		  " expected the helper tool to report a socket to receive preloader commands on, but the"
		  " helper tool finished its startup procedure without reporting such a socket.</p>",
		  S_FOREIGN },
		{ "Error spawning the web application: a Corvane-internal application wrapper did not"
		  " report any sockets to receive preloader commands on.",
		  "<p>The Halvern Corvane(R) application server tried to start the web application through"
		  " a Corvane-internal helper tool called the \"wrapper\", but Corvane encountered a bug in"
		  " this helper tool. Corvane expected the helper tool to report a socket to receive"
		  " preloader commands on, but the helper tool finished its startup procedure without"
		  " reporting such a socket.</p>", S_INTERNAL },
	};
	// The counterpart for sockets that receive requests, in the same order. It is kept written out
	// because the two tables differ in more than the purpose of the socket: the foreign text has a
	// single blank here.
	const Texts requestTexts[] = {
		{ "Error spawning the web application: the application did not report any sockets to"
		  " receive requests on.",
		  "<p>The Halvern Corvane(R) application server tried to start the web application, but"
		  " encountered a bug in the application. Corvane expected the application to report a"
		  " socket to receive requests on, but the application finished its startup procedure"
		  " without reporting such a socket.</p>", S_APP_1 },
		{ "Error spawning the web application: a third-party application wrapper did not report"
		  " any sockets to receive requests on.",
		  "<p>The Halvern Corvane(R) application server tried to start the web application through"
		  " a helper tool called the \"wrapper\". This helper tool is not part of Corvane. Corvane"
		  " expected the helper tool to report a socket to receive requests on, but the helper"
		  " tool finished its startup procedure without reporting such a socket.</p>", S_FOREIGN },
		{ "Error spawning the web application: a Corvane-internal application wrapper did not"
		  " report any sockets to receive requests on.",
		  "<p>The Halvern Corvane(R) application server tried to start the web application through"
		  " a Corvane-internal helper tool called the \"wrapper\", but Corvane encountered a bug in"
		  " this helper tool. Corvane expected the helper tool to report a socket to receive"
		  " requests on, but the helper tool finished its startup procedure without reporting such"
		  " a socket.</p>", S_INTERNAL },
	};
	// The blamed step depends on who should have reported the socket: the application's load step
	// without a wrapper, the wrapper's preparation with one. A process forked from a preloader is
	// blamed at its preparation after the fork, whichever wrapper it has.
	struct Case { bool preloader; JourneyType type; Wording wording; JourneyStep step; } cases[] = {
		{ true, START_PRELOADER, APP, SUBPROCESS_APP_LOAD_OR_EXEC },
		{ true, START_PRELOADER, FOREIGN, SUBPROCESS_WRAPPER_PREPARATION },
		{ true, START_PRELOADER, INTERNAL, SUBPROCESS_WRAPPER_PREPARATION },
		{ false, SPAWN_DIRECTLY, APP, SUBPROCESS_APP_LOAD_OR_EXEC },
		{ false, SPAWN_DIRECTLY, FOREIGN, SUBPROCESS_WRAPPER_PREPARATION },
		{ false, START_PRELOADER, INTERNAL, SUBPROCESS_WRAPPER_PREPARATION },
		{ false, SPAWN_THROUGH_PRELOADER, FOREIGN, SUBPROCESS_PREPARE_AFTER_FORKING_FROM_PRELOADER },
		{ false, SPAWN_THROUGH_PRELOADER, INTERNAL, SUBPROCESS_PREPARE_AFTER_FORKING_FROM_PRELOADER },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(string(c.preloader ? "preloader sockets, " : "request sockets, ")
			+ journeyTypeToString(c.type).toString() + ", " + WORDING_NAMES[c.wording]);
		start(c.type, c.wording);
		// Shows that both throwing methods also read the environment dump into the exception: the
		// note must come back as the annotation "noted".
		TestSupport::writeFile(session->envDumpDir + "/annotations/note", "noted");
		SpawnException e = catchSpawnException([&]() {
			if (c.preloader) {
				perform->throwSpawnExceptionBecauseAppDidNotProvidePreloaderProtocolSockets();
			} else {
				perform->throwSpawnExceptionBecauseAppDidNotProvideSocketsThatAcceptRequests();
			}
		});
		// Picks the table by the kind of socket first and then the row by the wording.
		const Texts &t = (c.preloader ? preloaderTexts : requestTexts)[c.wording];
		EXPECT_EQ(INTERNAL_ERROR, e.getErrorCategory());
		EXPECT_EQ(c.step, e.getJourney().getFirstFailedStep());
		EXPECT_EQ(t.summary, e.getSummary());
		EXPECT_EQ(t.problem, e.getProblemDescriptionHTML());
		EXPECT_EQ(t.solution, e.getSolutionDescriptionHTML());
		EXPECT_EQ(4242, e.getSubprocessPid());
		EXPECT_EQ("noted", e.getAnnotations().lookupCopy("note"));
	}
}

// After the handover the application user owns the tree and may replace its
// directories by links to places it cannot read itself. What the core reads
// comes through the descriptors opened before: nothing of those places
// reaches the spawn error.
TEST_F(ResponseDirTest, PlantedLinksLeakNothing) {
	start();
	// Two directories outside the work tree stand for places the application user cannot read. The
	// test process can read them, so a followed link would show up as leaked text and not as a
	// failed read.
	TestSupport::TempDir secretError, secretAnnotations;
	TestSupport::writeFile(secretError.file("summary"), "TOP SECRET SUMMARY");
	TestSupport::writeFile(secretError.file("category"), "IO_ERROR");
	TestSupport::writeFile(secretAnnotations.file("secret_annotation_name"), "TOP SECRET NOTE");
	chmod(secretError.path().c_str(), 0700);
	chmod(secretAnnotations.path().c_str(), 0700);

	string errorDir = session->responseDir + "/error";
	string annotationsDir = session->envDumpDir + "/annotations";
	// The directories must go first, because symlink() fails on a name that exists. The session's
	// descriptors still refer to the removed directories, which are now empty, so lookups through
	// them find no file.
	removeDirTree(errorDir);
	removeDirTree(annotationsDir);
	ASSERT_EQ(0, symlink(secretError.path().c_str(), errorDir.c_str()));
	ASSERT_EQ(0, symlink(secretAnnotations.path().c_str(), annotationsDir.c_str()));

	session->journey.setStepErrored(SPAWNING_KIT_HANDSHAKE_PERFORM);
	// The linked directory holds a valid category, IO_ERROR. Getting the caller's TIMEOUT_ERROR
	// back proves that the link was not followed.
	EXPECT_EQ(TIMEOUT_ERROR, perform->inferErrorCategoryFromResponseDir(TIMEOUT_ERROR));
	SpawnException e(INTERNAL_ERROR, session->journey, &config);
	e.setSummary("our own summary");
	perform->loadSubprocessErrorMessagesAndEnvDump(e);
	e.finalize();

	EXPECT_EQ("our own summary", e.getSummary());
	EXPECT_EQ(0u, e.getAnnotations().size());
	// Joins the JSON forms and the detail texts, so that two searches cover the different ways in
	// which an error leaves the core.
	string everything = stringifyJson(e.inspectBasicInfoAsJson())
		+ stringifyJson(e.inspectSubprocessDetailsAsJson())
		+ e.getAdvancedProblemDetails() + e.getProblemDescriptionHTML();
	EXPECT_EQ(string::npos, everything.find("TOP SECRET"));
	// The file name is searched for too, because annotation names are taken from file names and a
	// listing alone would already give something away.
	EXPECT_EQ(string::npos, everything.find("secret_annotation_name"));
}

// A link in place of a file counts as present, and its read fails without
// following it.
TEST_F(ResponseDirTest, LinkInPlaceOfAFileFailsToRead) {
	start();
	TestSupport::TempDir elsewhere;
	TestSupport::writeFile(elsewhere.file("s"), "TOP SECRET");
	ASSERT_EQ(0, symlink(elsewhere.file("s").c_str(), (session->responseDir + "/error/summary").c_str()));
	// A FIFO does not count as a present file. Opening one for reading can block until a writer
	// comes, and the application could use that to hold up the core.
	ASSERT_EQ(0, mkfifo((session->responseDir + "/error/advanced_problem_details").c_str(), 0600));
	EXPECT_TRUE(HandshakePerform::responseFileExists(session->responseErrorDirFd, "summary"));
	EXPECT_FALSE(HandshakePerform::responseFileExists(session->responseErrorDirFd,
		"advanced_problem_details"));
	session->journey.setStepErrored(SPAWNING_KIT_HANDSHAKE_PERFORM);
	SpawnException e(INTERNAL_ERROR, session->journey, &config);
	// A file that is present but cannot be read is reported as an exception, unlike an absent one,
	// which is skipped. The summary must still be empty afterwards.
	EXPECT_THROW(perform->loadSubprocessErrorMessagesAndEnvDump(e), FileSystemException);
	EXPECT_EQ("", e.getSummary());
}

} // anonymous namespace
