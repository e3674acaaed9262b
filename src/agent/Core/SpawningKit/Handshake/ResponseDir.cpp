// HandshakePerform: the step files, the error files and the environment
// dump of the response directory, and the guess of the failed step.
#include <Core/SpawningKit/Handshake/Perform.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <boost/bind/bind.hpp>

#include <Core/SpawningKit/Handshake/HandshakeTexts.h>
#include <Exceptions.h>
#include <FileTools/FileManip.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/StrIntUtils.h>
#include <SystemTools/SystemTime.h>
#include <Utils/ScopeGuard.h>

namespace SpawningKit {

// Time files beyond this many seconds are refused: microseconds of larger
// values come near what 64 bits hold.
static const double MAX_TIME_FILE_SECONDS = 1e12;

// The size limit matters because these files are written on the application's side and could be of
// any length. Only the text of the result is passed on.
static std::string
readResponseFile(int dirFd, const char *name, size_t maxSize) {
	return safeReadFile(dirFd, name, maxSize).first;
}


/***** The step files *****/

void
HandshakePerform::loadJourneyStateFromResponseDir(HandshakeSession &session, pid_t pid,
	const BackgroundIOCapturerPtr &stdoutAndErrCapturer)
{
	P_DEBUG("[App " << pid << " journey] Loading state from " << session.responseDir);
	loadJourneyStateFromResponseDir(session, pid, stdoutAndErrCapturer,
		SUBPROCESS_BEFORE_FIRST_EXEC, SUBPROCESS_FINISH);
	// The last step of a range is exclusive, so the 1 is added to take in PRELOADER_FINISH itself.
	loadJourneyStateFromResponseDir(session, pid, stdoutAndErrCapturer,
		PRELOADER_PREPARATION, (JourneyStep) (PRELOADER_FINISH + 1));
}

void
HandshakePerform::loadJourneyStateFromResponseDir() {
	loadJourneyStateFromResponseDir(session, pid, stdoutAndErrCapturer);
}

void
HandshakePerform::loadJourneyStateFromResponseDir(HandshakeSession &session, pid_t pid,
	const BackgroundIOCapturerPtr &stdoutAndErrCapturer,
	JourneyStep firstStep, JourneyStep lastStep)
{
	// Counts through the numeric values of JourneyStep, so the ranges given by the callers depend
	// on the order of that enum. Steps that are not part of this journey are passed over.
	for (unsigned int i = firstStep; i < (unsigned int) lastStep; i++) {
		JourneyStep step = (JourneyStep) i;
		if (!session.journey.hasStep(step)) {
			continue;
		}
		HandshakeSession::StepDirFds::const_iterator it =
			session.responseStepDirFds.find(step);
		// Preparation opens a descriptor for each step that has a directory, so a gap here is a
		// programming error and not something the application can cause.
		if (it == session.responseStepDirFds.end()) {
			P_BUG("No fd opened for step " << journeyStepToStringLowerCase(step));
		}
		// A missing state file is normal: the step keeps the state it has, and its time files are
		// not looked at either.
		if (responseFileExists(it->second, "state")) {
			loadJourneyStateFromResponseDirForSpecificStep(session, pid,
				stdoutAndErrCapturer, step, session.responseDir + "/steps/"
				+ journeyStepToStringLowerCase(step), it->second);
		} else {
			P_DEBUG("[App " << pid << " journey] Step " << journeyStepToString(step)
				<< ": state file does not exist");
		}
	}
}

// Marks `step` errored; a step outside the journey (only a caller that
// names one can cause this) leaves the handshake step to carry the error,
// so that the spawn error always has an errored step.
static void
markStepErroredForError(Journey &journey, JourneyStep step) {
	if (journey.hasStep(step)) {
		journey.setStepErrored(step, true);
	} else {
		journey.setStepErrored(SPAWNING_KIT_HANDSHAKE_PERFORM, true);
	}
}

// Builds and throws the error for a state file that cannot be applied. With `refused` false,
// `text` is the content of the file; with `refused` true, it is the message of the exception that
// applying it raised, and the report labels it accordingly.
static void
throwInvalidStepState(HandshakeSession &session, pid_t pid,
	const BackgroundIOCapturerPtr &capturer, JourneyStep step,
	const std::string &stepDir, const std::string &text, bool refused)
{
	HandshakeWording wording = handshakeWordingFor(*session.config);
	const HandshakeTextPair &texts = INVALID_STEP_STATE_TEXTS[wording];

	// Comes before the exception is built, because the exception is given the journey.
	markStepErroredForError(session.journey, step);
	SpawnException e(INTERNAL_ERROR, session.journey, session.config);
	e.setSubprocessPid(pid);
	e.setStdoutAndErrData(capturer != nullptr ? capturer->getData()
		: std::string("(not available)"));
	HandshakePerform::loadBasicInfoFromEnvDumpDir(e, session);
	HandshakePerform::loadAnnotationsFromEnvDumpDir(e, session);
	e.setSummary(texts.summary + journeyStepToString(step) + ": " + text);

	std::string problem = (refused && wording == FOREIGN_WRAPPER_WORDING)
		? INVALID_STEP_STATE_REFUSED_FOREIGN_PROBLEM : texts.problem;
	// The problem text ends inside an open list item, which the path and the lines below complete
	// and close; a change to either half must keep the markup balanced. Path and content are
	// escaped because they go into HTML.
	problem.append(escapeHTML(stepDir));
	if (refused) {
		problem.append("/state</li><li>Error: " + escapeHTML(text) + "</li></ul>");
	} else {
		problem.append("/state</li><li>Content: <code>" + escapeHTML(text)
			+ "</code></li></ul>");
	}
	e.setProblemDescriptionHTML(problem);
	e.setSolutionDescriptionHTML(handshakeSolutionFor(wording, *session.config, true));
	e.finalize();
	throw e;
}

// Applies one time file of a step: "begin" or "end".
static void
loadStepTime(HandshakeSession &session, const std::string &logPrefix,
	JourneyStep step, int stepDirFd, bool begin)
{
	const char *what = begin ? "begin" : "end";
	std::string monoName = std::string(what) + "_time_monotonic";
	std::string wallName = std::string(what) + "_time";
	bool monotonic;
	std::string text;

	// The monotonic file is preferred, as it needs no conversion. The wall clock file is read only
	// when the monotonic one is absent, not when its value turns out to be unusable.
	if (HandshakePerform::responseFileExists(stepDirFd, monoName.c_str())) {
		monotonic = true;
		text = readResponseFile(stepDirFd, monoName.c_str(),
			HandshakePerform::MAX_SMALL_FILE_SIZE);
	} else if (HandshakePerform::responseFileExists(stepDirFd, wallName.c_str())) {
		monotonic = false;
		text = readResponseFile(stepDirFd, wallName.c_str(),
			HandshakePerform::MAX_SMALL_FILE_SIZE);
	} else {
		P_DEBUG(logPrefix << ": no " << what << " time known");
		return;
	}

	boost::uint64_t usec;
	// A bad time is only logged and skipped, since times are supplementary; a bad state, in
	// contrast, ends in an exception.
	if (!HandshakePerform::parseTimeFile(text, usec)) {
		P_DEBUG(logPrefix << ": " << (monotonic ? "monotonic " : "") << what
			<< " time \"" << cEscapeString(text) << "\" is out of range; ignored");
		return;
	}

	if (monotonic) {
		P_DEBUG(logPrefix << ": monotonic " << what << " time is \""
			<< cEscapeString(text) << "\"");
	} else {
		usec = HandshakePerform::usecTimestampToMonoTime(usec);
		P_DEBUG(logPrefix << ": " << what << " time is \"" << cEscapeString(text)
			<< "\", monotonic conversion is " << doubleToString(usec / 1000000.0));
		// Zero is how the conversion reports a time it cannot place on the monotonic clock. The
		// test applies only to converted times.
		if (usec == 0) {
			P_DEBUG(logPrefix << ": " << what << " time is before the monotonic"
				" clock's start; ignored");
			return;
		}
	}
	if (begin) {
		session.journey.setStepBeginTime(step, usec);
	} else {
		session.journey.setStepEndTime(step, usec);
	}
}

void
HandshakePerform::loadJourneyStateFromResponseDirForSpecificStep(HandshakeSession &session,
	pid_t pid, const BackgroundIOCapturerPtr &stdoutAndErrCapturer,
	JourneyStep step, const std::string &stepDir, int stepDirFd)
{
	std::string logPrefix = "[App " + toString(pid) + " journey] Step "
		+ journeyStepToString(step).toString();
	// Stripped so that a trailing newline, as a shell's echo writes it, does not spoil the
	// comparison with the state names.
	std::string text = strip(readResponseFile(stepDirFd, "state", MAX_SMALL_FILE_SIZE));
	// An empty file leaves the step as it is, and its times are not read.
	if (text.empty()) {
		P_DEBUG(logPrefix << ": state file is empty");
		return;
	}

	P_DEBUG(logPrefix << ": setting state to " << text);
	try {
		switch (stringToJourneyStepState(text)) {
		case STEP_NOT_STARTED:
			session.journey.setStepNotStarted(step, true);
			break;
		case STEP_IN_PROGRESS:
			session.journey.setStepInProgress(step, true);
			break;
		case STEP_PERFORMED:
			session.journey.setStepPerformed(step, true);
			break;
		case STEP_ERRORED:
			session.journey.setStepErrored(step, true);
			break;
		default:
			throwInvalidStepState(session, pid, stdoutAndErrCapturer, step, stepDir,
				text, false);
		}
	} catch (const RuntimeException &e) {
		// Reached when the conversion or the journey raises a RuntimeException, for instance
		// because it does not accept the change. The exception's message is then reported instead
		// of the file's content.
		throwInvalidStepState(session, pid, stdoutAndErrCapturer, step, stepDir,
			e.what(), true);
	}

	// The two times are independent: either can be missing or unusable without affecting the
	// other.
	loadStepTime(session, logPrefix, step, stepDirFd, true);
	loadStepTime(session, logPrefix, step, stepDirFd, false);
}

// Shifts a wall clock time by the present distance between the two clocks. With the wall clock at
// 1000000000 and the monotonic clock at 50000000, 990000000 becomes 40000000, while 940000000
// would be -10000000 and gives 0. The result is off by any amount the wall clock was adjusted in
// the meantime.
MonotonicTimeUsec
HandshakePerform::usecTimestampToMonoTime(unsigned long long timestamp) {
	long long wallNow = (long long) SystemTime::getUsec();
	long long monoNow = (long long) SystemTime::getMonotonicUsec();
	// A larger value would turn negative in the signed arithmetic below, which has to be signed
	// because the difference of the clocks is usually negative.
	if (timestamp > (unsigned long long) std::numeric_limits<long long>::max()) {
		return 0;
	}
	long long result = (long long) timestamp + (monoNow - wallNow);
	return result > 0 ? (MonotonicTimeUsec) result : 0;
}

// Turns seconds with a fraction into microseconds: "12.5" gives 12500000. Text after the number,
// such as a newline, is ignored by atof(). On false, `usec` is left untouched, so callers must not
// read it.
bool
HandshakePerform::parseTimeFile(const std::string &text, boost::uint64_t &usec) {
	double seconds = atof(text.c_str());
	// atof() also accepts "nan" and "inf", hence the finiteness test. The range must be checked
	// before llround(), whose result is unspecified for values that do not fit.
	if (!std::isfinite(seconds) || seconds < 0 || seconds >= MAX_TIME_FILE_SECONDS) {
		return false;
	}
	// Rounds instead of truncating, because a decimal fraction held as a double can fall just
	// below the intended microsecond.
	usec = (boost::uint64_t) llround(seconds * 1000000);
	return true;
}


/***** The error files and the environment dump *****/

ErrorCategory
HandshakePerform::inferErrorCategoryFromResponseDir(ErrorCategory defaultValue) const {
	// The default applies only when the file is absent. A file with an unknown category does not
	// fall back to it but raises a new error about the file itself, so callers must be ready for
	// this method to throw.
	if (!responseFileExists(session.responseErrorDirFd, "category")) {
		return defaultValue;
	}
	std::string text = strip(readResponseFile(session.responseErrorDirFd, "category",
		MAX_SMALL_FILE_SIZE));
	ErrorCategory category = stringToErrorCategory(text);
	if (category != UNKNOWN_ERROR_CATEGORY) {
		return category;
	}

	HandshakeWording wording = handshakeWordingFor(*config);
	const HandshakeTextPair &texts = INVALID_CATEGORY_TEXTS[wording];
	SpawnException e(INTERNAL_ERROR, session.journey, config);
	fillDiagnostics(e);
	e.setSummary(texts.summary + text);
	e.setProblemDescriptionHTML(texts.problem + escapeHTML(session.responseDir)
		+ "/error/category</li><li>Content: <code>" + escapeHTML(text)
		+ "</code></li></ul>");
	e.setSolutionDescriptionHTML(handshakeSolutionFor(wording, *config, true));
	e.finalize();
	throw e;
}

// Lets the application's own messages replace those already in `e`, file by file; a text without a
// matching file stays as it was.
void
HandshakePerform::loadSubprocessErrorMessagesAndEnvDump(SpawnException &e) const {
	int fd = session.responseErrorDirFd;

	if (responseFileExists(fd, "summary")) {
		e.setSummary(strip(readResponseFile(fd, "summary", MAX_TEXT_FILE_SIZE)));
	}
	// The exception to that rule: details already present in `e` are kept and the file is then not
	// read.
	if (e.getAdvancedProblemDetails().empty()
	 && responseFileExists(fd, "advanced_problem_details"))
	{
		e.setAdvancedProblemDetails(strip(readResponseFile(fd,
			"advanced_problem_details", MAX_TEXT_FILE_SIZE)));
	}
	// The HTML variant wins over the plain one and is taken as it stands. The plain variant is
	// escaped, since the field it goes into holds HTML.
	if (responseFileExists(fd, "problem_description.html")) {
		e.setProblemDescriptionHTML(readResponseFile(fd, "problem_description.html",
			MAX_TEXT_FILE_SIZE));
	} else if (responseFileExists(fd, "problem_description.txt")) {
		e.setProblemDescriptionHTML(escapeHTML(strip(readResponseFile(fd,
			"problem_description.txt", MAX_TEXT_FILE_SIZE))));
	}
	if (responseFileExists(fd, "solution_description.html")) {
		e.setSolutionDescriptionHTML(readResponseFile(fd, "solution_description.html",
			MAX_TEXT_FILE_SIZE));
	} else if (responseFileExists(fd, "solution_description.txt")) {
		e.setSolutionDescriptionHTML(escapeHTML(strip(readResponseFile(fd,
			"solution_description.txt", MAX_TEXT_FILE_SIZE))));
	}

	loadBasicInfoFromEnvDumpDir(e);
	loadAnnotationsFromEnvDumpDir(e);
}

// Reads through the descriptor alone. An output whose file is missing keeps the value the caller
// gave it.
void
HandshakePerform::loadBasicInfoFromEnvDumpDir(const std::string &envDumpDir,
	int envDumpDirFd, std::string &envvars, std::string &userInfo,
	std::string &ulimits)
{
	(void) envDumpDir;
	if (responseFileExists(envDumpDirFd, "envvars")) {
		envvars = readResponseFile(envDumpDirFd, "envvars", MAX_TEXT_FILE_SIZE);
	}
	if (responseFileExists(envDumpDirFd, "user_info")) {
		userInfo = readResponseFile(envDumpDirFd, "user_info", MAX_TEXT_FILE_SIZE);
	}
	if (responseFileExists(envDumpDirFd, "ulimits")) {
		ulimits = readResponseFile(envDumpDirFd, "ulimits", MAX_TEXT_FILE_SIZE);
	}
}

void
HandshakePerform::loadBasicInfoFromEnvDumpDir(SpawnException &e, HandshakeSession &session) {
	std::string envvars, userInfo, ulimits;
	loadBasicInfoFromEnvDumpDir(session.envDumpDir, session.envDumpDirFd, envvars,
		userInfo, ulimits);
	// All three are set even when a file was missing, in which case the field becomes empty.
	e.setSubprocessEnvvars(envvars);
	e.setSubprocessUserInfo(userInfo);
	e.setSubprocessUlimits(ulimits);
}

void
HandshakePerform::loadBasicInfoFromEnvDumpDir(SpawnException &e) const {
	loadBasicInfoFromEnvDumpDir(e, session);
}

void
HandshakePerform::loadAnnotationsFromEnvDumpDir(SpawnException &e, HandshakeSession &session) {
	if (session.envDumpAnnotationsDirFd == -1) {
		return;
	}
	// A duplicate shares the directory's read position: rewind it, so that
	// each listing sees every entry.
	int fd = fcntl(session.envDumpAnnotationsDirFd, F_DUPFD_CLOEXEC, 0);
	// From here on each failure just returns: annotations are extra information, and their absence
	// must not displace the error being reported.
	if (fd == -1) {
		return;
	}
	if (lseek(fd, 0, SEEK_SET) == -1) {
		close(fd);
		return;
	}
	// On success the stream owns `fd` and closedir() closes it, so it must not be closed
	// separately; only the failure path below does that.
	DIR *dir = fdopendir(fd);
	if (dir == nullptr) {
		close(fd);
		return;
	}
	// Also closes the stream when reading one of the annotation files throws.
	ScopeGuard guard(boost::bind(doClosedir, dir));

	struct dirent *ent;
	while ((ent = readdir(dir)) != nullptr) {
		// Skips the "." and ".." entries along with hidden files. The checks and reads use the
		// session's own descriptor, as the duplicate now belongs to the stream.
		if (ent->d_name[0] == '.'
		 || !responseFileExists(session.envDumpAnnotationsDirFd, ent->d_name))
		{
			continue;
		}
		// The file name becomes the annotation's name and the stripped content its value.
		e.setAnnotation(ent->d_name, strip(readResponseFile(
			session.envDumpAnnotationsDirFd, ent->d_name, MAX_TEXT_FILE_SIZE)), true);
	}
}

void
HandshakePerform::loadAnnotationsFromEnvDumpDir(SpawnException &e) const {
	loadAnnotationsFromEnvDumpDir(e, session);
}

// Drops the return value of closedir(), giving the scope guard a plain void call to bind.
void
HandshakePerform::doClosedir(DIR *dir) {
	closedir(dir);
}

} // namespace SpawningKit
