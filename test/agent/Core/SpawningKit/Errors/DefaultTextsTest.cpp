// The default summary, problem and solution texts of spawn errors, byte for
// byte, by journey, first failed step and category.
#include <gtest/gtest.h>
#include <string>

#include <Core/SpawningKit/Exceptions.h>

using namespace SpawningKit;
using namespace std;

namespace {

// Calls the static text builders of SpawnException with hand-made journeys and configs and
// compares the returned strings with literals, without starting an application. Each row of CASES
// goes through makeJourney() and makeConfig() and then into the summary and problem builders.
// Solution texts have tests of their own, in which the timeout texts are put together from shared
// fragments in the order the builder emits its sections. The last test covers categories for which
// a builder aborts the process instead of returning a text.
#define TRIED "The Halvern Corvane(R) application server tried to start the web application"

// One value drives both the journey's wrapper argument and the config flags, so that the two
// agree. INTERNAL only turns the wrapper on, EXTERNAL also marks it as supplied by a third party,
// and GENERIC_WITH_THIRD_PARTY_FLAG sets genericApp on top of that, to show that genericApp wins
// over the third-party flag.
enum WrapperSetup { NO_WRAPPER, INTERNAL, EXTERNAL, GENERIC_WITH_THIRD_PARTY_FLAG };

// One input combination with the two texts expected for it. The members are plain pointers to
// string literals, so the table needs no cleanup and a row can be written as a simple initializer
// list.
struct TextCase {
	const char *name;
	JourneyType journeyType;
	JourneyStep failedStep;
	ErrorCategory category;
	WrapperSetup wrapper;
	// Passed in raw. The summary repeats it unescaped, as in "No such file <x>", while the problem
	// description is HTML and shows "No such file &lt;x&gt;".
	const char *details;
	// Subprocess output so far, empty in all rows but one. It is HTML-escaped in the problem
	// description and does not appear in the summary.
	const char *output;
	const char *summary;
	const char *problem;
};

// Marks exactly one step as errored, without setting it in progress first. The other steps keep
// the state the constructor gave them, so the given step is also the first failed one that the
// text builders find.
Journey
makeJourney(JourneyType type, JourneyStep step, WrapperSetup wrapper) {
	Journey journey(type, wrapper != NO_WRAPPER);
	journey.setStepErrored(step, true);
	return journey;
}

// Translates a WrapperSetup into config flags. EXTERNAL, for example, gives startsUsingWrapper and
// wrapperSuppliedByThirdParty true and genericApp false. The timeout is filled in as well, but no
// text in CASES mentions it; the timeout solutions are tested with configs of their own.
Config
makeConfig(WrapperSetup wrapper) {
	Config config;
	config.startsUsingWrapper = wrapper != NO_WRAPPER;
	config.wrapperSuppliedByThirdParty = wrapper == EXTERNAL
		|| wrapper == GENERIC_WITH_THIRD_PARTY_FLAG;
	config.genericApp = wrapper == GENERIC_WITH_THIRD_PARTY_FLAG;
	config.startTimeoutMsec = 90000;
	return config;
}

// TRIED is a macro because adjacent string literals are joined at compile time, which a constant
// would not allow. Empty details make the summary end in a full stop and leave out the error
// paragraph; otherwise the summary ends in a colon and the details, and the category picks the
// lead-in, such as "The error reported by the I/O layer is:". Timeouts differ: their problem text
// drops the details but shows the output. The same step can also read differently by journey type,
// so SUBPROCESS_WRAPPER_PREPARATION and SPAWNING_KIT_FINISH appear under more than one.
const TextCase CASES[] = {
	{ "timeout in a preloader start without message", START_PRELOADER,
		SPAWNING_KIT_HANDSHAKE_PERFORM, TIMEOUT_ERROR, NO_WRAPPER, "", "",
		"A timeout occurred while starting a preloader process.",
		"<p>" TRIED ", but this took too much time, so Corvane put a stop to that.</p>" },
	{ "timeout hides the details but shows the output", SPAWN_DIRECTLY,
		SUBPROCESS_APP_LOAD_OR_EXEC, TIMEOUT_ERROR, INTERNAL, "secret details", "a < b & c",
		"A timeout occurred while spawning an application process: secret details",
		"<p>" TRIED ", but this took too much time, so Corvane put a stop to that.</p>"
		"<p>The stdout/stderr output of the subprocess so far is:</p><pre>a &lt; b &amp; c</pre>" },
	{ "internal error in a preloader start at listen", START_PRELOADER,
		SUBPROCESS_LISTEN, INTERNAL_ERROR, NO_WRAPPER, "boom", "",
		"An internal error occurred while starting a preloader process: boom",
		"<p>" TRIED ". The application tried  to setup a socket for accepting connections, "
		"but in doing so it encountered an internal error.</p><p>Error details:</p><pre>boom</pre>" },
	{ "preloader start preparation", START_PRELOADER,
		SPAWNING_KIT_PREPARATION, IO_ERROR, NO_WRAPPER, "", "",
		"An I/O error occurred while preparing to start a preloader process.",
		"<p>" TRIED ". In doing so, Corvane had to first start an internal helper tool called "
		"the \"preloader\". But Corvane encountered an I/O error while performing this "
		"preparation work.</p>" },
	{ "file system error while preparing a spawn", SPAWN_DIRECTLY,
		SPAWNING_KIT_PREPARATION, FILE_SYSTEM_ERROR, NO_WRAPPER, "No such file <x>", "",
		"A file system error occurred while preparing to spawn an application process: No such file <x>",
		"<p>" TRIED ", but Corvane encountered a file system error while performing preparation "
		"work.</p><p>Error details:</p><pre>No such file &lt;x&gt;</pre>" },
	{ "operating system error in the OS shell", SPAWN_DIRECTLY,
		SUBPROCESS_OS_SHELL, OPERATING_SYSTEM_ERROR, NO_WRAPPER, "Permission denied", "",
		"An operating system error occurred while spawning an application process: Permission denied",
		"<p>" TRIED " through the operating system (OS) shell. But the OS shell encountered an "
		"operating system error.</p><p>The error reported by the operating system is:</p>"
		"<pre>Permission denied</pre>" },
	{ "I/O error connecting to the preloader", SPAWN_THROUGH_PRELOADER,
		SPAWNING_KIT_CONNECT_TO_PRELOADER, IO_ERROR, NO_WRAPPER, "M", "",
		"An I/O error occurred while connecting to the preloader process: M",
		"<p>" TRIED " by communicating with a helper process that we call a \"preloader\". "
		"However, Corvane encountered an I/O error while connecting to this helper process.</p>"
		"<p>The error reported by the I/O layer is:</p><pre>M</pre>" },
	{ "reading the preloader's response", SPAWN_THROUGH_PRELOADER,
		SPAWNING_KIT_READ_RESPONSE_FROM_PRELOADER, IO_ERROR, NO_WRAPPER, "", "",
		"An I/O error occurred while receiving a response from the preloader process.",
		"<p>" TRIED " by communicating with a helper process that we call a \"preloader\". "
		"However, Corvane encountered an I/O error while receiving a response to this helper "
		"process.</p>" },
	{ "forking", SPAWN_DIRECTLY, SPAWNING_KIT_FORK_SUBPROCESS, OPERATING_SYSTEM_ERROR,
		NO_WRAPPER, "", "",
		"An operating system error occurred while creating (forking) subprocess.",
		"<p>" TRIED ". But Corvane encountered an operating system error while creating a "
		"subprocess.</p>" },
	{ "preloader start: external wrapper preparation (stray parenthesis)", START_PRELOADER,
		SUBPROCESS_WRAPPER_PREPARATION, INTERNAL_ERROR, EXTERNAL, "", "",
		"An internal error occurred while starting a preloader process.",
		"<p>" TRIED " through a Corvane helper tool called the \"wrapper\"). This tool is not "
		"part of Corvane. But that helper tool encountered an internal error.</p>" },
	{ "preloader start: internal wrapper preparation", START_PRELOADER,
		SUBPROCESS_WRAPPER_PREPARATION, INTERNAL_ERROR, INTERNAL, "", "",
		"An internal error occurred while starting a preloader process.",
		"<p>" TRIED " through a Corvane-internal helper tool called the \"wrapper\"). But that "
		"helper tool encountered an internal error.</p>" },
	{ "spawn: external wrapper preparation", SPAWN_DIRECTLY,
		SUBPROCESS_WRAPPER_PREPARATION, INTERNAL_ERROR, EXTERNAL, "", "",
		"An internal error occurred while spawning an application process.",
		"<p>" TRIED " through a Corvane helper tool called the \"wrapper\". This helper tool is "
		"not part of Corvane. But that helper tool encountered an internal error.</p>" },
	{ "generic app uses the internal wrapper text despite the third-party flag", SPAWN_DIRECTLY,
		SUBPROCESS_EXEC_WRAPPER, INTERNAL_ERROR, GENERIC_WITH_THIRD_PARTY_FLAG, "", "",
		"An internal error occurred while spawning an application process.",
		"<p>" TRIED " through a Corvane-internal helper tool called the \"wrapper\". But Corvane "
		"was unable to execute that helper tool because it encountered an internal error.</p>" },
	{ "spawn-env-setupper in a preloader start", START_PRELOADER,
		SUBPROCESS_SPAWN_ENV_SETUPPER_AFTER_SHELL, FILE_SYSTEM_ERROR, NO_WRAPPER, "", "",
		"A file system error occurred while starting a preloader process.",
		"<p>" TRIED ". In doing so, Corvane had to first start an internal helper tool called "
		"the \"preloader\", which in turn had to be started through another internal tool "
		"called the \"SpawnEnvSetupper\". But the SpawnEnvSetupper encountered a file system "
		"error.</p>" },
	{ "finishing in a spawn through a preloader", SPAWN_THROUGH_PRELOADER,
		SUBPROCESS_FINISH, INTERNAL_ERROR, NO_WRAPPER, "", "",
		"An internal error occurred while spawning an application process.",
		"<p>" TRIED ", but the application encountered an internal error while finalizing its "
		"startup procedure.</p>" },
	{ "after forking from the preloader", SPAWN_THROUGH_PRELOADER,
		SUBPROCESS_PREPARE_AFTER_FORKING_FROM_PRELOADER, INTERNAL_ERROR, NO_WRAPPER, "", "",
		"An internal error occurred while spawning an application process.",
		"<p>" TRIED " through a Corvane-internal helper tool called the \"preloader\". But the "
		"preloader encountered an internal error.</p>" },
	// Steps without a text of their own get one of the same form.
	{ "own wording: the core's finish step", SPAWN_DIRECTLY,
		SPAWNING_KIT_FINISH, INTERNAL_ERROR, NO_WRAPPER, "", "",
		"An internal error occurred while spawning an application process.",
		"<p>" TRIED ". The application had reported that it started, but then Corvane "
		"encountered an internal error while finalizing the spawn.</p>" },
	{ "own wording: a step the preloader reports", SPAWN_THROUGH_PRELOADER,
		PRELOADER_FORK_SUBPROCESS, OPERATING_SYSTEM_ERROR, NO_WRAPPER, "", "",
		"An operating system error occurred while spawning an application process.",
		"<p>" TRIED " through a Corvane-internal helper tool called the \"preloader\". But the "
		"preloader encountered an operating system error while creating (forking) a "
		"subprocess.</p>" },
	{ "own wording: the preloader start's finish step", START_PRELOADER,
		SPAWNING_KIT_FINISH, IO_ERROR, NO_WRAPPER, "", "",
		"An I/O error occurred while starting a preloader process.",
		"<p>" TRIED ". In doing so, Corvane first started an internal helper tool called the "
		"\"preloader\". But Corvane encountered an I/O error while finalizing the startup of "
		"this tool.</p>" },
};

TEST(DefaultTextsTest, SummariesAndProblemDescriptions) {
	for (const TextCase &c: CASES) {
		Journey journey = makeJourney(c.journeyType, c.failedStep, c.wrapper);
		Config config = makeConfig(c.wrapper);
		// The summary builder receives no config, so the wrapper flags in the config can only
		// affect the problem description checked next. The row name is printed on failure because
		// many rows share the same summary.
		EXPECT_EQ(c.summary, SpawnException::createDefaultSummary(c.category, journey, c.details))
			<< c.name;
		EXPECT_EQ(c.problem, SpawnException::createDefaultProblemDescription(c.category,
			journey, config, c.details, c.output)) << c.name;
	}
}

// Expected for both OPERATING_SYSTEM_ERROR and IO_ERROR. It contains nothing taken from the
// journey or config, so it can be one complete literal.
const char OS_SOLUTION[] = "<div class=\"multiple-solutions\"><h3>Check whether the server is low "
	"on resources</h3><p>Maybe the server is currently low on resources. This would cause "
	"errors to occur. Please study the <em>error message</em> and the <em>diagnostics "
	"reports</em> to verify whether this is the case. Key things to check for:</p><ul><li>"
	"Excessive CPU usage</li><li>Memory and swap</li><li>Ulimits</li></ul><p>If the server is "
	"indeed low on resources, find a way to free up some resources.</p><h3>Check your "
	"(filesystem) security settings</h3><p>Maybe security settings are preventing Corvane from "
	"doing the work it needs to do. Please check whether the error may be caused by your "
	"system's security settings, or whether it may be caused by wrong permissions on a file "
	"or directory.</p><h3>Still no luck?</h3><p>Please try troubleshooting the problem by "
	"studying the <em>diagnostics</em> reports.</p></div>";

// Stops in the middle of a sentence, where the configured timeout in seconds is inserted. It also
// opens the div that NO_LUCK closes, so an expected text has to begin with this fragment and end
// with that one.
const char TIMEOUT_START[] = "<div class=\"multiple-solutions\"><h3>Check whether the server is "
	"low on resources</h3><p>Maybe the server is currently so low on resources that all the "
	"work that needed to be done, could not finish within the given time limit. Please "
	"inspect the server resource utilization statistics in the <em>diagnostics</em> section "
	"to verify whether server is indeed low on resources.</p><p>If so, then either increase "
	"the spawn timeout (currently configured at ";
const char TIMEOUT_AFTER_SECONDS[] = " sec), or find a way to lower the server's resource "
	"utilization.</p>";
// Expected only when the failed step is the loading of the application, whatever the application
// type.
const char STUCK[] = "<h3>Check whether the application is stuck during startup</h3><p>The "
	"easiest way find out where the application is stuckis by inserting print statements "
	"into the application's code.</p>";
// Closes the div opened in TIMEOUT_START and therefore always comes last.
const char NO_LUCK[] = "<h3>Still no luck?</h3><p>Please try troubleshooting the problem by "
	"studying the <em>diagnostics</em> reports.</p></div>";
// Expected only for a timeout in the OS shell step, between the resource advice and NO_LUCK.
const char OS_SHELL_SECTION[] = "<h3>Check whether your OS shell's startup scripts can take a "
	"long time or get stuck</h3><p>One of your OS shell's startup scripts may do too much "
	"work, or it may have invoked a command that then got stuck. Please investigate and debug "
	"your OS shell's startup scripts.</p>";

TEST(DefaultTextsTest, Solutions) {
	// The solutions below are chosen by category alone, so one journey and a default config serve
	// for all of them.
	Journey journey = makeJourney(SPAWN_DIRECTLY, SPAWNING_KIT_PREPARATION, NO_WRAPPER);
	Config config;
	EXPECT_EQ("<p class=\"sole-solution\">Unfortunately, Corvane does not know how to solve this "
		"problem. Please try troubleshooting the problem by studying the <strong>error "
		"message</strong> and the <strong>diagnostics</strong> reports. You can also consult "
		"<a href=\"https://www.corvane.example/support\">the Corvane support resources</a> for "
		"help.</p>",
		SpawnException::createDefaultSolutionDescription(INTERNAL_ERROR, journey, config));
	EXPECT_EQ("<p class=\"sole-solution\">Unfortunately, Corvane does not know how to solve this "
		"problem. But it looks like some kind of filesystem error. This generally means that you "
		"need to fix nonexistant files/directories or fix filesystem permissions. Please try "
		"troubleshooting the problem by studying the <strong>error message</strong> and the "
		"<strong>diagnostics</strong> reports.</p>",
		SpawnException::createDefaultSolutionDescription(FILE_SYSTEM_ERROR, journey, config));
	EXPECT_EQ(OS_SOLUTION, SpawnException::createDefaultSolutionDescription(
		OPERATING_SYSTEM_ERROR, journey, config));
	EXPECT_EQ(OS_SOLUTION, SpawnException::createDefaultSolutionDescription(IO_ERROR, journey, config));
	// Unlike createDefaultSummary(), which aborts on this category, the solution builder returns a
	// placeholder text. The cast value 12 below checks that a number outside the named categories
	// takes the same path.
	EXPECT_EQ("(error generating solution description: unknown error category)",
		SpawnException::createDefaultSolutionDescription(UNKNOWN_ERROR_CATEGORY, journey, config));
	EXPECT_EQ("(error generating solution description: unknown error category)",
		SpawnException::createDefaultSolutionDescription((ErrorCategory) 12, journey, config));
}

TEST(DefaultTextsTest, TimeoutSolutions) {
	const string nodeSection = "<h3>Check whether the application calls <code>http.Server.listen()"
		"</code></h3><p>Corvane requires that the application calls <code>listen()</code> on an "
		"http.Server object. If the application never calls this, then Corvane will think the "
		"application is stuck. <a href=\"https://www.corvane.example/docs/nodejs/"
		"reverse-port-binding\">Learn more about this problem.</a></p>";
	// The expected text is a std::string because it is assembled at run time, with the first
	// fragment converted so that + concatenates. Milliseconds are cut down to whole seconds, so
	// 1500 gives "1". The section on listen() depends on the exact type "nodejs": with "node" the
	// same step yields only STUCK. Where both sections apply, the listen() advice comes first.
	struct Case {
		JourneyStep step;
		const char *appType;
		unsigned int timeoutMsec;
		string expected;
	} cases[] = {
		{ SPAWNING_KIT_HANDSHAKE_PERFORM, "ruby", 90000,
			string(TIMEOUT_START) + "90" + TIMEOUT_AFTER_SECONDS + NO_LUCK },
		{ SPAWNING_KIT_HANDSHAKE_PERFORM, "ruby", 1500,
			string(TIMEOUT_START) + "1" + TIMEOUT_AFTER_SECONDS + NO_LUCK },
		{ SUBPROCESS_OS_SHELL, "python", 60000,
			string(TIMEOUT_START) + "60" + TIMEOUT_AFTER_SECONDS + OS_SHELL_SECTION + NO_LUCK },
		{ SUBPROCESS_APP_LOAD_OR_EXEC, "nodejs", 60000,
			string(TIMEOUT_START) + "60" + TIMEOUT_AFTER_SECONDS + nodeSection + STUCK + NO_LUCK },
		{ SUBPROCESS_APP_LOAD_OR_EXEC, "node", 60000,
			string(TIMEOUT_START) + "60" + TIMEOUT_AFTER_SECONDS + STUCK + NO_LUCK },
	};
	for (const Case &c: cases) {
		Journey journey = makeJourney(SPAWN_DIRECTLY, c.step, NO_WRAPPER);
		Config config;
		config.appType = c.appType;
		config.startTimeoutMsec = c.timeoutMsec;
		EXPECT_EQ(c.expected, SpawnException::createDefaultSolutionDescription(
			TIMEOUT_ERROR, journey, config)) << c.appType << " " << c.timeoutMsec;
	}
}

TEST(DefaultTextsTest, BrokenInvariantsAbort) {
	Journey journey = makeJourney(SPAWN_DIRECTLY, SPAWNING_KIT_PREPARATION, NO_WRAPPER);
	// A death test runs its statement in a child process and matches the message on stderr, so the
	// test itself goes on afterwards. The numbers in the message are enum values, 4 being
	// TIMEOUT_ERROR, so reordering ErrorCategory would change the expected text.
	EXPECT_DEATH(SpawnException::wrapInParaAndMaybeAddErrorMessages("x", TIMEOUT_ERROR,
		"details", ""), "Expected category to be 2, got 4");
	// There is no wording for this category, so the summary builder stops the process rather than
	// return a sentence with a gap. The 5 in the message is the numeric value of
	// UNKNOWN_ERROR_CATEGORY.
	EXPECT_DEATH(SpawnException::createDefaultSummary(UNKNOWN_ERROR_CATEGORY, journey, ""),
		"Unsupported error category 5");
	// A timeout summary needs no phrase.
	EXPECT_EQ("A timeout occurred while spawning an application process.",
		SpawnException::createDefaultSummary(TIMEOUT_ERROR, journey, ""));
}

} // namespace
