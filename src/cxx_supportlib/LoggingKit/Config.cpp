/*
 * Turns the logging keys into checked settings and then into open descriptors. The schema
 * validates levels and targets, and normalizeConfig rewrites levels as names and paths as absolute
 * ones. A ConfigRealization built from the resulting store opens or duplicates the target
 * descriptors, and its destructor closes them. A commit calls apply() on the new realisation while
 * the old one is still published, then finalize(); from then on the new one also owns the
 * descriptor numbers given through "fd". A realisation dropped before finalize() closes what it
 * opened itself and leaves those numbers to whoever gave them.
 */
#include <LoggingKit/Config.h>
#include <LoggingKit/Context.h>
#include <ConfigKit/ValueChecks.h>
#include <FileTools/PathManip.h>
#include <Exceptions.h>
#include <qel/syscalls.h>

#include <boost/bind/bind.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace LoggingKit {

using namespace ConfigKit;

namespace {

// The log holds every application's output: a file made here is for its
// owner alone. A file that already exists keeps its mode and owner, so an
// operator's choice holds.
const mode_t LOG_FILE_CREATION_MODE = 0600;

// Completes the text that validateLogLevel starts with "'{{" and the key, so for "level" the
// message begins "'{{level}}' must be one of". The leading "}}'" has to stay matched to that
// opening.
const char LEVEL_CHOICES_SUFFIX[] = "}}' must be one of 'crit', 'error', 'warn', "
	"'notice', 'info', 'debug', 'debug2' or 'debug3'";

// Negative numbers pass here, because validateTarget reports them with a message of their own.
// 3000000000 is refused, so the later asInt() in realizeTarget cannot go out of range.
bool
isDescriptorNumber(const Json::Value &value) {
	// Descriptor numbers out of int range are not integers to us either.
	switch (value.type()) {
	case Json::intValue:
		return value.asLargestInt() <= INT_MAX;
	case Json::uintValue:
		return value.asLargestUInt() <= (Json::LargestUInt) INT_MAX;
	default:
		return false;
	}
}

// Null tells normalizeConfig that there is nothing to rewrite, as for a null target or {"stderr":
// true}. Paths are made absolute here, so a later change of working directory does not alter which
// file the target names.
Json::Value
normalizeTarget(const Json::Value &target) {
	if (target.isString()) {
		Json::Value result(Json::objectValue);
		result["path"] = absolutizePath(target.asString());
		return result;
	} else if (target.isObject() && !target["path"].isNull()) {
		// Working on a copy keeps the other members, so an "fd" given beside the path survives.
		Json::Value result = target;
		result["path"] = absolutizePath(target["path"].asString());
		return result;
	} else {
		return Json::Value(Json::nullValue);
	}
}

// What realizeTarget hands to the constructor. fd is the descriptor to write to, and givenFd is
// the number from the configuration, or -1 when the target had no "fd"; closePolicy speaks of fd
// alone.
struct RealizedTarget {
	TargetType type;
	int fd;
	FdClosePolicy closePolicy;
	int givenFd;
};

// A null target means standard error for the main target and no target for
// the file-descriptor log.
RealizedTarget
realizeTarget(const Json::Value &target, TargetType nullTargetType) {
	RealizedTarget result;
	result.givenFd = -1;
	if (target.isNull()) {
		result.type = nullTargetType;
		result.fd = (nullTargetType == STDERR_TARGET) ? STDERR_FILENO : -1;
		result.closePolicy = NEVER_CLOSE;
	} else if (target.isMember("stderr")) {
		result.type = STDERR_TARGET;
		result.fd = STDERR_FILENO;
		result.closePolicy = NEVER_CLOSE;
	} else if (target["fd"].isNull()) {
		std::string path = target["path"].asString();
		result.type = FILE_TARGET;
		// Close-on-exec: a program the agent runs must not inherit (and
		// write into) the log.
		result.fd = qel::syscalls::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
			LOG_FILE_CREATION_MODE);
		if (result.fd == -1) {
			// errno is saved first, because building the message may overwrite it.
			int e = errno;
			throw FileSystemException("Cannot open " + path + " for writing", e, path);
		}
		result.closePolicy = ALWAYS_CLOSE;
	} else {
		// Our own duplicate, so that no other realisation can close what
		// this one writes to.
		result.type = FILE_TARGET;
		result.givenFd = target["fd"].asInt();
		result.fd = fcntl(result.givenFd, F_DUPFD_CLOEXEC, 0);
		if (result.fd == -1) {
			int e = errno;
			std::string path = target["path"].asString();
			throw FileSystemException("Cannot open " + path + " for writing", e, path);
		}
		result.closePolicy = ALWAYS_CLOSE;
	}
	return result;
}

