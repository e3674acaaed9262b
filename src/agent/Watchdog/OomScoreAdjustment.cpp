/*
 * Reads the process's current OOM score, keeps it for later restoring and writes the lowest one in
 * its place. setOomScoreNeverKill() reads whichever of the two score files can be opened, and
 * writeNeverKillScore() then writes to that same file, since the two use different scales.
 * Messages gathered in the result wait there until printOomAdjustResultMessages() is called, so
 * the caller has to keep the result until logging works.
 */
#include "Watchdog/OomScoreAdjustment.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <SystemTools/ContainerHelpers.h>

using namespace std;

namespace {

const char MESSAGE_PREFIX[] = "Error adjusting Watchdog's OOM score: ";
const size_t READ_CHUNK_SIZE = 1024;

// The lowest score of each file: the OOM killer never picks the process.
const char NEVER_KILL_SCORE[] = "-1000\n";
const char NEVER_KILL_LEGACY_SCORE[] = "-17\n";

string
errorText(int e) {
	return string(strerror(e)) + " (errno=" + to_string(e) + ")";
}

void
addMessage(WatchdogOomAdjustResult &result, LoggingKit::Level level, const string &text) {
	WatchdogOomAdjustResult::Message message;
	message.level = level;
	message.text = text;
	result.messages.push_back(message);
}

// Appends the file's whole contents to `score`; false on a read error.
bool
readWholeFile(FILE *f, string &score) {
	char buf[READ_CHUNK_SIZE];
	size_t n;
	// Reads until fread() returns 0, because files under /proc report a size of zero; ferror()
	// then tells an error from the end of the file.
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
		score.append(buf, n);
	}
	return !ferror(f);
}

// Steps 5 to 8: replace the score. The previous score stays in force
// unless the file cannot even be opened for writing.
void
writeNeverKillScore(WatchdogOomAdjustResult &result, OomFileType type, const string &path) {
	FILE *f = fopen(path.c_str(), "w");
	if (f == nullptr) {
		int e = errno;
		addMessage(result, LoggingKit::ERROR, MESSAGE_PREFIX
			+ string("error opening ") + path + " for writing: " + errorText(e));
		// The score was not changed, so there is nothing to restore either.
		result.previousScore.clear();
		return;
	}

	const char *score = (type == OOM_SCORE_ADJ) ? NEVER_KILL_SCORE : NEVER_KILL_LEGACY_SCORE;
	fwrite(score, 1, strlen(score), f);
	// fwrite() only fills the stdio buffer; the kernel sees the value, and can reject it, at the
	// flush.
	bool flushed = fflush(f) == 0;
	if (!flushed) {
		// Kept before autoDetectInContainer(), whose own calls may change errno.
		int e = errno;
		if (autoDetectInContainer()) {
			addMessage(result, LoggingKit::INFO,
				"Running in container, so couldn't adjust Watchdog's OOM score through "
				+ path);
		} else {
			addMessage(result, LoggingKit::ERROR, MESSAGE_PREFIX
				+ string("error writing to ") + path + ": " + errorText(e));
		}
	}
	// After a failed flush the close repeats the same write error; it has
	// been reported already.
	if (fclose(f) != 0 && flushed) {
		int e = errno;
		addMessage(result, LoggingKit::ERROR, MESSAGE_PREFIX
			+ string("error closing ") + path + ": " + errorText(e));
	}
}

} // namespace


// When both opens fail, `type` and `path` are left as they were and errno is that of the legacy
// file, so callers check for null first.
FILE *
openOomAdjFileGetType(const char *mode, OomFileType &type, string &path,
	const OomFilePaths &paths)
{
	FILE *f = fopen(paths.scoreAdj.c_str(), mode);
	if (f != nullptr) {
		type = OOM_SCORE_ADJ;
		path = paths.scoreAdj;
		return f;
	}
	f = fopen(paths.legacyAdj.c_str(), mode);
	if (f != nullptr) {
		type = OOM_ADJ;
		path = paths.legacyAdj;
	}
	return f;
}

WatchdogOomAdjustResult
setOomScoreNeverKill(const OomFilePaths &paths) {
	WatchdogOomAdjustResult result;
	// Lowering the score is a privileged operation, so without root the files are not even opened.
	if (geteuid() != 0) {
		addMessage(result, LoggingKit::DEBUG,
			"Not adjusting Watchdog's OOM score because not running with root privileges");
		return result;
	}

	OomFileType type;
	string path;
	FILE *f = openOomAdjFileGetType("r", type, path, paths);
	if (f == nullptr) {
		int e = errno;
		P_ERROR(MESSAGE_PREFIX << "error opening both " << paths.scoreAdj << " and "
			<< paths.legacyAdj << " for reading: " << errorText(e));
		return result;
	}

	if (type == OOM_ADJ) {
		// Goes in before the read, which appends: a legacy score of 0 ends up as "l0" plus the
		// line break.
		result.previousScore = "l";
	}
	if (!readWholeFile(f, result.previousScore)) {
		P_ERROR(MESSAGE_PREFIX << "error reading " << path);
		fclose(f);
		result.previousScore.clear();
		return result;
	}
	fclose(f);

	writeNeverKillScore(result, type, path);
	return result;
}

void
printOomAdjustResultMessages(const WatchdogOomAdjustResult &result) {
	for (const WatchdogOomAdjustResult::Message &message: result.messages) {
		P_LOG(message.level, message.text);
	}
}
