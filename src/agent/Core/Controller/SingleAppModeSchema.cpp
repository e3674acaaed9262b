/*
 * Sets up the configuration keys for serving one application, checks that they fit together and
 * makes their paths absolute. The constructor registers the keys first, then the validators and
 * normalizers, and finalizes the schema last. Validators append to an error list instead of
 * throwing, while normalizers return a replacement for their own key. Apart from the registry
 * pointer bound into one validator, the static functions work from their arguments and the
 * process's current directory.
 */
#include "Core/Controller/SingleAppModeSchema.h"

#include <cerrno>
#include <unistd.h>
#include <boost/bind/bind.hpp>

#include <Exceptions.h>
#include <FileTools/PathManip.h>
#include <WrapperRegistry/Registry.h>

namespace Core {

using namespace std;
using namespace ConfigKit;

namespace {

// Replaces `key` with its absolute path; null when it is unset.
Json::Value
absolutizeKey(const Json::Value &effectiveValues, const char *key) {
	const Json::Value &path = effectiveValues[key];
	if (path.isNull()) {
		return Json::Value(Json::nullValue);
	}
	// The result holds just the one key: "web" for startup_file, with the current directory
	// "/srv", gives startup_file as "/srv/web".
	Json::Value result(Json::objectValue);
	result[key] = absolutizePath(path.asString());
	return result;
}

string
supportedAppTypes(const WrapperRegistry::Registry &registry) {
	string result;
	WrapperRegistry::Registry::ConstIterator it = registry.getIterator();
	while (*it != nullptr) {
		// The space goes in front because the error message ends in a colon right before this
		// text.
		result.append(" ");
		result.append(it.getValue().language.data(), it.getValue().language.size());
		it.next();
	}
	return result;
}

} // namespace


ControllerSingleAppModeSchema::ControllerSingleAppModeSchema(
	const WrapperRegistry::Registry *registry)
{
	using namespace boost::placeholders;

	addWithDynamicDefault("app_root", STRING_TYPE, READ_ONLY_FLAG | CACHED_DEFAULT_FLAG,
		getDefaultAppRoot);
	add("app_type", STRING_TYPE, READ_ONLY_FLAG);
	add("startup_file", STRING_TYPE, READ_ONLY_FLAG);
	add("app_start_command", STRING_TYPE, READ_ONLY_FLAG);

	addValidator(validateAppTypeOrAppStartCommandSet);
	// The bind fixes the key and the registry, leaving the store and the error list as the two
	// arguments of a validator.
	addValidator(boost::bind(validateAppType, string("app_type"), registry, _1, _2));
	addNormalizer(normalizeAppRoot);
	addNormalizer(normalizeStartupFile);
	finalize();
}

Json::Value
ControllerSingleAppModeSchema::getDefaultAppRoot(const Store &) {
	char buf[4096];
	if (getcwd(buf, sizeof(buf)) == nullptr) {
		// Saved at once, since building the exception could change errno. A path that does not fit
		// into the buffer with its NUL ends up here too.
		int e = errno;
		throw SystemException("Unable to obtain current working directory", e);
	}
	return Json::Value(buf);
}

void
ControllerSingleAppModeSchema::validateAppTypeOrAppStartCommandSet(const Store &store,
	vector<Error> &errors)
{
	// A start command alone is enough, while a type also needs a startup file. The two conditions
	// exclude each other on app_type, so at most one error is added.
	if (store["app_type"].isNull() && store["app_start_command"].isNull()) {
		errors.push_back(Error("Either '{{app_type}}' or '{{app_start_command}}' must be set"));
	}
	if (!store["app_type"].isNull() && store["startup_file"].isNull()) {
		errors.push_back(Error("If '{{app_type}}' is set, then '{{startup_file}}' must also be set"));
	}
}

void
ControllerSingleAppModeSchema::validateAppType(const string &key,
	const WrapperRegistry::Registry *registry, const Store &store, vector<Error> &errors)
{
	Json::Value type = store[key];
	// A value of the wrong type is reported by the type check.
	if (type.isNull() || registry == nullptr || !type.isConvertibleTo(Json::stringValue)) {
		return;
	}
	if (registry->lookup(type.asString()).isNull()) {
		errors.push_back(Error("'{{" + key + "}}' is set to '" + type.asString()
			+ "', which is not a valid application type. Supported app types are:"
			+ supportedAppTypes(*registry)));
	}
}

Json::Value
ControllerSingleAppModeSchema::normalizeAppRoot(const Json::Value &effectiveValues) {
	return absolutizeKey(effectiveValues, "app_root");
}

Json::Value
ControllerSingleAppModeSchema::normalizeStartupFile(const Json::Value &effectiveValues) {
	return absolutizeKey(effectiveValues, "startup_file");
}

} // namespace Core
