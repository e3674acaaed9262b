/*
 * Turns command-line arguments into entries of a JSON object, one option per call. parseCoreOption
 * first tries the options that need checks or build lists, then a table that maps a flag to a key
 * and a value kind, and takes a remaining argument without a leading dash as the application
 * directory. The index moves only when an argument was consumed, so a caller can loop over the
 * arguments and deal with a refused one itself. Single-value options overwrite an earlier value,
 * list options add to it, and a second application directory ends the process.
 */
#include "Core/Config/Options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <IOTools/Sockets.h>
#include <StrIntTools/StrIntUtils.h>
#include <Utils/JsonUtils.h>
#include <Utils/VariantMap.h>
#include "Core/Config/Schema.h"

namespace Core {

using namespace std;

namespace {

// Decides both whether an option takes an argument and which JSON type is stored for it.
enum OptionKind {
	// The argument as a string.
	TEXT_OPTION,
	// The argument as a decimal integer.
	NUMBER_OPTION,
	// A switch storing true or false.
	TRUE_SWITCH,
	// For flags that switch off a key named after the feature: --no-graceful-exit stores false
	// under "graceful_exit". By contrast, --disable-anonymous-telemetry is a TRUE_SWITCH, because
	// its key already ends in "disabled".
	FALSE_SWITCH
};

// One table row. A `shortFlag` of 0 stands where the option has only a long form.
struct SimpleOption {
	char shortFlag;
	const char *longFlag;
	const char *key;
	OptionKind kind;
};

// The options that store one value under one key.
const SimpleOption SIMPLE_OPTIONS[] = {
	{ 0, "--corvane-root", "corvane_root", TEXT_OPTION },
	{ 0, "--pid-file", "pid_file", TEXT_OPTION },
	{ 0, "--socket-backlog", "controller_socket_backlog", NUMBER_OPTION },
	{ 0, "--no-user-switching", "user_switching", FALSE_SWITCH },
	{ 0, "--default-user", "default_user", TEXT_OPTION },
	{ 0, "--default-group", "default_group", TEXT_OPTION },
	{ 0, "--disable-security-update-check", "security_update_checker_disabled", TRUE_SWITCH },
	{ 0, "--security-update-check-proxy", "security_update_checker_proxy_url", TEXT_OPTION },
	{ 0, "--disable-anonymous-telemetry", "telemetry_collector_disabled", TRUE_SWITCH },
	{ 0, "--anonymous-telemetry-proxy", "telemetry_collector_proxy_url", TEXT_OPTION },
	{ 0, "--max-pool-size", "max_pool_size", NUMBER_OPTION },
	{ 0, "--pool-idle-time", "pool_idle_time", NUMBER_OPTION },
	{ 0, "--max-preloader-idle-time", "default_max_preloader_idle_time", NUMBER_OPTION },
	{ 0, "--force-max-concurrent-requests-per-process",
		"default_force_max_concurrent_requests_per_process", NUMBER_OPTION },
	{ 0, "--min-instances", "default_min_instances", NUMBER_OPTION },
	{ 0, "--spawn-failure-backoff-initial", "spawn_failure_backoff_initial", NUMBER_OPTION },
	{ 0, "--spawn-failure-backoff-max", "spawn_failure_backoff_max", NUMBER_OPTION },
	{ 0, "--max-saved-error-pages", "max_saved_error_pages", NUMBER_OPTION },
	{ 'e', "--environment", "default_environment", TEXT_OPTION },
	{ 0, "--app-type", "single_app_mode_app_type", TEXT_OPTION },
	{ 0, "--startup-file", "single_app_mode_startup_file", TEXT_OPTION },
	{ 0, "--app-start-command", "single_app_mode_app_start_command", TEXT_OPTION },
	{ 0, "--spawn-method", "default_spawn_method", TEXT_OPTION },
	{ 0, "--load-shell-envvars", "default_load_shell_envvars", TRUE_SWITCH },
	{ 0, "--preload-bundler", "default_preload_bundler", TRUE_SWITCH },
	{ 0, "--multi-app", "multi_app", TRUE_SWITCH },
	// Sets the controller's key; a key of its own would be ignored.
	{ 0, "--custom-error-page", "default_custom_error_page", TEXT_OPTION },
	{ 0, "--force-friendly-error-pages", "default_friendly_error_pages", TRUE_SWITCH },
	{ 0, "--disable-friendly-error-pages", "default_friendly_error_pages", FALSE_SWITCH },
	{ 0, "--max-requests", "default_max_requests", NUMBER_OPTION },
	{ 0, "--max-request-queue-size", "default_max_request_queue_size", NUMBER_OPTION },
	{ 0, "--sticky-sessions", "default_sticky_sessions", TRUE_SWITCH },
	{ 0, "--sticky-sessions-cookie-name", "default_sticky_sessions_cookie_name", TEXT_OPTION },
	{ 0, "--vary-turbocache-by-cookie", "vary_turbocache_by_cookie", TEXT_OPTION },
	{ 0, "--disable-turbocaching", "turbocaching", FALSE_SWITCH },
	{ 0, "--old-routing", "old_routing", TRUE_SWITCH },
	{ 0, "--no-abort-websockets-on-process-shutdown",
		"default_abort_websockets_on_process_shutdown", FALSE_SWITCH },
	{ 0, "--client-header-timeout", "controller_client_header_timeout", NUMBER_OPTION },
	{ 0, "--keepalive-timeout", "controller_keepalive_timeout", NUMBER_OPTION },
	{ 0, "--client-body-timeout", "controller_client_body_timeout", NUMBER_OPTION },
	{ 0, "--send-timeout", "controller_send_timeout", NUMBER_OPTION },
	{ 0, "--ruby", "default_ruby", TEXT_OPTION },
	{ 0, "--nodejs", "default_nodejs", TEXT_OPTION },
	{ 0, "--python", "default_python", TEXT_OPTION },
	{ 0, "--meteor-app-settings", "default_meteor_app_settings", TEXT_OPTION },
	{ 0, "--app-file-descriptor-ulimit", "default_app_file_descriptor_ulimit", NUMBER_OPTION },
	{ 0, "--log-file", "log_target", TEXT_OPTION },
	{ 0, "--fd-log-file", "file_descriptor_log_target", TEXT_OPTION },
	{ 0, "--stat-throttle-rate", "stat_throttle_rate", NUMBER_OPTION },
	{ 0, "--no-show-version-in-header", "show_version_in_header", FALSE_SWITCH },
	{ 0, "--data-buffer-dir", "controller_file_buffered_channel_buffer_dir", TEXT_OPTION },
	{ 0, "--no-graceful-exit", "graceful_exit", FALSE_SWITCH },
	{ 0, "--benchmark", "benchmark_mode", TEXT_OPTION },
	{ 0, "--disable-selfchecks", "pool_selfchecks", FALSE_SWITCH },
	{ 0, "--threads", "controller_threads", NUMBER_OPTION },
	{ 0, "--cpu-affine", "controller_cpu_affine", TRUE_SWITCH },
	{ 0, "--core-file-descriptor-ulimit", "file_descriptor_ulimit", NUMBER_OPTION },
};

// Prints the message as given, so callers supply the newline. Callers rely on it not returning:
// setCtlValue, for one, uses its separator pointer right after the null test without an else.
[[noreturn]] void
fail(const string &message) {
	fputs(message.c_str(), stderr);
	exit(1);
}

// True for one or more ASCII digits and nothing else, so an empty string, a sign or a trailing
// letter makes it false.
bool
isDecimal(const char *text) {
	if (*text == '\0') {
		return false;
	}
	for (; *text != '\0'; text++) {
		if (*text < '0' || *text > '9') {
			return false;
		}
	}
	return true;
}

// A switch advances by 1, an option with its argument by 2.
bool
parseSimpleOption(const OptionParser &p, int argc, const char **argv, int &i,
	Json::Value &updates)
{
	// The first matching row wins, but two rows may share a key. The two friendly-error-page
	// switches both write "default_friendly_error_pages", so whichever comes later on the command
	// line decides.
	for (const SimpleOption &option : SIMPLE_OPTIONS) {
		bool isSwitch = option.kind == TRUE_SWITCH || option.kind == FALSE_SWITCH;
		if (isSwitch) {
			if (p.isFlag(argv[i], option.shortFlag, option.longFlag)) {
				// The comparison itself is the stored boolean: true for TRUE_SWITCH, false for
				// FALSE_SWITCH.
				updates[option.key] = option.kind == TRUE_SWITCH;
				i++;
				return true;
			}
		} else if (p.isValueFlag(argc, i, argv[i], option.shortFlag, option.longFlag)) {
			if (option.kind == TEXT_OPTION) {
				updates[option.key] = argv[i + 1];
			} else {
				// Converted here so that the configuration receives a number instead of text.
				updates[option.key] = atoi(string(argv[i + 1]));
			}
			i += 2;
			return true;
		}
	}
	return false;
}

void
setCtlValue(const char *assignment, Json::Value &updates) {
	// Only the first '=' separates, so the value may contain more of them: "a=b=c" gives the key
	// "a" and the value text "b=c".
	const char *separator = strchr(assignment, '=');
	if (separator == nullptr) {
		fail(string("ERROR: invalid --ctl format: ") + assignment + "\n");
	}
	string key(assignment, separator - assignment);
	// Replaces whatever an earlier option stored under the key, and can leave something other than
	// an array under a list key. appendListOption copes with that case.
	updates[key] = autocastValueToJson(separator + 1);
}

// A decimal level is stored as a number, a name as text, so that the
// logging kit checks names instead of reading them as level 0.
void
setLogLevel(const char *level, Json::Value &updates) {
	// For example, "5" is stored as the integer 5, while "-1" stays text because isDecimal accepts
	// no sign.
	if (isDecimal(level)) {
		updates["log_level"] = atoi(string(level));
	} else {
		updates["log_level"] = level;
	}
}

void
setAppDirectory(const char *programName, const char *dir, Json::Value &updates) {
	// The updates object itself is the record of an earlier directory, so the same object has to
	// be passed for the whole command line. A preceding --ctl assignment to this key counts as a
	// directory too.
	if (updates.isMember("single_app_mode_app_root")) {
		fail(string("ERROR: you may not pass multiple application directories. Please type '")
			+ programName + " core --help' for usage.\n");
	}
	updates["single_app_mode_app_root"] = dir;
}

// The options with checks or a value of their own kind.
bool
parseSpecialOption(const OptionParser &p, int argc, const char **argv, int &i,
	Json::Value &updates)
{
	const char *arg = argv[i];
	if (p.isValueFlag(argc, i, arg, 'l', "--listen")) {
		appendAddressOption("--listen", "controller_addresses", argv[i + 1],
			MAX_SERVER_ADDRESSES, updates);
	} else if (p.isValueFlag(argc, i, arg, 0, "--api-listen")) {
		appendAddressOption("--api-listen", "api_server_addresses", argv[i + 1],
			MAX_SERVER_ADDRESSES, updates);
	} else if (p.isValueFlag(argc, i, arg, 0, "--authorize")) {
		appendAuthorizationOption("api_server_authorizations", argv[i + 1], updates);
	} else if (p.isValueFlag(argc, i, arg, 0, "--log-level")) {
		setLogLevel(argv[i + 1], updates);
	} else if (p.isValueFlag(argc, i, arg, 0, "--ctl")) {
		setCtlValue(argv[i + 1], updates);
	} else {
		// Nothing has been changed at this point, so the caller can try the table on the same
		// argument.
		return false;
	}
	// Shared by all the matched branches above, since each of these options takes exactly one
	// argument.
	i += 2;
	return true;
}

} // namespace


void
appendListOption(const char *key, const char *value, Json::Value &updates) {
	// Indexing creates a null entry when the key is absent. Null is not an array, so the first
	// append and the replacement of a single value take the same path below, and the reference
	// makes the change in `updates` itself.
	Json::Value &list = updates[key];
	if (!list.isArray()) {
		list = Json::Value(Json::arrayValue);
	}
	list.append(value);
}

void
appendAddressOption(const char *option, const char *key, const char *address,
	unsigned int limit, Json::Value &updates)
{
	// Checked before the limit, so a malformed address gets the format message even when the list
	// is already full.
	if (getSocketAddressType(address) == UnknownSocketAddress) {
		fail(string("ERROR: invalid address format for ") + option + ". The address must be"
			" formatted as tcp://IP:PORT for TCP sockets, or unix:PATH for Unix domain"
			" sockets.\n");
	}
	Json::Value &list = updates[key];
	// Tested before appending: with a limit of 2, the second address still sees size 1 and passes,
	// while the third sees 2 and ends the process. A value that is not an array is not counted,
	// because appendListOption will replace it.
	if (list.isArray() && list.size() >= limit) {
		fail(string("ERROR: you may specify up to ") + toString(limit) + " " + option
			+ " addresses.\n");
	}
	appendListOption(key, address, updates);
}

void
appendAuthorizationOption(const char *key, const char *description, Json::Value &updates) {
	vector<string> fields;
	// The split serves only to count fields: "USER:FILE" gives 2 and "LEVEL:USER:FILE" gives 3. A
	// colon inside the file's path would count as a further separator.
	split(description, ':', fields);
	if (fields.size() < 2 || fields.size() > 3) {
		fail("ERROR: invalid format for --authorize. The syntax is"
			" \"[LEVEL:]USERNAME:PASSWORDFILE\".\n");
	}
	// Stores the whole text, not the separated fields.
	appendListOption(key, description, updates);
}

bool
parseCoreOption(int argc, const char **argv, int &i, Json::Value &updates) {
	OptionParser p(coreUsage);
	// The || stops at the first parser that consumed the argument, so `i` advances once per call.
	// Both parsers leave `i` alone when they return false.
	if (parseSpecialOption(p, argc, argv, i, updates)
		|| parseSimpleOption(p, argc, argv, i, updates))
	{
		return true;
	} else if (argv[i][0] == '-') {
		// An unknown option is left to the caller, which may have options of its own. A lone "-"
		// also ends up here and is not taken as a directory.
		return false;
	} else {
		// argv[0] is needed only for the usage hint in the error message.
		setAppDirectory(argv[0], argv[i], updates);
		i++;
		return true;
	}
}

} // namespace Core
