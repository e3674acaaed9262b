#include "Watchdog/WatchdogOptions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <Exceptions.h>
#include <FileTools/FileManip.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/StrIntUtils.h>
#include <Utils/JsonUtils.h>
#include <Utils/VariantMap.h>
#include "Core/Config/Options.h"
#include "Watchdog/WatchdogSchema.h"

namespace Watchdog {

using namespace std;

namespace {

const int FIRST_ARGUMENT = 2;

enum OptionKind {
	// The argument as a string.
	TEXT_OPTION,
	// The argument as a string appended to an array.
	LIST_OPTION,
	// A switch storing true or false.
	TRUE_SWITCH,
	FALSE_SWITCH
};

struct SimpleOption {
	const char *flag;
	const char *key;
	OptionKind kind;
};

// The options without checks of their own, in the order of the help text.
const SimpleOption SIMPLE_OPTIONS[] = {
	{ "--corvane-root", "corvane_root", TEXT_OPTION },
	{ "--instance-registry-dir", "instance_registry_dir", TEXT_OPTION },
	{ "--spawn-dir", "spawn_dir", TEXT_OPTION },
	{ "--no-user-switching", "user_switching", FALSE_SWITCH },
	{ "--default-user", "default_user", TEXT_OPTION },
	{ "--default-group", "default_group", TEXT_OPTION },
	{ "--daemonize", "daemonize", TRUE_SWITCH },
	{ "--user", "user", TEXT_OPTION },
	{ "--pid-file", "watchdog_pid_file", TEXT_OPTION },
	{ "--no-delete-pid-file", "watchdog_pid_file_autodelete", FALSE_SWITCH },
	{ "--log-level", "log_level", TEXT_OPTION },
	{ "--report-file", "startup_report_file", TEXT_OPTION },
	{ "--cleanup-pidfile", "pidfiles_to_delete_on_exit", LIST_OPTION },
	{ "--log-file", "log_target", TEXT_OPTION },
	{ "--disable-log-prefix", "disable_log_prefix", TRUE_SWITCH },
};

[[noreturn]] void
fail(const string &message) {
	fputs(message.c_str(), stderr);
	exit(1);
}

bool
isOneOf(const char *arg, const char *a, const char *b) {
	return strcmp(arg, a) == 0 || strcmp(arg, b) == 0;
}

// A switch advances by 1, an option with its argument by 2.
bool
parseSimpleOption(const OptionParser &p, int argc, const char **argv, int &i,
	Json::Value &updates)
{
	for (const SimpleOption &option : SIMPLE_OPTIONS) {
		if (option.kind == TRUE_SWITCH || option.kind == FALSE_SWITCH) {
			if (p.isFlag(argv[i], 0, option.flag)) {
				updates[option.key] = option.kind == TRUE_SWITCH;
				i++;
				return true;
			}
		} else if (p.isValueFlag(argc, i, argv[i], 0, option.flag)) {
			if (option.kind == TEXT_OPTION) {
				updates[option.key] = argv[i + 1];
			} else {
				Core::appendListOption(option.key, argv[i + 1], updates);
			}
			i += 2;
			return true;
		}
	}
	return false;
}

// The key may be any key of the watchdog's configuration.
void
setCtlValue(const char *assignment, Json::Value &updates) {
	const char *separator = strchr(assignment, '=');
	if (separator == nullptr) {
		fail(string("ERROR: '") + assignment + "' is not a valid --ctl parameter."
			" It must be in the form of NAME=VALUE.\n");
	}
	if (separator[1] == '\0') {
		fail(string("ERROR: '") + assignment + "' is not a valid --ctl parameter."
			" The value must be non-empty.\n");
	}
	string key(assignment, separator - assignment);
	updates[key] = autocastValueToJson(separator + 1);
}

// A secret given on the command line is readable by every local user (in
// /proc/<pid>/cmdline) until the process title replaces it; from a file it
// never appears there. The core's own file form strips the same way.
string
readCorePasswordFile(const char *path) {
	string password;
	try {
		password = strip(readRegularFile(path));
	} catch (const SystemException &e) {
		fail(string("ERROR: ") + e.what() + "\n");
	}
	if (password.empty()) {
		fail(string("ERROR: the password file '") + path
			+ "' of --core-password-file is empty.\n");
	}
	return password;
}

// The options with checks or a value of their own kind.
bool
parseSpecialOption(const OptionParser &p, int argc, const char **argv, int &i,
	Json::Value &updates)
{
	const char *arg = argv[i];
	if (p.isValueFlag(argc, i, arg, 0, "--api-listen")) {
		Core::appendAddressOption("--api-listen", "watchdog_api_server_addresses",
			argv[i + 1], MAX_EXTRA_ADDRESSES, updates);
	} else if (p.isValueFlag(argc, i, arg, 0, "--authorize")) {
		Core::appendAuthorizationOption("watchdog_api_server_authorizations", argv[i + 1],
			updates);
	} else if (p.isValueFlag(argc, i, arg, 0, "--core-password-file")) {
		updates["controller_secure_headers_password"] = readCorePasswordFile(argv[i + 1]);
	} else if (p.isValueFlag(argc, i, arg, 0, "--ctl")) {
		setCtlValue(argv[i + 1], updates);
	} else {
		return false;
	}
	i += 2;
	return true;
}

// Stores one core option's updates under the watchdog's names. A list
// option adds to what earlier ones in the block gave, as in the core's own
// parser; the schema limits the addresses.
void
mergeCoreUpdates(const Schema &schema, const Json::Value &coreUpdates, Json::Value &updates) {
	for (const string &coreKey : coreUpdates.getMemberNames()) {
		const Json::Value &value = coreUpdates[coreKey];
		Json::Value &target = updates[schema.core.translator.reverseTranslateOne(coreKey)];
		if (value.isArray() && target.isArray()) {
			for (const Json::Value &element : value) {
				target.append(element);
			}
		} else {
			target = value;
		}
	}
}

// From just after "--BC" to just after "--EC"; stops before "--BU" and at
// the end of the arguments.
void
parseCoreBlock(const Schema &schema, int argc, const char **argv, int &i,
	Json::Value &updates)
{
	while (i < argc) {
		if (isOneOf(argv[i], "--EC", "--end-core-args")) {
			i++;
			return;
		} else if (isOneOf(argv[i], "--BU", "--begin-orvo-router-args")) {
			return;
		}
		Json::Value coreUpdates(Json::objectValue);
		if (!Core::parseCoreOption(argc, argv, i, coreUpdates)) {
			fail(string("ERROR: unrecognized core argument ") + argv[i] + ". Please type '"
				+ argv[0] + " core --help' for usage.\n");
		}
		mergeCoreUpdates(schema, coreUpdates, updates);
	}
}

// The retired router agent takes no arguments: only an empty block passes.
void
parseOrvoRouterBlock(int argc, const char **argv, int &i) {
	if (i >= argc || isOneOf(argv[i], "--BC", "--begin-core-args")) {
		return;
	} else if (isOneOf(argv[i], "--EU", "--end-orvo-router-args")) {
		i++;
		return;
	}
	fail(string("ERROR: unrecognized OrvoRouter argument ") + argv[i] + ". Please type '"
		+ argv[0] + " orvo-router --help' for usage.\n");
}

void
applyUpdates(const Json::Value &updates, ConfigKit::Store &store) {
	vector<ConfigKit::Error> errors;
	if (!store.update(updates, errors)) {
		P_ERROR("*** Error in options: " << ConfigKit::toString(errors));
		exit(1);
	}
}

} // namespace


void
parseOptions(int argc, const char **argv, ConfigKit::Store &store) {
	const Schema &schema = dynamic_cast<const Schema &>(store.getSchema());
	OptionParser p(usage);
	Json::Value updates(Json::objectValue);
	int i = FIRST_ARGUMENT;

	while (i < argc) {
		const char *arg = argv[i];
		if (parseSpecialOption(p, argc, argv, i, updates)
			|| parseSimpleOption(p, argc, argv, i, updates))
		{
			continue;
		} else if (isOneOf(arg, "--BC", "--begin-core-args")) {
			i++;
			parseCoreBlock(schema, argc, argv, i, updates);
		} else if (isOneOf(arg, "--BU", "--begin-orvo-router-args")) {
			i++;
			parseOrvoRouterBlock(argc, argv, i);
		} else if (isOneOf(arg, "-h", "--help")) {
			usage();
			exit(0);
		} else {
			fail(string("ERROR: unrecognized argument ") + arg + ". Please type '" + argv[0]
				+ " watchdog --help' for usage.\n");
		}
	}

	applyUpdates(updates, store);
}

} // namespace Watchdog
