// Taking the watchdog out of reach of the kernel's out-of-memory killer.
//
// The watchdog lowers its own OOM score to the minimum at start, before the
// logging kit is configured, and keeps the score it had so that the agents
// can restore it for themselves and their children (the "oom_score" key).
// Because logging is not ready yet, most outcomes are collected as messages
// for printOomAdjustResultMessages() instead of being logged. Main thread,
// before any other thread exists.
#ifndef _CORVANE_WATCHDOG_OOM_SCORE_ADJUSTMENT_H_
#define _CORVANE_WATCHDOG_OOM_SCORE_ADJUSTMENT_H_

#include <cstdio>
#include <string>
#include <vector>

#include <LoggingKit/Logging.h>

struct WatchdogOomAdjustResult {
	struct Message {
		LoggingKit::Level level;
		std::string text;
	};

	// The OOM file's whole previous contents (line break included), with "l"
	// in front when it came from the legacy file; empty when there is
	// nothing to restore.
	std::string previousScore;
	// In the order in which they arose.
	std::vector<Message> messages;
};

enum OomFileType {
	// "/proc/self/oom_score_adj", -1000 to 1000.
	OOM_SCORE_ADJ,
	// The legacy "/proc/self/oom_adj", -17 to 15.
	OOM_ADJ
};

// Where the two OOM files are; tests point them at fixture files.
struct OomFilePaths {
	std::string scoreAdj;
	std::string legacyAdj;

	OomFilePaths()
		: scoreAdj("/proc/self/oom_score_adj"),
		  legacyAdj("/proc/self/oom_adj")
		{ }
};

// Opens the OOM score file, or when that fails the legacy one, in the fopen
// `mode`, and reports which it opened. Null (errno set) when neither opens.
FILE *openOomAdjFileGetType(const char *mode, OomFileType &type, std::string &path,
	const OomFilePaths &paths = OomFilePaths());

// Sets the lowest OOM score (-1000, or -17 in the legacy file) when running
// as root and returns the previous one. Never throws.
WatchdogOomAdjustResult setOomScoreNeverKill(const OomFilePaths &paths = OomFilePaths());

// Logs every message at its own level, in order.
void printOomAdjustResultMessages(const WatchdogOomAdjustResult &result);

#endif /* _CORVANE_WATCHDOG_OOM_SCORE_ADJUSTMENT_H_ */