// realizeTarget marks descriptor 2 and the -1 of an absent target as NEVER_CLOSE, so neither
// reaches close().
void
closeRealizedFd(int fd, FdClosePolicy policy, bool finalized) {
	if (policy == ALWAYS_CLOSE || (policy == CLOSE_WHEN_FINALIZED && finalized)) {
		qel::syscalls::close(fd);
	}
}

} // namespace


Schema::Schema() {
	using namespace boost::placeholders;

	// The default goes in by name, the same form that normalizeConfig produces.
	add("level", STRING_TYPE, OPTIONAL, levelToString(DEFAULT_LEVEL).toString());
	add("target", ANY_TYPE, OPTIONAL, createStderrTarget())
		.setInspectFilter(filterTargetFd);
	// Without a default this target stays null, which realizeTarget turns into NO_TARGET.
	add("file_descriptor_log_target", ANY_TYPE, OPTIONAL)
		.setInspectFilter(filterTargetFd);
	add("redirect_stderr", BOOLEAN_TYPE, OPTIONAL, true);
	add("app_output_log_level", STRING_TYPE, OPTIONAL,
		levelToString(DEFAULT_LEVEL).toString());
	add("buffer_logs", BOOLEAN_TYPE, OPTIONAL, false);
	add("disable_log_prefix", BOOLEAN_TYPE, OPTIONAL, false);

	addValidator(boost::bind(validateLogLevel, std::string("level"), _1, _2));
	addValidator(boost::bind(validateLogLevel, std::string("app_output_log_level"), _1, _2));
	addValidator(boost::bind(validateTarget, std::string("target"), _1, _2));
	addValidator(boost::bind(validateTarget, std::string("file_descriptor_log_target"), _1, _2));
	addNormalizer(normalizeConfig);

	finalize();
}

Json::Value
createStderrTarget() {
	Json::Value result(Json::objectValue);
	result["stderr"] = true;
	return result;
}

// Works on a copy, so the stored target keeps its "fd" and can still be realised; null and strings
// pass through unchanged.
Json::Value
filterTargetFd(const Json::Value &value) {
	Json::Value result = value;
	if (result.isObject()) {
		result.removeMember("fd");
	}
	return result;
}

// A value that is not string-like leaves the text empty, which matches no level, so it gets the
// same error as a misspelt name. Digits such as "3" are accepted too, as parseLevel knows them.
void
validateLogLevel(const std::string &key, const Store &store, std::vector<Error> &errors) {
	Json::Value value = store[key];
	std::string text;
	if (isStringLike(value)) {
		text = value.asString();
	}
	if (parseLevel(text) == UNKNOWN_LEVEL) {
		errors.push_back(Error("'{{" + key + LEVEL_CHOICES_SUFFIX));
	}
}

// Reports problems by appending to the error list. Null and strings need no further checks here;
// an object needs "path" or "stderr". {"fd": 5} alone is refused, and realizeTarget relies on the
// path to name the target when the descriptor cannot be duplicated.
void
validateTarget(const std::string &key, const Store &store, std::vector<Error> &errors) {
	Json::Value value = store[key];
	std::string k = "'{{" + key + "}}'";

	if (value.isNull() || value.isString()) {
		return;
	} else if (!value.isObject()) {
		errors.push_back(Error(k + " must be either a string or an object"));
		return;
	}

	// The value false is refused too, because the mere presence of the key selects stderr in
	// realizeTarget.
	if (value.isMember("stderr") && !(value["stderr"].isBool() && value["stderr"].asBool())) {
		errors.push_back(Error("When " + k + " is an object containing the 'stderr' key, "
			"it must have the 'true' value"));
		return;
	}

	if (value.isMember("path")) {
		if (!value["path"].isString()) {
			errors.push_back(Error("When " + k + " is an object containing the 'path' key, "
				"it must be a string"));
		}
		if (value.isMember("fd")) {
			const Json::Value &fd = value["fd"];
			// -1 counts as a descriptor number in this test and fails the next one, whereas the
			// string "3" or the number 3000000000 fails here.
			if (!isDescriptorNumber(fd)) {
				errors.push_back(Error("When " + k + " is an object containing the 'fd' key, "
					"it must be an integer"));
			} else if (fd.asLargestInt() < 0) {
				errors.push_back(Error("When " + k + " is an object containing the 'fd' key, "
					"it must be 0 or greater"));
			}
			if (value.isMember("stderr")) {
				errors.push_back(Error(k + " may contain either the 'fd' or the 'stderr' key, "
					"but not both"));
			}
		}
	} else if (value.isMember("stderr")) {
		if (value.size() > 1) {
			errors.push_back(Error("When " + k + " is an object containing the 'stderr' key, "
				"it may not contain any other keys"));
		}
	} else {
		errors.push_back(Error("When " + k + " is an object, it must contain either "
			"the 'stderr' or 'path' key"));
	}
}

