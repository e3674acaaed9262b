/*
 * Turns a SpawnException into an HTML page by filling a template with the page's style sheet,
 * script and texts. The detailed page receives the whole error as one JSON document, made by
 * createErrorSpec() and escaped by jsonForScriptElement(); the plain page gets only the summary,
 * the error id, the next attempt and program names. Environment dumps pass through maskEnvDump()
 * before they enter the JSON document, which hides values not known to be harmless. The renderer
 * keeps nothing but the template directory, and files are read anew for every page.
 */
#include <cstdio>
#include <ctime>

#include <Constants.h>
#include <Core/SpawningKit/ErrorRenderer.h>
#include <DataStructures/StringMap.h>
#include <FileTools/FileManip.h>
#include <SystemTools/SystemTime.h>
#include <Utils/TemplateFiller.h>

namespace SpawningKit {

using namespace std;

namespace {

const char PAGE_TITLE[] = "Web application could not be started";
const char SECRET[] = "<SECRET>";

// Variables whose values say nothing secret: those the spawn-env-setupper
// sets for every application and a few of the system's own.
const char *const HARMLESS_VARIABLES[] = {
	"IN_CORVANE", "CORVANE_SPAWN_WORK_DIR", "PYTHONUNBUFFERED", "NODE_PATH",
	"RAILS_ENV", "RACK_ENV", "WSGI_ENV", "NODE_ENV", "CORVANE_APP_ENV", "PORT",
	"RUBYOPT", "RAILS_RELATIVE_URL_ROOT", "RACK_BASE_URI", "CORVANE_BASE_URI",
	"USER", "LOGNAME", "SHELL", "HOME", "PWD", "PATH", "LANG", "TMPDIR"
};

bool
isHarmlessVariable(const StaticString &name) {
	// "LC_ALL" passes, a bare "LC_" does not. The size test also keeps memcmp within the name.
	if (name.size() > 3 && memcmp(name.data(), "LC_", 3) == 0) {
		return true;
	}
	for (const char *harmless: HARMLESS_VARIABLES) {
		if (name == harmless) {
			return true;
		}
	}
	return false;
}

string
maskedLine(const StaticString &line,
	const Config::EnvironmentVariables &environmentVariables)
{
	const char *eq = (const char *) memchr(line.data(), '=', line.size());
	if (eq == nullptr) {
		// A line without "=" may be the continuation of a multi-line value, so it is hidden
		// entirely; an empty line stays empty.
		return line.empty() ? string() : string(SECRET);
	}
	StaticString name(line.data(), eq - line.data());
	// True if the application's configuration sets this variable. Such a value is hidden even
	// under a harmless name: "PORT=3000" is shown as it is, but becomes "PORT=<SECRET>" when PORT
	// is configured.
	bool configured = !name.empty()
		&& name.size() <= Config::EnvironmentVariables::MAX_KEY_LENGTH
		&& environmentVariables.contains(name);
	if (isHarmlessVariable(name) && !configured) {
		return line.toString();
	}
	return name + "=" + SECRET;
}

// "2025-06-01 12:00:05 UTC", by hand: strftime follows the locale.
string
formatUtcTime(boost::uint64_t usec) {
	// Fractions of a second are dropped: 1999999 microseconds give "1970-01-01 00:00:01 UTC".
	time_t seconds = (time_t) (usec / 1000000);
	struct tm tm;
	gmtime_r(&seconds, &tm);
	char text[64];
	snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d UTC",
		tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
	return text;
}

} // namespace

ErrorRenderer::ErrorRenderer(const Context &context)
	: templatesDir(context.resourceLocator->getResourcesDir()
		+ "/templates/error_renderer")
	{ }

string
ErrorRenderer::maskEnvDump(const StaticString &envvars,
	const Config::EnvironmentVariables &environmentVariables)
{
	string result;
	const char *pos = envvars.data();
	const char *end = envvars.data() + envvars.size();
	// Works line by line and keeps the line structure, adding no newline after an unterminated
	// last line. With nothing configured, "PATH=/bin\nKEY=x\ny" becomes
	// "PATH=/bin\nKEY=<SECRET>\n<SECRET>".
	while (pos < end) {
		const char *lineEnd = (const char *) memchr(pos, '\n', end - pos);
		const char *next = lineEnd == nullptr ? end : lineEnd + 1;
		StaticString line(pos, (lineEnd == nullptr ? end : lineEnd) - pos);
		result.append(maskedLine(line, environmentVariables));
		if (lineEnd != nullptr) {
			result.append(1, '\n');
		}
		pos = next;
	}
	return result;
}

string
ErrorRenderer::jsonForScriptElement(const Json::Value &doc) {
	string text = Json::StyledWriter().write(doc);
	string result;
	result.reserve(text.size());
	for (string::size_type i = 0; i < text.size(); i++) {
		char ch = text[i];
		if (ch == '<') {
			result.append("\\u003c");
		} else if (ch == '>') {
			result.append("\\u003e");
		} else if (ch == '&') {
			result.append("\\u0026");
		} else if (ch == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80'
			&& (text[i + 2] == '\xA8' || text[i + 2] == '\xA9'))
		{
			// The UTF-8 forms of U+2028 and U+2029, which older JavaScript treats as line ends
			// inside string literals. Three bytes are consumed: two here and one by the loop.
			result.append(text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
			i += 2;
		} else {
			result.append(1, ch);
		}
	}
	return result;
}

string
ErrorRenderer::describeNextAttempt(const SpawnException &e, boost::uint64_t now) {
	boost::uint64_t next = e.getNextAttemptTime();
	// Zero means that no next attempt is set; callers get an empty text.
	if (next == 0) {
		return string();
	}
	if (next <= now) {
		return "The next request will make a new attempt to start the application.";
	}
	// Rounded up: the attempt is never sooner than the page says.
	boost::uint64_t seconds = (next - now + 999999) / 1000000;
	// A wait of 1 microsecond gives "1 second", one of 1000001 gives "2 seconds".
	return "The next attempt to start the application will be made in "
		+ std::to_string(seconds) + (seconds == 1 ? " second" : " seconds")
		+ " (at " + formatUtcTime(next) + ").";
}

Json::Value
ErrorRenderer::createErrorSpec(const SpawnException &e) {
	const Config::EnvironmentVariables &configured = e.getConfig().environmentVariables;
	Json::Value spec;
	spec["program_name"] = CORVANE_PRODUCT_NAME;
	spec["short_program_name"] = "Corvane";
	spec["config"] = e.getConfig().getNonConfidentialFieldsToPassToApp();
	spec["journey"] = e.getJourney().inspectAsJson();
	spec["error"] = e.inspectBasicInfoAsJson();
	string nextAttempt = describeNextAttempt(e, SystemTime::getUsec());
	if (!nextAttempt.empty()) {
		spec["next_attempt"] = nextAttempt;
	}

	Json::Value diagnostics;
	diagnostics["system_wide"] = e.inspectSystemWideDetailsAsJson();
	diagnostics["core_process"] = e.inspectParentProcessDetailsAsJson();
	// Assigned after the inspection result, so that the masked dump replaces whatever that result
	// holds under "envvars". The other processes below follow the same order.
	diagnostics["core_process"]["envvars"] = maskEnvDump(
		e.getParentProcessEnvvars(), configured);
	if (e.getJourney().getType() == SPAWN_THROUGH_PRELOADER) {
		diagnostics["preloader_process"] = e.inspectPreloaderProcessDetailsAsJson();
		diagnostics["preloader_process"]["envvars"] = maskEnvDump(
			e.getPreloaderEnvvars(), configured);
	}
	diagnostics["subprocess"] = e.inspectSubprocessDetailsAsJson();
	diagnostics["subprocess"]["envvars"] = maskEnvDump(
		e.getSubprocessEnvvars(), configured);
	spec["diagnostics"] = diagnostics;
	return spec;
}

string
ErrorRenderer::renderPage(bool withDetails, const SpawnException &e) const {
	string base = templatesDir + (withDetails ? "/with_details" : "/without_details");
	string css = unsafeReadFile(base + "/dist/styles.css");
	string js = unsafeReadFile(base + "/dist/bundle.js");
	string spec, nextAttempt;
	if (withDetails) {
		spec = jsonForScriptElement(createErrorSpec(e));
	} else {
		nextAttempt = describeNextAttempt(e, SystemTime::getUsec());
	}

	// The map holds StaticString views, not copies, so css, js, spec and nextAttempt must live
	// until the template has been applied.
	StringMap<StaticString> params;
	params.set("CSS", css);
	params.set("JS", js);
	params.set("TITLE", PAGE_TITLE);
	if (withDetails) {
		params.set("SPEC", spec);
	} else {
		params.set("SUMMARY", e.getSummary());
		params.set("ERROR_ID", e.getId());
		params.set("NEXT_ATTEMPT", nextAttempt);
		params.set("PROGRAM_NAME", CORVANE_PRODUCT_NAME);
		params.set("SHORT_PROGRAM_NAME", "Corvane");
		params.set("PROGRAM_WEBSITE", PROGRAM_WEBSITE);
		params.set("PROGRAM_AUTHOR", "Halvern");
	}
	return Template::apply(unsafeReadFile(base + "/src/index.html.template"), params);
}

string
ErrorRenderer::renderWithDetails(const SpawnException &e) const {
	return renderPage(true, e);
}

string
ErrorRenderer::renderWithoutDetails(const SpawnException &e) const {
	return renderPage(false, e);
}

string
ErrorRenderer::renderCustom(const string &path) const {
	// The file is returned as it is: no template parameters are filled in, and nothing about the
	// error is added.
	return unsafeReadFile(path);
}

} // namespace SpawningKit
