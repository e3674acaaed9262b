// The spawn-env-setupper agent: runs inside every process that the spawning
// kit starts, before the application. The "--before" run (the core's user,
// usually root) sets up the environment, limits, user, groups, LVE jail and
// working directory and executes the "--after" run, directly or through the
// user's login shell; the "--after" run (the application's user) repeats
// what the shell may have undone and executes the start command.
//
// Both runs report to the core only through files in the work directory
// (Records.h, EnvDump.h); a failure records the run's step as errored with
// its category and texts and exits with status 1.
#include "AgentMains.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <json/json.h>

#include <ConfigKit/DummyTranslator.h>
#include <Exceptions.h>
#include <FileTools/FileManip.h>
#include <LoggingKit/Context.h>
#include <LoggingKit/Logging.h>
#include <SystemTools/SystemTime.h>
#include <SystemTools/UserDatabase.h>
#include <qel/syscalls.h>
#include <qel/thread.h>
#include <qel/tracable_exception.h>
#include "SpawnEnvSetupper/AppLogFile.h"
#include "SpawnEnvSetupper/Context.h"
#include "SpawnEnvSetupper/EnvDump.h"
#include "SpawnEnvSetupper/Environment.h"
#include "SpawnEnvSetupper/NextCommand.h"
#include "SpawnEnvSetupper/Records.h"
#include "SpawnEnvSetupper/UserSwitching.h"
#include "SpawnEnvSetupper/WorkingDirectory.h"

namespace SpawnEnvSetupper {

using namespace SpawningKit;

namespace {

const char USAGE[] = "Usage: CorvaneAgent spawn-env-setupper <workdir> <--before|--after>\n";
const char BEFORE_MODE[] = "--before";
const char AFTER_MODE[] = "--after";

// Exits with status 1 when the file does not parse (no records); a file
// that cannot be read throws FileSystemException.
Json::Value
readArgsJson(const std::string &workDir) {
	std::string content = unsafeReadFile(workDir + "/args.json");
	Json::CharReaderBuilder builder;
	std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
	Json::Value result;
	std::string errors;
	if (!reader->parse(content.data(), content.data() + content.size(), &result, &errors)) {
		P_CRIT("Cannot parse " << workDir << "/args.json: " << errors);
		exit(1);
	}
	return result;
}

void
initializeLogLevel(const Json::Value &args) {
	if (args.isMember("log_level")) {
		LoggingKit::setLevel((LoggingKit::Level) args["log_level"].asInt());
	}
}

void
runBefore(Context &context, bool switchUser, std::string &shell) {
	const Json::Value &args = context.args;
	setDefaultEnvvars(args);
	dumpEnvvars(context);

	uid_t uid;
	gid_t gid;
	OsUser userStorage;
	struct passwd *userInfo = nullptr;
	if (switchUser) {
		lookupUserGroup(context, &uid, userStorage, &userInfo, &gid);
		shell = userInfo != nullptr ? userInfo->pw_shell : "";
	} else {
		uid = geteuid();
		gid = getegid();
		shell = lookupCurrentUserShell();
	}

	if (setUlimits(args)) {
		dumpUlimits(context);
	}

	if (switchUser) {
		chownNewWorkDirFiles(context, uid, gid);
		finalizeWorkDir(context, uid, gid);
		enterLveJail(context, uid, userInfo);
		switchGroup(context, uid, userInfo, gid);
		dumpUserInfo(context);
		SpawnEnvSetupper::switchUser(context, uid, userInfo);
		initializeAppLogFile(args, uid, gid);
		dumpEnvvars(context);
		dumpUserInfo(context);
	} else {
		finalizeWorkDir(context, uid, gid);
	}

	setCurrentWorkingDirectory(context);
	dumpEnvvars(context);
}

// The after run only ever runs as the application's user: root here means
// that the before run was skipped, so refuse unless the user is root itself.
void
refuseUnswitchedRoot(const Context &context) {
	uid_t uid;
	if (geteuid() == 0 && !(resolveUserId(context.args, &uid) && uid == 0)) {
		fail(context, INTERNAL_ERROR, "Refusing to start the application as root: "
			"the --after stage of spawn-env-setupper runs with effective uid 0, but "
			"the application's user '" + context.args["user"].asString()
			+ "' is not root");
	}
}

void
runAfter(Context &context) {
	refuseUnswitchedRoot(context);
	recordJourneyStepEnd(context, SUBPROCESS_OS_SHELL,
		executedThroughShell(context) ? STEP_PERFORMED : STEP_NOT_STARTED);
	setCurrentWorkingDirectory(context);
	dumpEnvvars(context);
	setDefaultEnvvars(context.args);
	setGivenEnvVars(context.args);
	dumpEnvvars(context);
}

void
run(Context &context) {
	context.args = readArgsJson(context.workDir);
	bool switchUser = canSwitchUser(context.args);
	std::string shell;
	initializeLogLevel(context.args);
	dumpAllEnvironmentInfo(context);
	if (context.mode == BEFORE) {
		runBefore(context, switchUser, shell);
	} else {
		runAfter(context);
	}
	execNextCommand(context, shell);
}

void
handleFailure(const Context &context, const std::exception &e) {
	const qel::tracable_exception *traced = dynamic_cast<const qel::tracable_exception *>(&e);
	if (traced != nullptr) {
		fprintf(stderr, "Error: %s\n%s\n", e.what(), traced->backtrace().c_str());
	} else {
		fprintf(stderr, "Error: %s\n", e.what());
	}
	recordJourneyStepEnd(context, context.step, STEP_ERRORED);
	recordErrorCategory(context, inferErrorCategoryFromAnotherException(e, context.step));
	recordErrorSummary(context, e.what(), true);
}

void
initializeProcess() {
	setvbuf(stdout, nullptr, _IONBF, 0);
	setvbuf(stderr, nullptr, _IONBF, 0);
}

} // anonymous namespace

} // namespace SpawnEnvSetupper

int
spawnEnvSetupperMain(int argc, char *argv[]) {
	using namespace SpawnEnvSetupper;
	initializeProcess();
	if (argc != 4 || (strcmp(argv[3], BEFORE_MODE) != 0 && strcmp(argv[3], AFTER_MODE) != 0)) {
		fputs(USAGE, stderr);
		return 1;
	}
	qel::initialize();
	qel::setup_syscall_interruption_support();
	LoggingKit::initialize(Json::Value(), ConfigKit::DummyTranslator());
	SystemTime::initialize();

	Context context;
	context.workDir = argv[2];
	context.mode = strcmp(argv[3], BEFORE_MODE) == 0 ? BEFORE : AFTER;
	context.step = context.mode == BEFORE
		? SUBPROCESS_SPAWN_ENV_SETUPPER_BEFORE_SHELL
		: SUBPROCESS_SPAWN_ENV_SETUPPER_AFTER_SHELL;
	context.dirs.open(context.workDir);

	setenv("IN_CORVANE", "1", 1);
	setenv("CORVANE_SPAWN_WORK_DIR", context.workDir.c_str(), 1);
	if (context.mode == BEFORE) {
		recordJourneyStepEnd(context, SUBPROCESS_BEFORE_FIRST_EXEC, STEP_PERFORMED);
	}
	recordJourneyStepBegin(context, context.step, STEP_IN_PROGRESS);

	try {
		run(context);
	} catch (const std::exception &e) {
		handleFailure(context, e);
		return 1;
	}
	fail(context, INTERNAL_ERROR, "*** BUG IN SpawnEnvSetupper ***: end of main() reached");
}