// Expects values that passed the validators. Level "1" becomes "error", and a target for which
// normalizeTarget answers null gets no entry in the result.
Json::Value
normalizeConfig(const Json::Value &effectiveValues) {
	Json::Value result(Json::objectValue);
	result["level"] = levelToString(parseLevel(
		effectiveValues["level"].asString())).toString();
	result["app_output_log_level"] = levelToString(parseLevel(
		effectiveValues["app_output_log_level"].asString())).toString();

	Json::Value target = normalizeTarget(effectiveValues["target"]);
	if (!target.isNull()) {
		result["target"] = target;
	}
	target = normalizeTarget(effectiveValues["file_descriptor_log_target"]);
	if (!target.isNull()) {
		result["file_descriptor_log_target"] = target;
	}
	return result;
}


// Acquires the targets but leaves descriptor 2 and the published settings alone, so a prepared
// change can still be discarded. finalized starts as false, which keeps the destructor away from
// the given numbers until the commit.
ConfigRealization::ConfigRealization(const Store &store)
	: level(parseLevel(store["level"].asString())),
	  appOutputLogLevel(parseLevel(store["app_output_log_level"].asString())),
	  saveLog(store["buffer_logs"].asBool()),
	  finalized(false),
	  disableLogPrefix(store["disable_log_prefix"].asBool())
{
	RealizedTarget main = realizeTarget(store["target"], STDERR_TARGET);
	RealizedTarget fdLog;
	try {
		fdLog = realizeTarget(store["file_descriptor_log_target"], NO_TARGET);
	} catch (...) {
		// The destructor does not run for an object whose constructor throws, so the main target
		// has to be closed by hand. A number given for it stays open, as nothing has been
		// committed.
		closeRealizedFd(main.fd, main.closePolicy, false);
		throw;
	}

	targetType = main.type;
	targetFd = main.fd;
	targetFdClosePolicy = main.closePolicy;
	givenTargetFd = main.givenFd;
	fileDescriptorLogTargetType = fdLog.type;
	fileDescriptorLogTargetFd = fdLog.fd;
	fileDescriptorLogTargetFdClosePolicy = fdLog.closePolicy;
	givenFileDescriptorLogTargetFd = fdLog.givenFd;
}

ConfigRealization::~ConfigRealization() {
	closeRealizedFd(targetFd, targetFdClosePolicy, finalized);
	closeRealizedFd(fileDescriptorLogTargetFd, fileDescriptorLogTargetFdClosePolicy, finalized);
	if (finalized) {
		if (givenTargetFd != -1) {
			qel::syscalls::close(givenTargetFd);
		}
		// Both targets may have been given the same number. With 7 for both, the close above
		// releases it, and a second close could hit an unrelated descriptor opened in between.
		if (givenFileDescriptorLogTargetFd != -1
			&& givenFileDescriptorLogTargetFd != givenTargetFd)
		{
			qel::syscalls::close(givenFileDescriptorLogTargetFd);
		}
	}
}

// Takes from the old realisation the given numbers that this one uses as well, in either role. If
// both name 5, the old field becomes -1 and destroying the old object leaves 5 open; a number that
// the old one alone uses stays there and is closed with it. Log statements write to the duplicates
// and do not read these fields, so they are not disturbed.
void
ConfigRealization::takeOverGivenFds(ConfigRealization *old) {
	if (old->givenTargetFd != -1 && (old->givenTargetFd == givenTargetFd
		|| old->givenTargetFd == givenFileDescriptorLogTargetFd))
	{
		old->givenTargetFd = -1;
	}
	if (old->givenFileDescriptorLogTargetFd != -1
		&& (old->givenFileDescriptorLogTargetFd == givenTargetFd
			|| old->givenFileDescriptorLogTargetFd == givenFileDescriptorLogTargetFd))
	{
		old->givenFileDescriptorLogTargetFd = -1;
	}
}

void
ConfigRealization::apply(const Store &store, ConfigRealization *oldRealization) {
	if (store["redirect_stderr"].asBool()) {
		// With a stderr target this is dup2(2, 2), which changes nothing. With a file, descriptor
		// 2 then refers to the log, and as dup2 does not carry close-on-exec over, programs
		// started later can inherit it. A failure is logged and the commit goes on.
		if (qel::syscalls::dup2(targetFd, STDERR_FILENO) == -1) {
			int e = errno;
			P_ERROR("Error redirecting logging target to stderr: " << strerror(e)
				<< " (errno=" << e << ")");
		}
	}
	if (oldRealization != nullptr) {
		takeOverGivenFds(oldRealization);
	}
}

// From here on the destructor also closes the given numbers that have not been handed on.
void
ConfigRealization::finalize() {
	finalized = true;
}

} // namespace LoggingKit
