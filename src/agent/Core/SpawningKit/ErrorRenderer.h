// SpawningKit::ErrorRenderer: turns a spawn error into an HTML page by
// filling the installation's templates (resources directory +
// "/templates/error_renderer"): the detailed page for administrators, the
// short page for site visitors, or a custom page file as it is.
//
// Friendly error pages show the detailed page to site visitors too, so it
// never carries a secret: the configuration's confidential values are
// masked, every environment dump shows only the values of well-known
// harmless variables (all others as "<SECRET>"), and the error
// description is escaped so that no text in it can end its script
// element. Holds only its directory and reads the files on each call; any
// thread.
#ifndef _CORVANE_SPAWNING_KIT_ERROR_RENDERER_H_
#define _CORVANE_SPAWNING_KIT_ERROR_RENDERER_H_

#include <string>
#include <boost/cstdint.hpp>
#include <json/json.h>

#include <Core/SpawningKit/Config.h>
#include <Core/SpawningKit/Context.h>
#include <Core/SpawningKit/Exceptions.h>
#include <StaticString.h>

namespace SpawningKit {

class ErrorRenderer {
private:
	std::string templatesDir;

	// Reads the style sheet and the script, builds the error description for
	// the detailed page, then reads and fills the template.
	std::string renderPage(bool withDetails, const SpawnException &e) const;

public:
	// REQUIRES: the context's resource locator is set.
	explicit ErrorRenderer(const Context &context);

	const std::string &getTemplatesDir() const { return templatesDir; }

	// Each throws FileSystemException "Cannot open '<path>' for reading"
	// when a file of the page cannot be read; nothing is returned then.
	std::string renderWithDetails(const SpawnException &e) const;
	std::string renderWithoutDetails(const SpawnException &e) const;
	// The file's bytes, unchanged.
	std::string renderCustom(const std::string &path) const;

	// The error description (JSON) of the detailed page (diagnostics
	// masked), with "next_attempt" when the error has a next attempt time.
	static Json::Value createErrorSpec(const SpawnException &e);
	// The sentence the pages show about the pool's next spawn attempt, as
	// seen at `now` (wall clock, microseconds): in how many seconds
	// (rounded up) and at which UTC time, or that the next request makes
	// one when that time has come; empty without a next attempt time.
	static std::string describeNextAttempt(const SpawnException &e, boost::uint64_t now);
	// `envvars` ("NAME=value" lines as `env` prints them) with every value
	// replaced by "<SECRET>" unless the name is a harmless well-known one
	// and not among the configured `environmentVariables`. A line without
	// "=" (part of a multi-line value) becomes "<SECRET>".
	static std::string maskEnvDump(const StaticString &envvars,
		const Config::EnvironmentVariables &environmentVariables);
	// Styled JSON with "<", ">", "&", U+2028 and U+2029 written as \u
	// escapes, safe inside <script type="application/json">.
	static std::string jsonForScriptElement(const Json::Value &doc);
};

} // namespace SpawningKit

#endif
