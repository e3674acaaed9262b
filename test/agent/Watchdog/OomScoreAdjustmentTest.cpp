/*
 * Checks how the OOM score is set to its never-kill value, both on the real /proc entry and on
 * fixture files in a temporary directory. Tests that change the real score or the user do so in a
 * child, so the test process keeps its own. Such a child returns one line of text made by
 * describe(), which the parent compares with the expected outcome. The last test covers the
 * separate step that writes collected messages to the log.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <Watchdog/OomScoreAdjustment.h>

#include "TestSupport.h"
#include "WatchdogTestSupport.h"

using namespace std;
using namespace TestSupport;
using namespace WatchdogTestSupport;

namespace {

string
readOomScoreAdj() {
	// The kernel's trailing newline is kept, so expected texts have `\n` before the closing
	// bracket.
	return readFile("/proc/self/oom_score_adj");
}

string
describe(const WatchdogOomAdjustResult &result) {
	// A result with an empty previous score and one level 5 message `x` becomes `previous=[] 5:x`.
	// The brackets make an empty score and a trailing newline visible.
	string text = "previous=[" + result.previousScore + "]";
	for (const WatchdogOomAdjustResult::Message &m: result.messages) {
		text += " " + to_string((int) m.level) + ":" + m.text;
	}
	return text;
}

} // namespace


TEST(OomScoreAdjustmentTest, AsRootTheScoreBecomesNeverKillAndThePreviousOneIsKept) {
	if (geteuid() != 0) {
		GTEST_SKIP() << "needs root";
	}
	ChildResult result = runInChild([]() {
		// A score of our own, so that "kept" is not just the default 0.
		writeFile("/proc/self/oom_score_adj", "123\n");
		WatchdogOomAdjustResult adjusted = setOomScoreNeverKill();
		return describe(adjusted) + " now=[" + readOomScoreAdj() + "]";
	});
	// A kernel that refuses (a container without the right to lower scores)
	// must leave the score as it was and say why.
	const string lowered = "previous=[123\n] now=[-1000\n]";
	const string refused = "previous=[123\n] 4:Running in container, so couldn't adjust "
		"Watchdog's OOM score through /proc/self/oom_score_adj now=[123\n]";
	EXPECT_TRUE(result.report == lowered || result.report == refused) << result.report;
}

TEST(OomScoreAdjustmentTest, NotRootOnlyLeavesTheDebugMessage) {
	if (!testAccountsAvailable()) {
		GTEST_SKIP() << "needs root and the test accounts";
	}
	ChildResult result = runInChild([]() {
		string error = switchToUser(TEST_USER);
		if (!error.empty()) {
			return error;
		}
		// Taken after the user switch and compared within the same child, so the check does not
		// depend on which score the child started with.
		string before = readOomScoreAdj();
		WatchdogOomAdjustResult adjusted = setOomScoreNeverKill();
		if (readOomScoreAdj() != before) {
			return string("score changed");
		}
		return describe(adjusted);
	});
	EXPECT_EQ("previous=[] 5:Not adjusting Watchdog's OOM score because not running "
		"with root privileges", result.report);
}

TEST(OomScoreAdjustmentTest, FixtureFiles) {
	if (geteuid() != 0) {
		GTEST_SKIP() << "the adjustment only runs as root";
	}
	TempDir dir;
	// A score taken from the legacy file is returned with an `l` in front: `5\n` there gives
	// `l5\n`, while `300\n` in the current file comes back as it is. If both files exist, only the
	// current one is rewritten.
	struct {
		const char *description;
		const char *scoreAdjContent;     // null: absent
		const char *legacyContent;       // null: absent
		bool scoreAdjIsDirectory;
		const char *expectedPrevious;
		const char *expectedScoreAdj;    // null: not checked
		const char *expectedLegacy;      // null: not checked
		const char *expectedLog;         // null: nothing logged
	} cases[] = {
		{ "the current file", "300\n", "5\n", false, "300\n", "-1000\n", "5\n", nullptr },
		{ "only the legacy file", nullptr, "5\n", false, "l5\n", nullptr, "-17\n", nullptr },
		{ "legacy score -17", nullptr, "-17\n", false, "l-17\n", nullptr, "-17\n", nullptr },
		{ "neither file", nullptr, nullptr, false, "", nullptr, nullptr,
		  "Error adjusting Watchdog's OOM score: error opening both " },
		{ "an unreadable file", nullptr, nullptr, true, "", nullptr, nullptr,
		  "Error adjusting Watchdog's OOM score: error reading " },
	};
	int n = 0;
	for (const auto &c: cases) {
		SCOPED_TRACE(c.description);
		OomFilePaths paths;
		paths.scoreAdj = dir.file("score_adj" + to_string(n));
		paths.legacyAdj = dir.file("adj" + to_string(n));
		n++;
		if (c.scoreAdjContent != nullptr) {
			writeFile(paths.scoreAdj, c.scoreAdjContent);
		}
		if (c.legacyContent != nullptr) {
			writeFile(paths.legacyAdj, c.legacyContent);
		}
		if (c.scoreAdjIsDirectory) {
			// A directory can be opened for reading, but read() on it fails, even for root.
			// Removing permission bits would not stop root, so this is how the read error is
			// reached.
			mkdir(paths.scoreAdj.c_str(), 0700);
		}

		string log;
		WatchdogOomAdjustResult result;
		{
			LogFile logFile(dir.file("log" + to_string(n)));
			result = setOomScoreNeverKill(paths);
			log = logFile.contents();
		}
		EXPECT_EQ(c.expectedPrevious, result.previousScore);
		// File errors go straight to the log, so even the failing cases must return no messages.
		EXPECT_TRUE(result.messages.empty()) << describe(result);
		if (c.expectedScoreAdj != nullptr) {
			EXPECT_EQ(c.expectedScoreAdj, readFile(paths.scoreAdj));
		}
		if (c.expectedLegacy != nullptr) {
			EXPECT_EQ(c.expectedLegacy, readFile(paths.legacyAdj));
		}
		if (c.expectedLog == nullptr) {
			EXPECT_EQ("", log);
		} else {
			EXPECT_NE(string::npos, log.find(string("[ E ")));
			EXPECT_NE(string::npos, log.find(c.expectedLog)) << log;
		}
	}
}

TEST(OomScoreAdjustmentTest, MessagesAreLoggedAtTheirOwnLevelsInOrder) {
	TempDir dir;
	WatchdogOomAdjustResult result;
	result.messages.push_back({ LoggingKit::DEBUG, "first" });
	result.messages.push_back({ LoggingKit::ERROR, "second" });
	string log;
	{
		LogFile logFile(dir.file("log"));
		printOomAdjustResultMessages(result);
		log = logFile.contents();
	}
	// Each level occurs once in the log, so the positions of the two level marks show the order of
	// the messages.
	size_t first = log.find("[ D ");
	size_t second = log.find("[ E ");
	ASSERT_NE(string::npos, first) << log;
	ASSERT_NE(string::npos, second) << log;
	EXPECT_LT(first, second);
	EXPECT_NE(string::npos, log.find("]: first\n"));
	EXPECT_NE(string::npos, log.find("]: second\n"));
}
