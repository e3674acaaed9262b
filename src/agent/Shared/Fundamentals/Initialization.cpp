/*
 * Brings an agent process from bare arguments to a running state and takes it down again.
 * initializeAgent() creates the global `context`, and the private steps fill or read that object,
 * so their order matters: the seed comes before the abort handler that is given it, the
 * configuration before the resource locator and logging kit that draw on it, and the argument copy
 * before the title that overwrites the originals. The abort handler works on a configuration
 * inside the context, which later steps extend and then announce with abortHandlerConfigChanged().
 * A rejected configuration ends the process with status 1 instead of returning an error.
 */
#include "Shared/Fundamentals/Initialization.h"

#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

#include <ConfigKit/ConfigKit.h>
#include <Exceptions.h>
#include <IOTools/MessageIO.h>
#include <LoggingKit/Context.h>
#include <LoggingKit/Logging.h>
#include <ResourceLocator.h>
#include <StrIntTools/StrIntUtils.h>
#include <SystemTools/SystemTime.h>
#include <qel/syscalls.h>
#include <qel/thread.h>
#include <qel/tracable_exception.h>

namespace Agent {
namespace Fundamentals {

using namespace std;

namespace {

// A configuration larger than this on the feedback channel is refused.
const unsigned int MAX_FEEDBACK_CONFIG_SIZE = 16 * 1024 * 1024;
// The first descriptor after stdin, stdout and stderr; the parent process must have opened it
// before starting this one.
const int FEEDBACK_FD = 3;

// Pairs the symbolic name of an error with the value this platform gives it, since the numbers
// differ between systems.
struct ErrnoName {
	const char *name;
	int value;
};

// Searched from the top by lookupErrno(). Names that share a value, such as EAGAIN and EWOULDBLOCK
// on Linux, each need their own row, because the search compares the names and not the numbers.
const ErrnoName ERRNO_NAMES[] = {
	{ "EPERM", EPERM }, { "ENOENT", ENOENT }, { "ESRCH", ESRCH }, { "EINTR", EINTR },
	{ "EBADF", EBADF }, { "ENOMEM", ENOMEM }, { "EACCES", EACCES }, { "EBUSY", EBUSY },
	{ "EEXIST", EEXIST }, { "ENOTDIR", ENOTDIR }, { "EISDIR", EISDIR }, { "EINVAL", EINVAL },
	{ "ENFILE", ENFILE }, { "EMFILE", EMFILE }, { "ENOTTY", ENOTTY }, { "ETXTBSY", ETXTBSY },
	{ "ENOSPC", ENOSPC }, { "ESPIPE", ESPIPE }, { "EMLINK", EMLINK }, { "EPIPE", EPIPE },
	{ "EAGAIN", EAGAIN }, { "EWOULDBLOCK", EWOULDBLOCK }, { "EINPROGRESS", EINPROGRESS },
	{ "EADDRINUSE", EADDRINUSE }, { "EADDRNOTAVAIL", EADDRNOTAVAIL },
	{ "ENETUNREACH", ENETUNREACH }, { "ECONNABORTED", ECONNABORTED },
	{ "ECONNRESET", ECONNRESET }, { "EISCONN", EISCONN }, { "ENOTCONN", ENOTCONN },
	{ "ETIMEDOUT", ETIMEDOUT }, { "ECONNREFUSED", ECONNREFUSED }, { "EHOSTDOWN", EHOSTDOWN },
	{ "EHOSTUNREACH", EHOSTUNREACH }, { "EIO", EIO }, { "ENXIO", ENXIO }, { "E2BIG", E2BIG },
	{ "ENOEXEC", ENOEXEC }, { "ECHILD", ECHILD }, { "EDEADLK", EDEADLK }, { "EFAULT", EFAULT },
	{ "ENOTBLK", ENOTBLK }, { "EXDEV", EXDEV }, { "ENODEV", ENODEV }, { "EFBIG", EFBIG },
	{ "EROFS", EROFS }, { "EDOM", EDOM }, { "ERANGE", ERANGE }, { "EALREADY", EALREADY },
	{ "ENOTSOCK", ENOTSOCK }, { "EDESTADDRREQ", EDESTADDRREQ }, { "EMSGSIZE", EMSGSIZE },
	{ "EPROTOTYPE", EPROTOTYPE }, { "ENOPROTOOPT", ENOPROTOOPT },
	{ "EPROTONOSUPPORT", EPROTONOSUPPORT }, { "ESOCKTNOSUPPORT", ESOCKTNOSUPPORT },
	{ "ENOTSUP", ENOTSUP }, { "EOPNOTSUPP", EOPNOTSUPP }, { "EPFNOSUPPORT", EPFNOSUPPORT },
	{ "EAFNOSUPPORT", EAFNOSUPPORT }, { "ENETDOWN", ENETDOWN }, { "ENETRESET", ENETRESET },
	{ "ENOBUFS", ENOBUFS }, { "ESHUTDOWN", ESHUTDOWN }, { "ETOOMANYREFS", ETOOMANYREFS },
	{ "ELOOP", ELOOP }, { "ENAMETOOLONG", ENAMETOOLONG }, { "ENOTEMPTY", ENOTEMPTY },
	{ "EUSERS", EUSERS }, { "EDQUOT", EDQUOT }, { "ESTALE", ESTALE }, { "EREMOTE", EREMOTE },
	{ "ENOLCK", ENOLCK }, { "ENOSYS", ENOSYS }, { "EOVERFLOW", EOVERFLOW },
	{ "ECANCELED", ECANCELED }, { "EIDRM", EIDRM }, { "ENOMSG", ENOMSG }, { "EILSEQ", EILSEQ },
	{ "EBADMSG", EBADMSG }, { "EMULTIHOP", EMULTIHOP }, { "ENODATA", ENODATA },
	{ "ENOLINK", ENOLINK }, { "ENOSR", ENOSR }, { "ENOSTR", ENOSTR }, { "EPROTO", EPROTO },
	{ "ETIME", ETIME }, { "EOPNOTSUPP", EOPNOTSUPP }, { "ENOTRECOVERABLE", ENOTRECOVERABLE },
	{ "EOWNERDEAD", EOWNERDEAD },
};

// Keeps the seed in the context so that it can be logged and handed to the abort handler; starting
// again with that number in CORVANE_RANDOM_SEED repeats the sequence. The text is cut to an
// unsigned int: with 32 bits, "4294967297" gives seed 1.
void
seedRandomGenerators(Context &ctx) {
	const char *seedText = getEnvString("CORVANE_RANDOM_SEED");
	if (seedText != nullptr) {
		ctx.randomSeed = (unsigned int) atoll(seedText);
	} else {
		ctx.randomSeed = (unsigned int) time(nullptr);
	}
	// Both are seeded so that code drawing from either rand() or random() repeats for a given
	// seed.
	srand(ctx.randomSeed);
	srandom(ctx.randomSeed);
}

// Needs the seed in place, because the value is copied here and not looked up later. The installed
// handler keeps the address of the configuration inside the context, so the context must outlive
// the handler; shutdownAgent() keeps to that order.
void
maybeInitializeAbortHandler(Context &ctx) {
	if (!getEnvBool("CORVANE_ABORT_HANDLER", true)) {
		return;
	}
	AbortHandlerConfig &config = ctx.abortHandlerConfig;
	// At this point these are still the caller's own arguments; storeArgvCopy() replaces the
	// pointer before the title overwrites them.
	config.origArgv = ctx.origArgv;
	config.randomSeed = ctx.randomSeed;
	config.deadscanEnabled = getEnvBool("CORVANE_DUMP_WITH_DEADSCAN", true);
	config.dumpDeadscanToStderr = getEnvBool("CORVANE_DUMP_DEADSCAN_TO_STDERR", false);
	config.beepOnAbort = getEnvBool("CORVANE_BEEP_ON_ABORT", false);
	config.stopOnAbort = getEnvBool("CORVANE_STOP_ON_ABORT", false);
	config.forceTerminateOnAbort = getEnvBool("CORVANE_FORCE_TERMINATE_ON_ABORT", false);
	installAbortHandler(&config);
}

// Parses one "NAME:chance" item; reports and returns false when invalid.
bool
parseErrorChance(const char *processName, const string &item, qel::ErrorChance &result) {
	vector<string> parts;
	split(item, ':', parts);
	if (parts.size() != 2) {
		fprintf(stderr, "%s: invalid syntax in CORVANE_SIMULATE_SYSCALL_FAILURES: '%s'\n",
			processName, item.c_str());
		return false;
	}
	// With "ENOSPC:0.25" the parts are "ENOSPC" and "0.25", so `result` becomes the value of
	// ENOSPC with probability 0.25. Names are matched exactly, so "enospc" is refused.
	int errorCode = lookupErrno(parts[0].c_str());
	if (errorCode == -1) {
		fprintf(stderr, "%s: invalid error code in CORVANE_SIMULATE_SYSCALL_FAILURES: '%s'\n",
			processName, item.c_str());
		return false;
	}
	double chance = atof(parts[1].c_str());
	if (chance < 0 || chance > 1) {
		fprintf(stderr, "%s: invalid chance CORVANE_SIMULATE_SYSCALL_FAILURES: '%s' - "
			"chance must be between 0 and 1\n", processName, item.c_str());
		return false;
	}
	// `result` is written only after all checks have passed, so a refused item leaves it
	// untouched.
	result.probability = chance;
	result.error_code = errorCode;
	return true;
}

// Reads entries of the form "process=NAME:chance,NAME:chance" separated by ";". For the process
// "core", the text "core=EIO:0.1,EMFILE:0.2;watchdog=EIO:1" selects the first entry and yields two
// chances. An invalid item is reported and skipped, and the others still count.
void
initializeSyscallFailureSimulation(const char *processName) {
	vector<string> entries;
	split(getEnvString("CORVANE_SIMULATE_SYSCALL_FAILURES", ""), ';', entries);

	// The "=" belongs to the prefix, so that "core" does not match an entry for "core2". When a
	// process has several entries, the first one wins.
	string prefix = string(processName) + "=";
	// Points into `entries`, which must stay unchanged until the items have been split off.
	const string *entry = nullptr;
	for (const string &candidate : entries) {
		if (startsWith(candidate, prefix)) {
			entry = &candidate;
			break;
		}
	}
	if (entry == nullptr) {
		return;
	}

	vector<string> items;
	split(entry->substr(prefix.size()), ',', items);
	vector<qel::ErrorChance> chances;
	for (const string &item : items) {
		qel::ErrorChance chance;
		if (parseErrorChance(processName, item, chance)) {
			chances.push_back(chance);
		}
	}

	try {
		// An empty vector has no first element to take the address of, hence the null pointer with
		// a count of 0.
		qel::setup_random_failure_simulation(chances.empty() ? nullptr : &chances[0],
			chances.size());
	} catch (const std::exception &e) {
		fprintf(stderr, "%s: %s\n", processName, e.what());
		exit(1);
	}
}

void
maybeInitializeSyscallFailureSimulation(const char *processName) {
	if (getEnvString("CORVANE_SIMULATE_SYSCALL_FAILURES") != nullptr) {
		initializeSyscallFailureSimulation(processName);
	}
}

string
styledJson(const Json::Value &doc) {
	return doc.toStyledString();
}

// Prints all errors before it exits, so that they can be corrected in one go. The document is
// echoed with its secrets masked, because stderr may end up in a log.
[[noreturn]] void
reportRejectedConfig(const ConfigKit::Store &config, const Json::Value &doc,
	const vector<ConfigKit::Error> &errors)
{
	fprintf(stderr, "ERROR: invalid configuration:\n");
	for (const ConfigKit::Error &error : errors) {
		fprintf(stderr, "- %s\n", error.getMessage().c_str());
	}
	fprintf(stderr, "Raw configuration: %s\n",
		styledJson(filterSecretsInRawConfig(config.getSchema(), doc)).c_str());
	exit(1);
}

// The single way in for a configuration given as JSON, whether it came from the descriptor or from
// an argument. It returns only when the text has been parsed and the store has accepted it;
// otherwise the process exits with status 1.
void
parseAndCommitConfig(ConfigKit::Store &config, const StaticString &text) {
	Json::CharReaderBuilder builder;
	// Comments are accepted in the text but not kept in `doc`, where they would otherwise come
	// back when it is printed.
	builder["allowComments"] = true;
	builder["collectComments"] = false;
	unique_ptr<Json::CharReader> reader(builder.newCharReader());
	Json::Value doc;
	string parseErrors;
	if (!reader->parse(text.data(), text.data() + text.size(), &doc, &parseErrors)) {
		fprintf(stderr, "ERROR: JSON configuration parse error: %s\n", parseErrors.c_str());
		exit(1);
	}

	if (getEnvBool("CORVANE_DEBUG_INITIAL_CONFIG", false)) {
		P_NOTICE("Initial raw configuration: "
			<< styledJson(filterSecretsInRawConfig(config.getSchema(), doc)));
	}

	vector<ConfigKit::Error> errors;
	if (!config.update(doc, errors)) {
		reportRejectedConfig(config, doc, errors);
	}
}

// Failures to read are not handled here; an exception travels up to initializeAgent(), which logs
// it and exits.
void
readConfigFromFd(int fd, ConfigKit::Store &config) {
	string text = readScalarMessage(fd, MAX_FEEDBACK_CONFIG_SIZE);
	parseAndCommitConfig(config, text);
}

void
readConfigFromJsonPassedToArgs(int argc, char **argv[], int argStartIndex,
	ConfigKit::Store &config)
{
	// Without an argument nothing is committed, and the store stays as the caller created it.
	if (argStartIndex < argc) {
		parseAndCommitConfig(config, (*argv)[argStartIndex]);
	}
}

// Picks exactly one source. The feedback descriptor comes first, and is the one case in which
// further arguments are refused; after it an option parser takes precedence over the plain JSON
// argument.
void
readConfig(Context &ctx, int argc, char **argv[], int argStartIndex,
	ConfigKit::Store &config, OptionParserFunc optionParser)
{
	if (getEnvBool("CORVANE_USE_FEEDBACK_FD", false)) {
		if (extraArgumentsPassed(argc, *argv, argStartIndex)) {
			fprintf(stderr, "No arguments may be passed when using the feedback FD.\n");
			exit(1);
		}
		// Set before the read, so feedbackFdAvailable() is already true while the configuration is
		// being read.
		ctx.feedbackFdAvailable = true;
		readConfigFromFd(FEEDBACK_FD, config);
	} else if (optionParser != nullptr) {
		optionParser(argc, (const char **) *argv, config);
	} else {
		readConfigFromJsonPassedToArgs(argc, argv, argStartIndex, config);
	}
}

// Without a "corvane_root" the locator in the context is not set and the abort handler gets no
// Ruby command from here.
void
createResourceLocator(Context &ctx, const ConfigKit::Store &config) {
	Json::Value root = config["corvane_root"];
	if (root.isNull()) {
		return;
	}
	ctx.resourceLocator = new ResourceLocator(root.asString());
	if (abortHandlerInstalled()) {
		string ruby = config["default_ruby"].asString();
		if (ruby.empty()) {
			ruby = "ruby";
		}
		// The handler's configuration holds a plain C string, so it gets a heap copy of its own,
		// which shutdownAgent() releases with free(). An unset or empty "default_ruby" gives
		// "ruby", leaving the choice to the search path.
		ctx.abortHandlerConfig.ruby = strdup(ruby.c_str());
		ctx.abortHandlerConfig.resourceLocator = ctx.resourceLocator;
		// Announced after both fields are set, so the handler does not take up one without the
		// other.
		abortHandlerConfigChanged();
	}
}

// Configures the logging kit from the effective values, then logs the descriptors that were
// already in use before it was ready.
void
initializeLoggingKit(const char *processName, ConfigKit::Store &config,
	const ConfigKit::Translator &translator, const LoggingKitPreInitFunc &preInitFunc)
{
	// A separate copy: what the hook changes reaches the logging kit but not `config` itself.
	Json::Value json = config.inspectEffectiveValues();
	if (preInitFunc != nullptr) {
		preInitFunc(json);
	}
	LoggingKit::initialize(json, translator);

	Json::Value loggingConfig = LoggingKit::context->inspectConfig();
	const Json::Value &fdLogTarget = loggingConfig["file_descriptor_log_target"];
	// With a separate descriptor log configured, the start line is written straight to that log,
	// to mark where this process begins in it; otherwise it is an ordinary debug message.
	if (!fdLogTarget["effective_value"].isNull()) {
		LoggingKit::ConfigRealization *realization = nullptr;
		bool logFds = LoggingKit::_shouldLogFileDescriptors(LoggingKit::context, &realization);
		if (realization != nullptr) {
			FastStringStream<> line;
			LoggingKit::_prepareLogEntry(line, LoggingKit::CRIT, __FILE__, __LINE__);
			line << "Starting agent: " << processName << "\n";
			LoggingKit::_writeFileDescriptorLogEntry(realization, line.data(), line.size());
		}
		if (logFds) {
			int fd = realization->fileDescriptorLogTargetFd;
			P_LOG_FILE_DESCRIPTOR_OPEN(fd);
			P_LOG_FILE_DESCRIPTOR_PURPOSE(fd, "file descriptor log file "
				<< fdLogTarget["effective_value"]["path"].asString());
		}
	} else {
		P_DEBUG("Starting agent: " << processName);
	}

	// The configuration was read from this descriptor before logging was configured, so its
	// opening is recorded afterwards.
	if (getEnvBool("CORVANE_USE_FEEDBACK_FD", false)) {
		P_LOG_FILE_DESCRIPTOR_OPEN(FEEDBACK_FD);
		P_LOG_FILE_DESCRIPTOR_PURPOSE(FEEDBACK_FD, "feedback FD");
	}
	if (abortHandlerInstalled()) {
		abortHandlerLogFds();
	}
}

// Duplicates the strings as well as the pointer array, because changeProcessTitle() is about to
// overwrite the originals. The extra slot holds the null pointer that ends an argv.
// shutdownAgent() frees each string and then the array.
void
storeArgvCopy(Context &ctx, int argc, char *argv[]) {
	char **copy = (char **) malloc(sizeof(char *) * (argc + 1));
	for (int i = 0; i < argc; i++) {
		copy[i] = strdup(argv[i]);
	}
	copy[argc] = nullptr;
	ctx.origArgc = argc;
	ctx.origArgv = copy;
	// The handler still points at the original arguments and would otherwise show the overwritten
	// ones.
	if (abortHandlerInstalled()) {
		ctx.abortHandlerConfig.origArgv = copy;
		abortHandlerConfigChanged();
	}
}

// Gives the effective values with secrets masked; a manifest, when present, is replaced by a short
// marker to keep the output readable.
string
dumpConfigForDebugging(const ConfigKit::Store &config) {
	Json::Value doc = filterSecretsInRawConfig(config.getSchema(),
		config.inspectEffectiveValues());
	if (!doc["config_manifest"].isNull()) {
		doc["config_manifest"] = "[OMITTED]";
	}
	return styledJson(doc);
}

// Looks up every object key in the schema by its bare name, at each level. If "password" is
// secret, {"a":[{"password":"x"}]} becomes {"a":[{"password":"[FILTERED]"}]}. A secret holding an
// object or array is replaced as a whole, without descending into it.
void
filterSecretsInPlace(const ConfigKit::Schema &schema, Json::Value &doc) {
	if (doc.isObject()) {
		for (const string &name : doc.getMemberNames()) {
			Json::Value &member = doc[name];
			const ConfigKit::Schema::Entry *entry = schema.getEntry(name);
			// A null secret stays null, so the output still shows that it was not set.
			if (entry != nullptr && (entry->flags & ConfigKit::SECRET_FLAG)
				&& !member.isNull())
			{
				member = "[FILTERED]";
			} else {
				filterSecretsInPlace(schema, member);
			}
		}
	} else if (doc.isArray()) {
		for (Json::Value &element : doc) {
			filterSecretsInPlace(schema, element);
		}
	}
}

} // namespace

// Works on a copy, so the caller's document keeps its real values and can still be committed.
Json::Value
filterSecretsInRawConfig(const ConfigKit::Schema &schema, const Json::Value &doc) {
	Json::Value result = doc;
	filterSecretsInPlace(schema, result);
	return result;
}

// The result points into the environment or is `defaultValue` itself; the caller must not free it,
// and a later setenv() of the same name may invalidate it.
const char *
getEnvString(const char *name, const char *defaultValue) {
	const char *value = getenv(name);
	if (value != nullptr && *value != '\0') {
		return value;
	}
	return defaultValue;
}

// The comparison is case-sensitive, and a set value outside the list gives false even when the
// default is true: "TRUE" switches off an option that is on by default.
bool
getEnvBool(const char *name, bool defaultValue) {
	const char *value = getEnvString(name);
	if (value == nullptr) {
		return defaultValue;
	}
	return strcmp(value, "yes") == 0
		|| strcmp(value, "y") == 0
		|| strcmp(value, "1") == 0
		|| strcmp(value, "on") == 0
		|| strcmp(value, "true") == 0;
}

// With the signal ignored, writing to a pipe or socket whose reader has gone fails with EPIPE
// instead of killing the process. Programs started through exec inherit the setting.
void
ignoreSigpipe() {
	struct sigaction action;
	action.sa_handler = SIG_IGN;
	action.sa_flags = 0;
	sigemptyset(&action.sa_mask);
	sigaction(SIGPIPE, &action, nullptr);
}

// Returns -1 for an unknown name, which cannot clash with a real entry because errno values are
// positive.
int
lookupErrno(const char *name) {
	for (const ErrnoName &entry : ERRNO_NAMES) {
		if (strcmp(entry.name, name) == 0) {
			return entry.value;
		}
	}
	return -1;
}

// Only the space character counts as blank, so a tab does not; an empty text is blank.
bool
isBlank(const StaticString &text) {
	for (size_t i = 0; i < text.size(); i++) {
		if (text[i] != ' ') {
			return false;
		}
	}
	return true;
}

// One blank argument is tolerated, so { "agent", " " } with start index 1 gives false. Two
// arguments count as extra even when both are blank.
bool
extraArgumentsPassed(int argc, char *argv[], int argStartIndex) {
	assert(argc >= argStartIndex);
	int count = argc - argStartIndex;
	return count >= 2 || (count == 1 && !isBlank(argv[argStartIndex]));
}

// Replaces the text in place, which keeps the pointers in `argv` but destroys the strings behind
// them, so anyone needing the arguments must copy them first.
void
changeProcessTitle(int argc, char *argv[], const char *title) {
	if (argc < 1 || argv[0] == nullptr) {
		return;
	}
	// Only the arguments that follow each other directly in memory (as the
	// kernel lays them out) form the area we may overwrite.
	size_t areaSize = strlen(argv[0]);
	int contiguous = 1;
	// For "agent" followed directly by "-c", the area grows from 5 to 5 + 2 + 1 = 8 bytes: the
	// texts and the NUL between them. The last NUL is not counted.
	while (contiguous < argc && argv[contiguous] == argv[0] + areaSize + 1) {
		areaSize += strlen(argv[contiguous]) + 1;
		contiguous++;
	}
	for (int i = 1; i < contiguous; i++) {
		memset(argv[i], 0, strlen(argv[i]));
	}
	// A longer title is cut to the area; with 8 bytes "watchdog" just fits. The uncounted NUL
	// behind the area still ends the text, and a shorter title is followed by zeros.
	size_t titleSize = std::min(strlen(title), areaSize);
	memset(argv[0], 0, areaSize);
	memcpy(argv[0], title, titleSize);
}

// "l-5" writes "-5" to the legacy file, while "200" goes unchanged to the newer one. `isLegacy` is
// not touched for an empty score, so the caller must initialise it.
int
tryRestoreOomScore(const StaticString &score, bool &isLegacy) {
	if (score.empty()) {
		return 0;
	}
	string value;
	const char *path;
	if (score[0] == 'l') {
		isLegacy = true;
		value = string(score.data() + 1, score.size() - 1);
		path = "/proc/self/oom_adj";
	} else {
		isLegacy = false;
		value = string(score.data(), score.size());
		path = "/proc/self/oom_score_adj";
	}

	int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
	if (fd == -1) {
		return errno;
	}
	int result = 0;
	ssize_t ret;
	// A signal may interrupt the write before anything is written; that is no failure, so it is
	// repeated.
	do {
		ret = write(fd, value.data(), value.size());
	} while (ret == -1 && errno == EINTR);
	if (ret == -1) {
		// Saved before close(), which may itself change errno.
		result = errno;
	}
	close(fd);
	return result;
}

void
restoreOomScore(const StaticString &score) {
	bool isLegacy = false;
	int e = tryRestoreOomScore(score, isLegacy);
	if (e != 0) {
		char buf[256];
		P_WARN("Unable to set OOM score to " << score << " (legacy: " << (int) isLegacy
			<< ") due to error: " << strerror_r(e, buf, sizeof(buf))
			<< " (process will remain at inherited OOM score)");
	}
}

// Requires the context, so it may be called from the start of initializeAgent() until
// shutdownAgent() deletes it.
bool
feedbackFdAvailable() {
	return context->feedbackFdAvailable;
}

void
initializeAgent(int argc, char **argv[], const char *processName,
	ConfigKit::Store &config, const ConfigKit::Translator &loggingKitTranslator,
	OptionParserFunc optionParser, const LoggingKitPreInitFunc &loggingKitPreInitFunc,
	int argStartIndex)
{
	// Comes first, because the steps below store their results in it.
	context = new Context(argc, *argv);
	Context &ctx = *context;

	seedRandomGenerators(ctx);
	ignoreSigpipe();
	maybeInitializeAbortHandler(ctx);
	qel::initialize();
	qel::setup_syscall_interruption_support();
	maybeInitializeSyscallFailureSimulation(processName);
	SystemTime::initialize();
	// Unbuffered output is not lost when the process dies abruptly.
	setvbuf(stdout, nullptr, _IONBF, 0);
	setvbuf(stderr, nullptr, _IONBF, 0);

	TRACE_POINT();
	try {
		readConfig(ctx, argc, argv, argStartIndex, config, optionParser);
		createResourceLocator(ctx, config);
		// Comes after the locator, so the abort handler is already complete when its descriptors
		// are logged.
		initializeLoggingKit(processName, config, loggingKitTranslator, loggingKitPreInitFunc);
	} catch (const qel::tracable_exception &e) {
		P_ERROR("*** ERROR: " << e.what() << "\n" << e.backtrace());
		exit(1);
	} catch (const std::exception &e) {
		// The ini reader, the JSON library and the allocator throw outside
		// the program's own family; they end start-up the same way.
		P_ERROR("*** ERROR: " << e.what());
		exit(1);
	}

	// The order is fixed: the copy must exist before the title overwrites the originals, and the
	// caller's `*argv` is then pointed at the copy.
	storeArgvCopy(ctx, argc, *argv);
	changeProcessTitle(argc, *argv, processName);
	*argv = ctx.origArgv;

	P_DEBUG(processName << " config: " << dumpConfigForDebugging(config));
	P_DEBUG(processName << " random seed: " << ctx.randomSeed);
}

// Takes the abort handler down before freeing what its configuration points to: the Ruby command,
// the argument copy, the resource locator and the context that holds the configuration. The
// caller's `*argv` dangles afterwards, since it refers to the freed copy. Requires a context, so
// it must not run twice.
void
shutdownAgent(ConfigKit::Schema *schema, ConfigKit::Store *config) {
	LoggingKit::shutdown();
	qel::shutdown();
	if (abortHandlerInstalled()) {
		shutdownAbortHandler();
		free(context->abortHandlerConfig.ruby);
		context->abortHandlerConfig.ruby = nullptr;
	}
	for (int i = 0; i < context->origArgc; i++) {
		free(context->origArgv[i]);
	}
	free(context->origArgv);
	delete context->resourceLocator;
	delete context;
	context = nullptr;
	delete config;
	delete schema;
}

} // namespace Fundamentals
} // namespace Agent
