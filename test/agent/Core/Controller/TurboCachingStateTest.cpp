// The turbocache's state machine as a table: which counters at an
// evaluation switch it off for 10 seconds, what it logs, and that it comes
// back empty with fresh counters. Times are passed in; nothing sleeps.
#include <gtest/gtest.h>
#include <string>
#include "Core/Controller/TurboCaching.h"
#include "ControllerTestSupport.h"

using namespace ControllerTest;
using namespace Core;
using namespace std;

namespace {

const double START = 1000;

struct Counters {
	unsigned int fetches, hits, stores, storeSuccesses;
};

struct StateCase {
	const char *name;
	Counters counters;
	TurboCaching::State expectedState;
	double expectedDelay;
	// A line expected in the info log ("" for none).
	const char *infoLine;
};

// The cases sit on both sides of each limit: 9 hits of 20 fetches (45%) switch the cache off and
// 20 of 40 (50%) do not, 3 store successes of 10 (30%) do and 5 of 10 do not. The store case has
// 20 hits of 20, so that only its store ratio can be the reason.
const StateCase STATE_CASES[] = {
	{ "20 fetches with 9 hits: off for 10 s", { 20, 9, 0, 0 },
	  TurboCaching::TEMPORARILY_DISABLED, 10,
	  "Poor turbocaching hit ratio detected (9 hits, 20 fetches, 45%). "
	  "Temporarily disabling turbocaching for 10 seconds" },
	{ "19 fetches without hits: too few to judge", { 19, 0, 5, 0 },
	  TurboCaching::ENABLED, 2, "" },
	{ "3 store successes of 10: off for 10 s", { 20, 20, 10, 3 },
	  TurboCaching::TEMPORARILY_DISABLED, 10,
	  "Poor turbocaching store success ratio detected (3 store successes, 10 stores, 30%). "
	  "Temporarily disabling turbocaching for 10 seconds" },
	{ "no store attempts at all: stays on", { 20, 20, 0, 0 },
	  TurboCaching::ENABLED, 2, "" },
	{ "half the fetches hit: not poor", { 40, 20, 10, 5 },
	  TurboCaching::ENABLED, 2, "" },
};

// Overwrites all four counters, so it is called after storeSomething: the evaluation then judges
// the numbers of the case and not traces of the setup.
void
setCounters(TurboCaching &turbo, const Counters &c) {
	turbo.responseCache.fetches = c.fetches;
	turbo.responseCache.hits = c.hits;
	turbo.responseCache.stores = c.stores;
	turbo.responseCache.storeSuccesses = c.storeSuccesses;
}

HashedStaticString
storeSomething(TurboCaching &turbo) {
	static const HashedStaticString key("Hexample.com\n/");
	turbo.responseCache.reserve(key, 0);
	return key;
}

// Checks the entry as well as the counters, since either could be reset without the other. The
// counters are read after the lookup, so a lookup that counted itself would show up too.
void
expectEmptyWithFreshCounters(TurboCaching &turbo, const HashedStaticString &key) {
	EXPECT_FALSE(turbo.responseCache.lookup(key).valid());
	EXPECT_EQ(0u, turbo.responseCache.fetches);
	EXPECT_EQ(0u, turbo.responseCache.hits);
	EXPECT_EQ(0u, turbo.responseCache.stores);
	EXPECT_EQ(0u, turbo.responseCache.storeSuccesses);
}

} // namespace

TEST(TurboCachingStateTest, EvaluationsByCounters) {
	for (const StateCase &c: STATE_CASES) {
		SCOPED_TRACE(c.name);
		LogFile log("info");
		TurboCaching turbo;
		turbo.initialize(true, START);
		EXPECT_EQ(START + 2, turbo.nextTimeout);
		HashedStaticString key = storeSomething(turbo);
		setCounters(turbo, c.counters);

		// Not due yet: nothing changes.
		turbo.updateState(START + 1.9);
		EXPECT_EQ(TurboCaching::ENABLED, turbo.state);
		EXPECT_TRUE(turbo.responseCache.lookup(key).valid());

		// The evaluation is due at exactly 1002. A cache that stays on is evaluated again at 1004,
		// one that goes off at 1012, and in both cases the stored entry is gone.
		turbo.updateState(START + 2);
		EXPECT_EQ(c.expectedState, turbo.state);
		EXPECT_EQ(START + 2 + c.expectedDelay, turbo.nextTimeout);
		EXPECT_EQ(START + 2, turbo.lastTimeout);
		expectEmptyWithFreshCounters(turbo, key);

		string text = log.read();
		if (c.infoLine[0] != '\0') {
			EXPECT_NE(string::npos, text.find(c.infoLine)) << text;
		} else {
			EXPECT_EQ(string::npos, text.find("Poor turbocaching")) << text;
		}
	}
}

// The cache goes off at 1002 and is due back at 1012, so 1011.9 must still find it off. Once back
// on, it returns to the 2-second rhythm, with the next evaluation at 1014.
TEST(TurboCachingStateTest, OffForTenSecondsThenBackEmpty) {
	LogFile log("info");
	TurboCaching turbo;
	turbo.initialize(true, START);
	HashedStaticString key = storeSomething(turbo);
	setCounters(turbo, { 20, 9, 0, 0 });
	turbo.updateState(START + 2);
	ASSERT_EQ(TurboCaching::TEMPORARILY_DISABLED, turbo.state);
	ASSERT_FALSE(turbo.isEnabled());

	turbo.updateState(START + 11.9);
	EXPECT_EQ(TurboCaching::TEMPORARILY_DISABLED, turbo.state);

	turbo.updateState(START + 12);
	EXPECT_EQ(TurboCaching::ENABLED, turbo.state);
	EXPECT_EQ(START + 14, turbo.nextTimeout);
	expectEmptyWithFreshCounters(turbo, key);
	EXPECT_NE(string::npos, log.read().find("Re-enabling turbocaching"));
}

// 20 fetches without a hit would switch an enabled cache off, and 1100 is far beyond any timeout.
// The fetches still being 20 shows that the counters were not reset either.
TEST(TurboCachingStateTest, ConfiguredOffNeverChanges) {
	TurboCaching turbo;
	turbo.initialize(false, START);
	EXPECT_EQ(TurboCaching::DISABLED, turbo.state);
	setCounters(turbo, { 20, 0, 0, 0 });
	turbo.updateState(START + 100);
	EXPECT_EQ(TurboCaching::DISABLED, turbo.state);
	EXPECT_EQ(20u, turbo.responseCache.fetches);
}
