/*
 * Supplies the fixed English and HTML texts from which spawn error messages are put together. Two
 * lookups search tables by journey kind and step: findProblemSentence() yields the two halves of a
 * sentence with a gap for the kind of error, and findSummaryEnding() yields the tail of a one-line
 * summary. Steps without a row of their own get a general wording for their journey kind. The
 * timeout and solution texts are plain constants; several are fragments that must be joined in a
 * fixed order around a link or a number.
 */
#include <Constants.h>
#include <Core/SpawningKit/DefaultErrorTexts.h>

namespace SpawningKit {

// PROGRAM_WEBSITE has to be a string literal macro, because the path is joined to it by literal
// concatenation. In C++ a namespace-level const is private to its file unless declared extern
// earlier, so other files can only use these constants if such a declaration precedes them.
const char SUPPORT_PAGE_URL[] = PROGRAM_WEBSITE "/support";
const char REVERSE_PORT_BINDING_PAGE_URL[] =
	PROGRAM_WEBSITE "/docs/nodejs/reverse-port-binding";

namespace {

// A macro and not a constant, since only literals can be concatenated at compile time. It ends
// without a space or punctuation, so each use begins with its own: ". But", ", but" or " through".
// It is undefined again after the tables.
#define TRIED "The Halvern Corvane(R) application server tried to start the web application"

// Opening and ending enclose a gap for a noun phrase. With "an I/O error" in it, this pair reads
// "... But Corvane encountered an I/O error while creating a subprocess". Openings therefore end
// in a space, endings start with one or are empty, and neither holds the final full stop.
const char FORK_OPENING[] = TRIED ". But Corvane encountered ";
const char FORK_ENDING[] = " while creating a subprocess";
// The external and internal texts describe the same failed step; the external one adds that the
// tool is not part of Corvane, so that the reader looks for the cause elsewhere.
const char EXTERNAL_EXEC_WRAPPER[] = TRIED " through a Corvane helper tool "
	"called the \"wrapper\". This helper tool is not part of Corvane. But "
	"Corvane was unable to execute that helper tool because it encountered ";
const char INTERNAL_EXEC_WRAPPER[] = TRIED " through a Corvane-internal "
	"helper tool called the \"wrapper\". But Corvane was unable to execute "
	"that helper tool because it encountered ";
// Serves both journey kinds, so it mentions neither a preloader nor a spawned process.
const char APP_LOAD[] = TRIED ". But the application itself (and not "
	"Corvane) encountered ";
const char LISTEN[] = TRIED ". The application tried  to setup a socket for "
	"accepting connections, but in doing so it encountered ";
const char FINISH_OPENING[] = TRIED ", but the application encountered ";
const char FINISH_ENDING[] = " while finalizing its startup procedure";
// Shared by the five rows about talking to a running preloader. Only their endings tell
// connecting, sending, receiving, parsing and processing apart.
const char TALK_TO_PRELOADER[] = TRIED " by communicating with a helper "
	"process that we call a \"preloader\". However, Corvane encountered ";
// Here the preloader itself met the error, whereas TALK_TO_PRELOADER is for errors on Corvane's
// side of the conversation.
const char THE_PRELOADER_ENCOUNTERED[] = TRIED " through a Corvane-internal "
	"helper tool called the \"preloader\". But the preloader encountered ";

// Used for the steps before and after the shell alike, so the sentence does not reveal which of
// the two failed. SPAWN_ENV_SETUPPER does the same for process spawns.
const char PRELOADER_SPAWN_ENV_SETUPPER[] = TRIED ". In doing so, Corvane had "
	"to first start an internal helper tool called the \"preloader\", which in "
	"turn had to be started through another internal tool called the "
	"\"SpawnEnvSetupper\". But the SpawnEnvSetupper encountered ";
const char SPAWN_ENV_SETUPPER[] = TRIED " through a Corvane-internal helper "
	"tool called the SpawnEnvSetupper. But that helper tool encountered ";

typedef ProblemSentence S;

// Searched from top to bottom, and the first row whose kind, step and wrapper kind all fit wins. A
// step with wrapper-dependent wording needs an EXTERNAL_WRAPPER and an INTERNAL_WRAPPER row; with
// only one of them, the other case drops to the fallback. An ANY_WRAPPER row placed above such a
// pair would hide it.
const ProblemSentence SENTENCES[] = {
	// ---- Preloader start ----
	{ S::PRELOADER_START, SPAWNING_KIT_PREPARATION, S::ANY_WRAPPER,
		TRIED ". In doing so, Corvane had to first start an internal helper "
		"tool called the \"preloader\". But Corvane encountered ",
		" while performing this preparation work" },
	{ S::PRELOADER_START, SPAWNING_KIT_FORK_SUBPROCESS, S::ANY_WRAPPER,
		FORK_OPENING, FORK_ENDING },
	{ S::PRELOADER_START, SPAWNING_KIT_HANDSHAKE_PERFORM, S::ANY_WRAPPER,
		TRIED ". In doing so, Corvane first started an internal helper tool "
		"called the \"preloader\". But Corvane encountered ",
		" while communicating with this tool about its startup" },
	{ S::PRELOADER_START, SUBPROCESS_BEFORE_FIRST_EXEC, S::ANY_WRAPPER,
		TRIED ". In doing so, Corvane had to first start an internal helper "
		"tool called the \"preloader\". But the subprocess which was supposed "
		"to execute this preloader encountered ", "" },
	{ S::PRELOADER_START, SUBPROCESS_SPAWN_ENV_SETUPPER_BEFORE_SHELL, S::ANY_WRAPPER,
		PRELOADER_SPAWN_ENV_SETUPPER, "" },
	{ S::PRELOADER_START, SUBPROCESS_SPAWN_ENV_SETUPPER_AFTER_SHELL, S::ANY_WRAPPER,
		PRELOADER_SPAWN_ENV_SETUPPER, "" },
	{ S::PRELOADER_START, SUBPROCESS_OS_SHELL, S::ANY_WRAPPER,
		TRIED ". In doing so, Corvane had to first start an internal helper "
		"tool called the \"preloader\", which in turn had to be started "
		"through the operating system (OS) shell. But the OS shell "
		"encountered ", "" },
	{ S::PRELOADER_START, SUBPROCESS_EXEC_WRAPPER, S::EXTERNAL_WRAPPER,
		EXTERNAL_EXEC_WRAPPER, "" },
	{ S::PRELOADER_START, SUBPROCESS_EXEC_WRAPPER, S::INTERNAL_WRAPPER,
		INTERNAL_EXEC_WRAPPER, "" },
	// Sic: a closing parenthesis without an opening one.
	{ S::PRELOADER_START, SUBPROCESS_WRAPPER_PREPARATION, S::EXTERNAL_WRAPPER,
		TRIED " through a Corvane helper tool called the \"wrapper\"). This "
		"tool is not part of Corvane. But that helper tool encountered ", "" },
	{ S::PRELOADER_START, SUBPROCESS_WRAPPER_PREPARATION, S::INTERNAL_WRAPPER,
		TRIED " through a Corvane-internal helper tool called the "
		"\"wrapper\"). But that helper tool encountered ", "" },
	{ S::PRELOADER_START, SUBPROCESS_APP_LOAD_OR_EXEC, S::ANY_WRAPPER, APP_LOAD, "" },
	{ S::PRELOADER_START, SUBPROCESS_LISTEN, S::ANY_WRAPPER, LISTEN, "" },
	{ S::PRELOADER_START, SUBPROCESS_FINISH, S::ANY_WRAPPER,
		FINISH_OPENING, FINISH_ENDING },
	// Own wording: a failure after the preloader reported its start.
	{ S::PRELOADER_START, SPAWNING_KIT_FINISH, S::ANY_WRAPPER,
		TRIED ". In doing so, Corvane first started an internal helper tool "
		"called the \"preloader\". But Corvane encountered ",
		" while finalizing the startup of this tool" },

	// ---- Process spawn ----
	{ S::PROCESS_SPAWN, SPAWNING_KIT_PREPARATION, S::ANY_WRAPPER,
		TRIED ", but Corvane encountered ", " while performing preparation work" },
	{ S::PROCESS_SPAWN, SPAWNING_KIT_FORK_SUBPROCESS, S::ANY_WRAPPER,
		FORK_OPENING, FORK_ENDING },
	{ S::PROCESS_SPAWN, SPAWNING_KIT_CONNECT_TO_PRELOADER, S::ANY_WRAPPER,
		TALK_TO_PRELOADER, " while connecting to this helper process" },
	{ S::PROCESS_SPAWN, SPAWNING_KIT_SEND_COMMAND_TO_PRELOADER, S::ANY_WRAPPER,
		TALK_TO_PRELOADER, " while sending a command to this helper process" },
	{ S::PROCESS_SPAWN, SPAWNING_KIT_READ_RESPONSE_FROM_PRELOADER, S::ANY_WRAPPER,
		TALK_TO_PRELOADER, " while receiving a response to this helper process" },
	{ S::PROCESS_SPAWN, SPAWNING_KIT_PARSE_RESPONSE_FROM_PRELOADER, S::ANY_WRAPPER,
		TALK_TO_PRELOADER, " while parsing a response from this helper process" },
	{ S::PROCESS_SPAWN, SPAWNING_KIT_PROCESS_RESPONSE_FROM_PRELOADER, S::ANY_WRAPPER,
		TALK_TO_PRELOADER, " while processing a response from this helper process" },
	{ S::PROCESS_SPAWN, SPAWNING_KIT_HANDSHAKE_PERFORM, S::ANY_WRAPPER,
		TRIED ". Everything was looking OK, but then suddenly Corvane "
		"encountered ", "" },
	// Own wording: a failure after the process reported its start.
	{ S::PROCESS_SPAWN, SPAWNING_KIT_FINISH, S::ANY_WRAPPER,
		TRIED ". The application had reported that it started, but then "
		"Corvane encountered ", " while finalizing the spawn" },
	// Own wording: steps that a preloader reports through the work directory.
	{ S::PROCESS_SPAWN, PRELOADER_PREPARATION, S::ANY_WRAPPER,
		THE_PRELOADER_ENCOUNTERED, " while preparing to create a subprocess" },
	{ S::PROCESS_SPAWN, PRELOADER_FORK_SUBPROCESS, S::ANY_WRAPPER,
		THE_PRELOADER_ENCOUNTERED, " while creating (forking) a subprocess" },
	{ S::PROCESS_SPAWN, PRELOADER_SEND_RESPONSE, S::ANY_WRAPPER,
		THE_PRELOADER_ENCOUNTERED, " while reporting the new subprocess to Corvane" },
	{ S::PROCESS_SPAWN, PRELOADER_FINISH, S::ANY_WRAPPER,
		THE_PRELOADER_ENCOUNTERED, " while finishing its work on the new subprocess" },
	{ S::PROCESS_SPAWN, SUBPROCESS_BEFORE_FIRST_EXEC, S::ANY_WRAPPER,
		TRIED ". Corvane launched a subprocess which was supposed to execute "
		"the application, but instead that subprocess encountered ", "" },
	{ S::PROCESS_SPAWN, SUBPROCESS_SPAWN_ENV_SETUPPER_BEFORE_SHELL, S::ANY_WRAPPER,
		SPAWN_ENV_SETUPPER, "" },
	{ S::PROCESS_SPAWN, SUBPROCESS_SPAWN_ENV_SETUPPER_AFTER_SHELL, S::ANY_WRAPPER,
		SPAWN_ENV_SETUPPER, "" },
	{ S::PROCESS_SPAWN, SUBPROCESS_OS_SHELL, S::ANY_WRAPPER,
		TRIED " through the operating system (OS) shell. But the OS shell "
		"encountered ", "" },
	{ S::PROCESS_SPAWN, SUBPROCESS_EXEC_WRAPPER, S::EXTERNAL_WRAPPER,
		EXTERNAL_EXEC_WRAPPER, "" },
	{ S::PROCESS_SPAWN, SUBPROCESS_EXEC_WRAPPER, S::INTERNAL_WRAPPER,
		INTERNAL_EXEC_WRAPPER, "" },
	{ S::PROCESS_SPAWN, SUBPROCESS_WRAPPER_PREPARATION, S::EXTERNAL_WRAPPER,
		TRIED " through a Corvane helper tool called the \"wrapper\". This "
		"helper tool is not part of Corvane. But that helper tool "
		"encountered ", "" },
	{ S::PROCESS_SPAWN, SUBPROCESS_WRAPPER_PREPARATION, S::INTERNAL_WRAPPER,
		TRIED " through a Corvane-internal helper tool called the "
		"\"wrapper\". But that helper tool encountered ", "" },
	{ S::PROCESS_SPAWN, SUBPROCESS_APP_LOAD_OR_EXEC, S::ANY_WRAPPER, APP_LOAD, "" },
	{ S::PROCESS_SPAWN, SUBPROCESS_PREPARE_AFTER_FORKING_FROM_PRELOADER, S::ANY_WRAPPER,
		THE_PRELOADER_ENCOUNTERED, "" },
	{ S::PROCESS_SPAWN, SUBPROCESS_LISTEN, S::ANY_WRAPPER, LISTEN, "" },
	{ S::PROCESS_SPAWN, SUBPROCESS_FINISH, S::ANY_WRAPPER,
		FINISH_OPENING, FINISH_ENDING }
};

// Own wording for a step that no journey of the kind has.
const ProblemSentence FALLBACK_SENTENCES[] = {
	{ S::PRELOADER_START, UNKNOWN_JOURNEY_STEP, S::ANY_WRAPPER,
		TRIED ". In doing so, Corvane had to first start an internal helper "
		"tool called the \"preloader\". But Corvane encountered ",
		" while starting this tool" },
	{ S::PROCESS_SPAWN, UNKNOWN_JOURNEY_STEP, S::ANY_WRAPPER,
		TRIED ", but Corvane encountered ", " while spawning an application process" }
};

// One row of the summary table: a journey kind and step with the text that closes the summary
// line.
struct SummaryEnding {
	S::JourneyKind journeyKind;
	// UNKNOWN_JOURNEY_STEP acts as a wildcard that matches whatever step is asked for.
	JourneyStep step;
	// Starts with a space and lacks a subject, so it must follow a phrase such as "An error".
	const char *ending;
};

// Row order matters within a kind: the wildcard row has to stay last, as rows below it would never
// be reached. Preloader starts have a single specific row, so a failed fork there gets the general
// " occurred while starting a preloader process", while for a process spawn it has its own ending.
const SummaryEnding SUMMARY_ENDINGS[] = {
	{ S::PRELOADER_START, SPAWNING_KIT_PREPARATION,
		" occurred while preparing to start a preloader process" },
	{ S::PRELOADER_START, UNKNOWN_JOURNEY_STEP,
		" occurred while starting a preloader process" },
	{ S::PROCESS_SPAWN, SPAWNING_KIT_PREPARATION,
		" occurred while preparing to spawn an application process" },
	{ S::PROCESS_SPAWN, SPAWNING_KIT_FORK_SUBPROCESS,
		" occurred while creating (forking) subprocess" },
	{ S::PROCESS_SPAWN, SPAWNING_KIT_CONNECT_TO_PRELOADER,
		" occurred while connecting to the preloader process" },
	{ S::PROCESS_SPAWN, SPAWNING_KIT_SEND_COMMAND_TO_PRELOADER,
		" occurred while sending a command to the preloader process" },
	{ S::PROCESS_SPAWN, SPAWNING_KIT_READ_RESPONSE_FROM_PRELOADER,
		" occurred while receiving a response from the preloader process" },
	{ S::PROCESS_SPAWN, SPAWNING_KIT_PARSE_RESPONSE_FROM_PRELOADER,
		" occurred while parsing a response from the preloader process" },
	{ S::PROCESS_SPAWN, SPAWNING_KIT_PROCESS_RESPONSE_FROM_PRELOADER,
		" occurred while processing a response from the preloader process" },
	{ S::PROCESS_SPAWN, UNKNOWN_JOURNEY_STEP,
		" occurred while spawning an application process" }
};

#undef TRIED

// Tells whether a row applies to the wrapper in use. ANY_WRAPPER fits both cases; otherwise the
// two sides of the comparison must agree. INTERNAL_WRAPPER with externalWrapper false compares
// false with false and matches, and with true it does not.
bool
wrapperMatches(S::WrapperKind kind, bool externalWrapper) {
	return kind == S::ANY_WRAPPER
		|| (kind == S::EXTERNAL_WRAPPER) == externalWrapper;
}

} // namespace

// Returns a pointer into a static table, so it is not null, stays valid for the whole run and must
// not be freed. externalWrapper only influences the two wrapper steps, because the other rows are
// marked ANY_WRAPPER.
const ProblemSentence *
findProblemSentence(ProblemSentence::JourneyKind journeyKind, JourneyStep step,
	bool externalWrapper)
{
	for (const ProblemSentence &sentence: SENTENCES) {
		if (sentence.journeyKind == journeyKind && sentence.step == step
			&& wrapperMatches(sentence.wrapperKind, externalWrapper))
		{
			return &sentence;
		}
	}
	// The kind serves directly as the index, so the order of the fallback rows must follow the
	// numeric values of JourneyKind, starting at 0. A preloader start that fails at
	// SPAWNING_KIT_CONNECT_TO_PRELOADER has no row above and ends here; a further kind would need
	// its own fallback row.
	return &FALLBACK_SENTENCES[journeyKind];
}

// Picks the ending in one pass, without a separate fallback table. For a process spawn and
// SUBPROCESS_LISTEN the seven specific rows are passed over, and the wildcard row gives " occurred
// while spawning an application process".
const char *
findSummaryEnding(ProblemSentence::JourneyKind journeyKind, JourneyStep step) {
	// The last row of each kind (UNKNOWN_JOURNEY_STEP) takes any other step.
	for (const SummaryEnding &row: SUMMARY_ENDINGS) {
		if (row.journeyKind == journeyKind
			&& (row.step == step || row.step == UNKNOWN_JOURNEY_STEP))
		{
			return row.ending;
		}
	}
	// Reached only by a kind that has no wildcard row; it keeps the result from being null.
	return SUMMARY_ENDINGS[0].ending;
}

// Complete sentences without a gap. They equal "A timeout" followed by the wildcard ending of the
// same kind, so the wording of both places should change together.
const char TIMEOUT_SUMMARY_PRELOADER_START[] =
	"A timeout occurred while starting a preloader process";
const char TIMEOUT_SUMMARY_PROCESS_SPAWN[] =
	"A timeout occurred while spawning an application process";
// Repeats the wording of TRIED by hand, because the macro is already undefined here; a change to
// one has to be made in the other as well.
const char TIMEOUT_PROBLEM_SENTENCE[] =
	"The Halvern Corvane(R) application server tried to start the web "
	"application, but this took too much time, so Corvane put a stop to that";

// Stops inside a double-quoted href attribute that the next constant closes. Only a URL belongs
// between them, and a double quote within it would end the attribute early.
const char INTERNAL_ERROR_SOLUTION_BEFORE_LINK[] =
	"<p class=\"sole-solution\">Unfortunately, Corvane does not know how to "
	"solve this problem. Please try troubleshooting the problem by studying "
	"the <strong>error message</strong> and the <strong>diagnostics</strong> "
	"reports. You can also consult <a href=\"";
const char INTERNAL_ERROR_SOLUTION_AFTER_LINK[] =
	"\">the Corvane support resources</a> for help.</p>";
// Complete markup with no gap, as is the text for operating system and I/O errors below.
const char FILE_SYSTEM_ERROR_SOLUTION[] =
	"<p class=\"sole-solution\">Unfortunately, Corvane does not know how to "
	"solve this problem. But it looks like some kind of filesystem error. "
	"This generally means that you need to fix nonexistant files/directories "
	"or fix filesystem permissions. Please try troubleshooting the problem by "
	"studying the <strong>error message</strong> and the "
	"<strong>diagnostics</strong> reports.</p>";
const char OS_OR_IO_ERROR_SOLUTION[] =
	"<div class=\"multiple-solutions\"><h3>Check whether the server is low on "
	"resources</h3><p>Maybe the server is currently low on resources. This "
	"would cause errors to occur. Please study the <em>error message</em> and "
	"the <em>diagnostics reports</em> to verify whether this is the case. Key "
	"things to check for:</p><ul><li>Excessive CPU usage</li><li>Memory and "
	"swap</li><li>Ulimits</li></ul><p>If the server is indeed low on "
	"resources, find a way to free up some resources.</p><h3>Check your "
	"(filesystem) security settings</h3><p>Maybe security settings are "
	"preventing Corvane from doing the work it needs to do. Please check "
	"whether the error may be caused by your system's security settings, or "
	"whether it may be caused by wrong permissions on a file or "
	"directory.</p><h3>Still no luck?</h3><p>Please try troubleshooting the "
	"problem by studying the <em>diagnostics</em> reports.</p></div>";
// Plain text without a surrounding element, unlike the other solutions.
const char UNKNOWN_CATEGORY_SOLUTION[] =
	"(error generating solution description: unknown error category)";

// Opens the div that only TIMEOUT_SOLUTION_STILL_NO_LUCK closes, so a timeout solution must begin
// with this part and finish with that one. The shell, Node.js and stuck-application sections are
// balanced in themselves and can be put in or left out between them.
const char TIMEOUT_SOLUTION_BEFORE_TIMEOUT[] =
	"<div class=\"multiple-solutions\"><h3>Check whether the server is low on "
	"resources</h3><p>Maybe the server is currently so low on resources that "
	"all the work that needed to be done, could not finish within the given "
	"time limit. Please inspect the server resource utilization statistics in "
	"the <em>diagnostics</em> section to verify whether server is indeed low "
	"on resources.</p><p>If so, then either increase the spawn timeout "
	"(currently configured at ";
// The number before it must be in seconds, whereas Config keeps milliseconds: the default of 90000
// has to appear as 90.
const char TIMEOUT_SOLUTION_AFTER_TIMEOUT[] =
	" sec), or find a way to lower the server's resource utilization.</p>";
const char TIMEOUT_SOLUTION_OS_SHELL[] =
	"<h3>Check whether your OS shell's startup scripts can take a long time "
	"or get stuck</h3><p>One of your OS shell's startup scripts may do too "
	"much work, or it may have invoked a command that then got stuck. Please "
	"investigate and debug your OS shell's startup scripts.</p>";
// Broken off within an href attribute like the support link, so it is usable only together with
// its second half and a URL between them.
const char TIMEOUT_SOLUTION_NODEJS_BEFORE_LINK[] =
	"<h3>Check whether the application calls <code>http.Server.listen()</code>"
	"</h3><p>Corvane requires that the application calls <code>listen()</code> "
	"on an http.Server object. If the application never calls this, then "
	"Corvane will think the application is stuck. <a href=\"";
const char TIMEOUT_SOLUTION_NODEJS_AFTER_LINK[] =
	"\">Learn more about this problem.</a></p>";
// Sic: "stuckis".
const char TIMEOUT_SOLUTION_APP_STUCK[] =
	"<h3>Check whether the application is stuck during startup</h3><p>The "
	"easiest way find out where the application is stuckis by inserting "
	"print statements into the application's code.</p>";
// Its final closing tag belongs to the div opened in TIMEOUT_SOLUTION_BEFORE_TIMEOUT; anything
// appended after it falls outside the list of solutions.
const char TIMEOUT_SOLUTION_STILL_NO_LUCK[] =
	"<h3>Still no luck?</h3><p>Please try troubleshooting the problem by "
	"studying the <em>diagnostics</em> reports.</p></div>";

} // namespace SpawningKit
