#include "TempDirToucher/Options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <Exceptions.h>
#include <FileTools/PathManip.h>
#include <SystemTools/UserDatabase.h>
#include "TempDirToucher/Messages.h"
#include "TempDirToucher/Report.h"

namespace TempDirToucher {

namespace {

// The value after the option at argv[i], or a failure with `missingMessage`
// (a format taking the option) when the option is the last argument.
const char *
requireValue(int argc, char *argv[], int i, const char *missingMessage) {
	if (i + 1 >= argc) {
		fail(missingMessage, argv[i]);
	}
	return argv[i + 1];
}

// The user's id, or 0 (none) after reporting why it cannot be found.
uid_t
lookUpSleepingUser(const char *name) {
	OsUser user;
	int errcode;
	try {
		if (lookupSystemUserByName(name, user)) {
			return user.pwd.pw_uid;
		}
		// getpwnam's documented "not found" value.
		errcode = ENOENT;
	} catch (const SystemException &e) {
		errcode = e.code();
	}
	printError(MSG_CANNOT_LOOKUP_USER, name, strerror(errcode), errcode);
	return 0;
}

// Handles the option at argv[i]; returns the index of the next one.
int
parseOption(int argc, char *argv[], int i, Options &options) {
	const char *arg = argv[i];
	if (strcmp(arg, "--cleanup") == 0) {
		options.cleanup = true;
	} else if (strcmp(arg, "--daemonize") == 0) {
		options.daemonize = true;
	} else if (strcmp(arg, "--verbose") == 0) {
		options.verbose = true;
	} else if (strcmp(arg, "--nginx-pid") == 0) {
		options.webServerPid = atoi(requireValue(argc, argv, i, MSG_NGINX_PID_REQUIRES_ARGUMENT));
		return i + 2;
	} else if (strcmp(arg, "--interval") == 0) {
		options.interval = atoi(requireValue(argc, argv, i, MSG_INTERVAL_REQUIRES_ARGUMENT));
		return i + 2;
	} else if (strcmp(arg, "--pid-file") == 0) {
		options.pidFile = absolutizePath(requireValue(argc, argv, i, MSG_OPTION_REQUIRES_ARGUMENT));
		return i + 2;
	} else if (strcmp(arg, "--log-file") == 0) {
		options.logFile = requireValue(argc, argv, i, MSG_OPTION_REQUIRES_ARGUMENT);
		return i + 2;
	} else if (strcmp(arg, "--user") == 0) {
		options.sleepingUid = lookUpSleepingUser(requireValue(argc, argv, i,
			MSG_OPTION_REQUIRES_ARGUMENT));
		return i + 2;
	} else {
		fail(MSG_UNRECOGNIZED_ARGUMENT, arg);
	}
	return i + 1;
}

} // anonymous namespace

Options
parseOptions(int argc, char *argv[]) {
	if (argc < 3) {
		fputs(USAGE_TEXT, stdout);
		exit(1);
	}

	Options options;
	options.dir = absolutizePath(argv[2]);
	int i = 3;
	while (i < argc) {
		i = parseOption(argc, argv, i, options);
	}
	return options;
}

} // namespace TempDirToucher
