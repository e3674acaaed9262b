/*
 * Decides who is to blame for a bad handshake report and supplies the matching error texts. The
 * configuration is first mapped to a wording, whose numeric value is then the row to read in each
 * table, and the same wording selects the closing advice. The first two tables hold finished
 * texts, while the later ones hold beginnings that the caller completes. The tables are constant
 * and the functions keep no state, so the only thing to keep in step is the order of the rows and
 * the enum.
 */
#include <Core/SpawningKit/Handshake/HandshakeTexts.h>

#include <Core/SpawningKit/DefaultErrorTexts.h>
#include <StrIntTools/StrIntUtils.h>

namespace SpawningKit {

// The order of the tests matters: a generic application gets APP_WORDING even if the wrapper
// settings are filled in, and wrapperSuppliedByThirdParty counts only once a wrapper is known to
// be used. For example, genericApp false, startsUsingWrapper true and wrapperSuppliedByThirdParty
// true give FOREIGN_WRAPPER_WORDING, which is index 1 in the tables.
HandshakeWording
handshakeWordingFor(const Config &config) {
	if (config.genericApp || !config.startsUsingWrapper) {
		return APP_WORDING;
	} else if (config.wrapperSuppliedByThirdParty) {
		return FOREIGN_WRAPPER_WORDING;
	} else {
		return INTERNAL_WRAPPER_WORDING;
	}
}

// Rows follow the enum: 0 application, 1 foreign wrapper, 2 internal wrapper. Swapping two rows
// still compiles but blames the wrong party. Adjacent literals are joined without a separator, so
// the blank at the start of a continued piece is what keeps two words apart.
const HandshakeTextPair NO_PRELOADER_SOCKETS_TEXTS[3] = {
	{ "Error spawning the web application: the application did not report any sockets"
	  " to receive preloader commands on.",
	  "<p>The Halvern Corvane(R) application server tried to start the web application,"
	  " but encountered a bug in the application. Corvane expected the application to"
	  " report a socket to receive preloader commands on, but the application finished"
	  " its startup procedure without reporting such a socket.</p>" },
	{ "Error spawning the web application: a third-party application wrapper did not"
	  " report any sockets to receive preloader commands on.",
	  "<p>The Halvern Corvane(R) application server tried to start the web application"
	  " through a helper tool  called the \"wrapper\". This helper tool is not part of"
	  " Corvane. Corvane expected the helper tool to report a socket to receive"
	  " preloader commands on, but the helper tool finished its startup procedure"
	  " without reporting such a socket.</p>" },
	{ "Error spawning the web application: a Corvane-internal application wrapper did"
	  " not report any sockets to receive preloader commands on.",
	  "<p>The Halvern Corvane(R) application server tried to start the web application"
	  " through a Corvane-internal helper tool called the \"wrapper\", but Corvane"
	  " encountered a bug in this helper tool. Corvane expected the helper tool to"
	  " report a socket to receive preloader commands on, but the helper tool finished"
	  " its startup procedure without reporting such a socket.</p>" }
};

// These are complete texts with a closed paragraph, used by throwMissingSocketsError() exactly as
// they stand, so nothing may be left open in them.
const HandshakeTextPair NO_REQUEST_SOCKETS_TEXTS[3] = {
	{ "Error spawning the web application: the application did not report any sockets"
	  " to receive requests on.",
	  "<p>The Halvern Corvane(R) application server tried to start the web application,"
	  " but encountered a bug in the application. Corvane expected the application to"
	  " report a socket to receive requests on, but the application finished its"
	  " startup procedure without reporting such a socket.</p>" },
	{ "Error spawning the web application: a third-party application wrapper did not"
	  " report any sockets to receive requests on.",
	  "<p>The Halvern Corvane(R) application server tried to start the web application"
	  " through a helper tool called the \"wrapper\". This helper tool is not part of"
	  " Corvane. Corvane expected the helper tool to report a socket to receive"
	  " requests on, but the helper tool finished its startup procedure without"
	  " reporting such a socket.</p>" },
	{ "Error spawning the web application: a Corvane-internal application wrapper did"
	  " not report any sockets to receive requests on.",
	  "<p>The Halvern Corvane(R) application server tried to start the web application"
	  " through a Corvane-internal helper tool called the \"wrapper\", but Corvane"
	  " encountered a bug in this helper tool. Corvane expected the helper tool to"
	  " report a socket to receive requests on, but the helper tool finished its"
	  " startup procedure without reporting such a socket.</p>" }
};

// The summary ends after a colon and a blank, ready for the reported category. The problem text
// stops inside an open list item, so whoever uses it has to append the file name and close both
// the item and the list. What is appended becomes part of HTML.
const HandshakeTextPair INVALID_CATEGORY_TEXTS[3] = {
	{ "An error occurred while spawning an application process: the application"
	  " reported an invalid error category: ",
	  "<p>The Halvern Corvane(R) application server tried to start the web"
	  " application. The application encountered  an error and tried to report"
	  " details about the error back to Corvane. But the application communicated"
	  " back in an invalid format:</p><ul><li>In file: " },
	{ "An error occurred while spawning an application process: the application"
	  " wrapper (which is not part of Corvane) reported an invalid error category: ",
	  "<p>The Halvern Corvane(R) application server tried to start the web"
	  " application through a helper tool called the \"wrapper\". This helper tool "
	  " is not part of Corvane. The tool  encountered an error, so Corvane expected"
	  " the tool to report details about that error. But the tool communicated back"
	  " in an invalid format:</p><ul><li>In file: " },
	{ "An error occurred while spawning an application process: the application"
	  " wrapper (which is internal to Corvane) reported an invalid error category: ",
	  "<p>The Halvern Corvane(R) application server tried to start the web"
	  " application through a Corvane-internal helper tool called the \"wrapper\"."
	  " The tool encountered an error, so Corvane expected the tool to report details"
	  " about that error. But the tool communicated back in an invalid"
	  " format:</p><ul><li>In file: " }
};

// Here the summary ends in "for step " without a colon, so the step's name must follow directly.
// The problem text again leaves a list and its first item open for the caller to complete.
const HandshakeTextPair INVALID_STEP_STATE_TEXTS[3] = {
	{ "An error occurred while spawning an application process: the application"
	  " reported an invalid progress step state for step ",
	  "<p>The Halvern Corvane(R) application server tried to start the web"
	  " application, and expected the application to report about its startup"
	  " progress. But the application communicated back an invalid"
	  " answer:</p><ul><li>In file: " },
	{ "An error occurred while spawning an application process: the application"
	  " wrapper (which is not part of Corvane) reported an invalid progress step"
	  " state for step ",
	  "<p>The Halvern Corvane(R) application server tried to start the web"
	  " application through a helper tool called the \"wrapper\". This helper tool is"
	  " not part of Corvane. Corvane expected the helper tool to report about its"
	  " startup progress, but the tool communicated back an invalid"
	  " answer:</p><ul><li>In file: " },
	{ "An error occurred while spawning an application process: the application"
	  " wrapper (which is internal to Corvane) reported an invalid progress step"
	  " state for step ",
	  "<p>The Halvern Corvane(R) application server tried to start the web"
	  " application through a Corvane-internal helper tool called the \"wrapper\","
	  " but Corvane encountered a bug in this helper tool. Corvane expected the"
	  " helper tool to report about its startup progress, but the tool communicated"
	  " back an invalid answer:</p><ul><li>In file: " }
};

// Differs from the problem text in row 1 of the table above only by the double blank before
// "helper tool", so a wording change in one belongs in the other too. A const object at namespace
// scope is private to its source file by default; the extern declaration in the header is what
// makes this one linkable from elsewhere.
const char INVALID_STEP_STATE_REFUSED_FOREIGN_PROBLEM[] =
	"<p>The Halvern Corvane(R) application server tried to start the web"
	" application through a  helper tool called the \"wrapper\". This helper tool is"
	" not part of Corvane. Corvane expected the helper tool to report about its"
	" startup progress, but the tool communicated back an invalid"
	" answer:</p><ul><li>In file: ";

std::string
internalBugSolution() {
	// Starting from a std::string makes each + a string concatenation; two plain literals cannot
	// be added.
	return std::string("<p class=\"sole-solution\">This is a bug in Corvane. <a href=\"")
		+ SUPPORT_PAGE_URL + "\">Please report this bug</a> to the Corvane authors.</p>";
}

// `secondAppForm` matters for APP_WORDING only; the other wordings ignore it.
// INTERNAL_WRAPPER_WORDING has no case of its own and is served by the default branch.
std::string
handshakeSolutionFor(HandshakeWording wording, const Config &config, bool secondAppForm) {
	switch (wording) {
	case APP_WORDING:
		// The parentheses around the choice are needed because + binds more tightly than the
		// conditional operator.
		return std::string("<p class=\"sole-solution\">")
			+ (secondAppForm ? "This is a bug" : "Since this is a bug")
			+ " in the web application, please report this problem to the"
			" application's developer. This problem is outside Corvane's control.</p>";
	case FOREIGN_WRAPPER_WORDING:
		// The command is configuration text placed inside HTML, hence the escaping: a command
		// containing "a < b" has to appear as "a &lt; b", or the browser would take part of it for
		// a tag.
		return "<p class=\"sole-solution\">This is a bug in the wrapper, so please"
			" contact the author of the wrapper. This problem is outside Corvane's"
			" control. Below follows the command that Corvane tried to execute, so"
			" that you can infer which wrapper was used:</p><pre>"
			+ escapeHTML(config.startCommand) + "</pre>";
	default:
		return internalBugSolution();
	}
}

} // namespace SpawningKit
