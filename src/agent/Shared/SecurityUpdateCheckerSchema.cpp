/*
 * Declares the checker's configuration keys with their types and defaults, and the checks on their
 * values. The constructor registers the keys, then the validators, and calls finalize() last,
 * since the schema is fixed from then on. The interval limits are the constants that
 * nextCheckWaitSeconds() also clamps to.
 */
#include <Shared/SecurityUpdateCheckerSchema.h>
#include <Shared/OutsideServiceProxy.h>
#include <StrIntTools/StrIntUtils.h>

#ifndef CORVANE_SECURITY_UPDATE_CHECK_URL
	#error "CORVANE_SECURITY_UPDATE_CHECK_URL must be defined by the build"
#endif

const char DEFAULT_SECURITY_UPDATE_CHECK_URL[] = CORVANE_SECURITY_UPDATE_CHECK_URL;

namespace SecurityUpdateCheckerKeys {
	// Constant-initialised arrays, so they are already usable by constructors that run during
	// static initialisation.
	const char DISABLED[] = "disabled";
	const char URL[] = "url";
	const char PROXY_URL[] = "proxy_url";
	const char CERTIFICATE_PATH[] = "certificate_path";
	const char INTERVAL[] = "interval";
	const char SERVER_IDENTIFIER[] = "server_identifier";
	const char WEB_SERVER_VERSION[] = "web_server_version";
}

SecurityUpdateCheckerSchema::SecurityUpdateCheckerSchema() {
	using namespace ConfigKit;
	using namespace SecurityUpdateCheckerKeys;

	add(DISABLED, BOOLEAN_TYPE, OPTIONAL, false);
	add(URL, STRING_TYPE, OPTIONAL, DEFAULT_SECURITY_UPDATE_CHECK_URL);
	// Secret because a proxy address can carry a user name and password.
	add(PROXY_URL, STRING_TYPE, SECRET_FLAG);
	add(CERTIFICATE_PATH, STRING_TYPE, OPTIONAL);
	add(INTERVAL, UNSIGNED_INTEGER_TYPE, OPTIONAL, DEFAULT_INTERVAL);
	add(SERVER_IDENTIFIER, STRING_TYPE, REQUIRED_FLAG);
	add(WEB_SERVER_VERSION, STRING_TYPE, OPTIONAL);

	addValidator(validateInterval);
	addValidator(OutsideServices::validateProxyUrl);
	finalize();
}

void
SecurityUpdateCheckerSchema::validateInterval(const ConfigKit::Store &store,
	std::vector<ConfigKit::Error> &errors)
{
	using namespace SecurityUpdateCheckerKeys;
	Json::Value value = store[INTERVAL];
	// Also covers null; asUInt() could throw on a value of another type.
	if (!value.isUInt()) {
		return;   // the type check reports it
	}
	unsigned int interval = value.asUInt();
	// Both bounds are allowed: 43200 passes, 43199 is an error.
	if (interval < MIN_INTERVAL || interval > MAX_INTERVAL) {
		errors.push_back(ConfigKit::Error("'{{" + std::string(INTERVAL)
			+ "}}' must be between " + toString(MIN_INTERVAL)
			+ " and " + toString(MAX_INTERVAL)));
	}
}
