// Spawn errors: the category texts, the inference of a category from
// another exception, the exception's own copy of the configuration, the
// diagnostics that finalize() gathers and the JSON inspections.
#include <gtest/gtest.h>
#include <cerrno>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include <Core/SpawningKit/Exceptions.h>
#include <DisposableTexts.h>
#include <Exceptions.h>

using namespace SpawningKit;
using namespace std;

namespace {

// Marks `step` as failed without first setting it in progress. The SpawnException constructor
// needs such a journey: it aborts when the journey has no failed step, as
// JourneyWithoutErroredStepIsABug shows.
Journey
failedJourney(JourneyType type, JourneyStep step) {
	Journey journey(type, false);
	journey.setStepErrored(step, true);
	return journey;
}

TEST(ErrorCategoryTest, TextForms) {
	// Each row is checked in both directions, so a text changed in only one of the two conversions
	// fails here.
	struct Case { ErrorCategory category; const char *text; } cases[] = {
		{ INTERNAL_ERROR, "INTERNAL_ERROR" },
		{ FILE_SYSTEM_ERROR, "FILE_SYSTEM_ERROR" },
		{ OPERATING_SYSTEM_ERROR, "OPERATING_SYSTEM_ERROR" },
		{ IO_ERROR, "IO_ERROR" },
		{ TIMEOUT_ERROR, "TIMEOUT_ERROR" },
	};
	for (const Case &c: cases) {
		EXPECT_EQ(c.text, errorCategoryToString(c.category).toString());
		EXPECT_EQ(c.category, stringToErrorCategory(c.text)) << c.text;
	}
	EXPECT_EQ("UNKNOWN_ERROR_CATEGORY", errorCategoryToString(UNKNOWN_ERROR_CATEGORY).toString());
	// The death test below prints UNKNOWN_ERROR_CATEGORY as 5, so 9 lies beyond it. Such a value
	// gets a placeholder text here, whereas the phrase function aborts on one.
	EXPECT_EQ("(invalid value)", errorCategoryToString((ErrorCategory) 9).toString());
	// Matching is case-sensitive. The unknown category's own name gives the same result as an
	// unrecognised text, so a caller cannot tell the two apart.
	EXPECT_EQ(UNKNOWN_ERROR_CATEGORY, stringToErrorCategory("io_error"));
	EXPECT_EQ(UNKNOWN_ERROR_CATEGORY, stringToErrorCategory("UNKNOWN_ERROR_CATEGORY"));
	EXPECT_EQ(UNKNOWN_ERROR_CATEGORY, stringToErrorCategory(""));
}

TEST(ErrorCategoryTest, Phrases) {
	// The flag changes only the capital of the article. The article itself depends on the
	// category: "an" before "I/O error", "a" before "file system error".
	EXPECT_EQ("an I/O error", getErrorCategoryPhraseWithIndefiniteArticle(IO_ERROR, false).toString());
	EXPECT_EQ("An I/O error", getErrorCategoryPhraseWithIndefiniteArticle(IO_ERROR, true).toString());
	EXPECT_EQ("a file system error", SpawnException::getErrorCategoryPhraseWithIndefiniteArticle(
		FILE_SYSTEM_ERROR, false).toString());
	EXPECT_EQ("A timeout error", getErrorCategoryPhraseWithIndefiniteArticle(TIMEOUT_ERROR, true).toString());
	// A category without a phrase aborts the process instead of giving a fallback text, so a
	// category that came out of stringToErrorCategory() has to be checked before it is passed on.
	// EXPECT_DEATH runs the call in a child process and matches its error output.
	EXPECT_DEATH(getErrorCategoryPhraseWithIndefiniteArticle(UNKNOWN_ERROR_CATEGORY, true),
		"Unsupported error category 5");
	EXPECT_DEATH(getErrorCategoryPhraseWithIndefiniteArticle((ErrorCategory) 77, false),
		"Unsupported error category 77");
}

TEST(ErrorCategoryTest, InferenceFromAnotherException) {
	// The rows hold functions that throw, not exception objects, because the inference depends on
	// the dynamic type, which a copy stored as std::exception would lose. `step` is the second
	// input: the same error can give another category in another step.
	struct Case {
		const char *name;
		std::function<void ()> thrower;
		JourneyStep step;
		ErrorCategory expected;
	} cases[] = {
		{ "system error while preparing", [] { throw SystemException("x", EIO); },
			SPAWNING_KIT_PREPARATION, OPERATING_SYSTEM_ERROR },
		{ "system error sending to the preloader", [] { throw SystemException("x", EIO); },
			SPAWNING_KIT_SEND_COMMAND_TO_PRELOADER, IO_ERROR },
		{ "ENOENT while preparing", [] { throw SystemException("x", ENOENT); },
			SPAWNING_KIT_PREPARATION, FILE_SYSTEM_ERROR },
		{ "EACCES in the handshake", [] { throw SystemException("x", EACCES); },
			SPAWNING_KIT_HANDSHAKE_PERFORM, FILE_SYSTEM_ERROR },
		{ "ENAMETOOLONG, EEXIST", [] { throw SystemException("x", ENAMETOOLONG); },
			SPAWNING_KIT_FORK_SUBPROCESS, FILE_SYSTEM_ERROR },
		{ "ENOENT while connecting to the preloader keeps the I/O rule",
			[] { throw SystemException("x", ENOENT); },
			SPAWNING_KIT_CONNECT_TO_PRELOADER, IO_ERROR },
		{ "ENOENT reading the preloader's response",
			[] { throw SystemException("x", ENOENT); },
			SPAWNING_KIT_READ_RESPONSE_FROM_PRELOADER, IO_ERROR },
		{ "parsing the response is no I/O step", [] { throw SystemException("x", EIO); },
			SPAWNING_KIT_PARSE_RESPONSE_FROM_PRELOADER, OPERATING_SYSTEM_ERROR },
		{ "file system exception of any errno",
			[] { throw FileSystemException("x", EPERM, "/f"); },
			SPAWNING_KIT_PREPARATION, FILE_SYSTEM_ERROR },
		{ "I/O exception", [] { throw IOException("x"); },
			SPAWNING_KIT_PREPARATION, IO_ERROR },
		{ "end of stream", [] { throw EOFException("x"); },
			SPAWNING_KIT_HANDSHAKE_PERFORM, IO_ERROR },
		{ "timeout", [] { throw TimeoutException("x"); },
			SPAWNING_KIT_HANDSHAKE_PERFORM, TIMEOUT_ERROR },
		{ "runtime exception", [] { throw RuntimeException("x"); },
			SPAWNING_KIT_PREPARATION, INTERNAL_ERROR },
		{ "standard exception", [] { throw std::runtime_error("x"); },
			SPAWNING_KIT_PREPARATION, INTERNAL_ERROR },
	};
	// For a SystemException the step is decided on before the errno. ENOENT gives
	// FILE_SYSTEM_ERROR while preparing but IO_ERROR while connecting to the preloader, and EIO
	// gives OPERATING_SYSTEM_ERROR while preparing but IO_ERROR while sending the command.
	for (const Case &c: cases) {
		try {
			// The expectation sits in the catch block, so a new row must throw something derived
			// from std::exception, or nothing is checked for it.
			c.thrower();
		} catch (const std::exception &e) {
			EXPECT_EQ(c.expected, inferErrorCategoryFromAnotherException(e, c.step)) << c.name;
		}
	}
	// For a SystemException the errno decides: EEXIST counts as a file system error, EPERM does
	// not. The table's FileSystemException carries EPERM and is still classed as one, so there the
	// type decides.
	EXPECT_TRUE(_isFileSystemError(SystemException("x", EEXIST)));
	EXPECT_FALSE(_isFileSystemError(SystemException("x", EPERM)));
	EXPECT_FALSE(_isFileSystemError(IOException("x")));
}

TEST(SpawnExceptionTest, JourneyWithoutErroredStepIsABug) {
	Journey journey(SPAWN_DIRECTLY, false);
	Config config;
	// The pattern is a regular expression that matches the text of the assertion, hence the
	// escaped parentheses. Rewording the assertion breaks this test.
	EXPECT_DEATH(SpawnException(INTERNAL_ERROR, journey, &config),
		"_journey.getFirstFailedStep\\(\\) != UNKNOWN_JOURNEY_STEP");
}

TEST(SpawnExceptionTest, BuiltFromAnotherException) {
	Config config;
	Journey journey = failedJourney(SPAWN_THROUGH_PRELOADER, SPAWNING_KIT_CONNECT_TO_PRELOADER);
	RuntimeException cause("no route to preloader");
	// Connecting to the preloader is one of the I/O steps, so ECONNREFUSED becomes IO_ERROR here;
	// a SystemException with EIO while preparing would be an operating system error.
	SpawnException e(SystemException("connect() failed", ECONNREFUSED), journey, &config);
	EXPECT_EQ(IO_ERROR, e.getErrorCategory());
	// The summary joins the category phrase, the step in words and the cause's what(). That last
	// part is taken from an equal exception, so the test does not depend on how SystemException
	// words its message.
	EXPECT_EQ(string("An I/O error occurred while connecting to the preloader process: ")
		+ SystemException("connect() failed", ECONNREFUSED).what(), e.getSummary());
	EXPECT_STREQ(e.getSummary().c_str(), e.what());

	// One `cause` object supplies both the input and the expected text, so the two backtraces are
	// those of the same exception.
	SpawnException fromRuntime(cause, journey, &config);
	EXPECT_EQ(string("no route to preloader\n") + cause.backtrace(),
		fromRuntime.getAdvancedProblemDetails());
	// A standard exception has no backtrace to add, so the details are its message alone, without
	// the newline that separates the two parts above.
	EXPECT_EQ("plain", SpawnException::createDefaultAdvancedProblemDetails(
		std::runtime_error("plain")));
}

TEST(SpawnExceptionTest, OwnsItsConfigurationAndCopiesEverything) {
	// The order of this test matters: `e` is built while these texts exist, and the copy is made
	// and read after they are destroyed. A value that still pointed at the caller's texts would
	// not survive that.
	TestSupport::DisposableTexts texts;
	Config config;
	config.appRoot = texts.add("/srv/app");
	config.startCommand = texts.add("ruby app.rb");
	config.environmentVariables.insert("TOKEN", texts.add("t0ken"), true);

	SpawnException e(INTERNAL_ERROR, failedJourney(SPAWN_DIRECTLY, SPAWNING_KIT_PREPARATION), &config);
	e.setId("err-1");
	e.setAnnotation("note", "first");
	// With false as the last argument an existing value stays, so this call changes nothing and
	// the copy reports "first" below.
	e.setAnnotation("note", "kept", false);
	texts.destroy();

	SpawnException copy(e);
	EXPECT_EQ("/srv/app", copy.getConfig().appRoot.toString());
	EXPECT_EQ("ruby app.rb", copy.getConfig().startCommand.toString());
	EXPECT_EQ("t0ken", copy.getConfig().environmentVariables.lookupCopy("TOKEN").toString());
	EXPECT_EQ("err-1", copy.getId());
	EXPECT_EQ("first", copy.getAnnotations().lookupCopy("note"));
	// A copy carries the backtrace of the original, not one of the place where it was copied.
	EXPECT_EQ(e.backtrace(), copy.backtrace());
}

TEST(SpawnExceptionTest, FinalizeFillsDefaultsAndDiagnostics) {
	Config config;
	config.startTimeoutMsec = 5000;
	SpawnException defaults(OPERATING_SYSTEM_ERROR,
		failedJourney(SPAWN_DIRECTLY, SPAWNING_KIT_FORK_SUBPROCESS), &config);
	// This has to come before finalize(), which builds the missing summary from it: category
	// phrase, then step, then "fork() failed".
	defaults.setAdvancedProblemDetails("fork() failed");
	defaults.finalize();

	EXPECT_EQ("An operating system error occurred while creating (forking) subprocess: fork() failed",
		defaults.getSummary());
	// The step has two wordings: the summary says "creating (forking) subprocess", the HTML
	// description "creating a subprocess".
	EXPECT_NE(string::npos, defaults.getProblemDescriptionHTML().find("while creating a subprocess"));
	// Position 0 means that the text starts with this tag, not merely that it contains it.
	EXPECT_EQ(0u, defaults.getSolutionDescriptionHTML().find("<div class=\"multiple-solutions\">"));
	// The gathered texts vary with the machine and the user, so only a fragment of each is looked
	// for; the whole text is printed on failure.
	EXPECT_NE(string::npos, defaults.getParentProcessUserInfo().find("uid="))
		<< defaults.getParentProcessUserInfo();
	EXPECT_NE(string::npos, defaults.getParentProcessUlimits().find("stack"))
		<< defaults.getParentProcessUlimits();
	EXPECT_NE(string::npos, defaults.getParentProcessEnvvars().find("PATH="));
	EXPECT_EQ(getpid(), defaults.inspectParentProcessDetailsAsJson()["pid"].asInt());
	EXPECT_FALSE(defaults.getSystemMetrics().empty());
	EXPECT_EQ(string::npos, defaults.getSystemMetrics().find("Error:"));

	// Both commands were waited for: no child is left.
	errno = 0;
	// The first -1 asks about any child and WNOHANG keeps the call from blocking. A running child
	// would give 0 and an unreaped one its pid, so only -1 with ECHILD shows that there is none;
	// errno is cleared first so that an old ECHILD cannot pass.
	EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
	EXPECT_EQ(ECHILD, errno);

	// finalize() fills in only what is absent: a summary and a description set beforehand come out
	// unchanged.
	SpawnException own(INTERNAL_ERROR, failedJourney(SPAWN_DIRECTLY, SPAWNING_KIT_PREPARATION), &config);
	own.setSummary("my summary");
	own.setProblemDescriptionHTML("<p>mine</p>");
	own.finalize();
	EXPECT_EQ("my summary", own.getSummary());
	EXPECT_EQ("<p>mine</p>", own.getProblemDescriptionHTML());
}

TEST(SpawnExceptionTest, JsonInspectionLeavesOutEmptyMembers) {
	Config config;
	SpawnException e(TIMEOUT_ERROR, failedJourney(SPAWN_DIRECTLY, SUBPROCESS_LISTEN), &config);
	e.setSummary("s");

	// finalize() has not run, so this shows the bare state: the two description keys are present
	// although nothing here set them, while "aux_details" and "id" are left out until they have a
	// value.
	Json::Value basic = e.inspectBasicInfoAsJson();
	EXPECT_EQ("TIMEOUT_ERROR", basic["category"].asString());
	EXPECT_EQ("s", basic["summary"].asString());
	EXPECT_TRUE(basic.isMember("problem_description_html"));
	EXPECT_TRUE(basic.isMember("solution_description_html"));
	EXPECT_FALSE(basic.isMember("aux_details"));
	EXPECT_FALSE(basic.isMember("id"));

	Json::Value preloader = e.inspectPreloaderProcessDetailsAsJson();
	// A pid that was never set is left out, so a reader must test for the member before using it
	// as a number.
	EXPECT_FALSE(preloader.isMember("pid"));
	EXPECT_EQ("", preloader["envvars"].asString());
	EXPECT_EQ("", preloader["user_info"].asString());
	EXPECT_EQ("", preloader["ulimits"].asString());
	// Without annotations the member is still an object, of size zero, so a reader can iterate
	// over it without a special case.
	EXPECT_TRUE(preloader["annotations"].isObject());
	EXPECT_EQ(0u, preloader["annotations"].size());

	e.setAdvancedProblemDetails("aux");
	e.setId("id-7");
	e.setSubprocessPid(4242);
	e.setSubprocessEnvvars("A=1\n");
	e.setStdoutAndErrData("out");
	e.setAnnotation("origin", "app");
	// An inspection is a snapshot: the earlier `basic` does not follow the setters and has to be
	// taken again.
	basic = e.inspectBasicInfoAsJson();
	EXPECT_EQ("aux", basic["aux_details"].asString());
	EXPECT_EQ("id-7", basic["id"].asString());
	// The pid, environment, output and annotation set above come out in this view; the details and
	// the id belong to the basic one.
	Json::Value sub = e.inspectSubprocessDetailsAsJson();
	EXPECT_EQ(4242, sub["pid"].asInt());
	EXPECT_EQ("A=1\n", sub["envvars"].asString());
	EXPECT_EQ("out", sub["stdout_and_err"].asString());
	EXPECT_EQ("app", sub["annotations"]["origin"].asString());
	EXPECT_TRUE(e.inspectSystemWideDetailsAsJson().isMember("system_metrics"));
	EXPECT_TRUE(e.inspectParentProcessDetailsAsJson().isMember("backtrace"));
}

} // namespace
