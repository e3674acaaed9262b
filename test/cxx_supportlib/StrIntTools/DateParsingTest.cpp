/*
 * Checks the parsing of HTTP-style dates and their conversion to a timestamp. Most cases go
 * through one helper, which parses, checks what the parser left behind and converts. The accepted
 * and rejected dates run under several local time zones with the same expected values, because the
 * result must not depend on the machine's zone. Separate tests cover the end of the input range
 * and the zone field on its own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <StrIntTools/DateParsing.h>

namespace {

// Parses and converts; -1 when the parse fails.
time_t
timestampOf(const std::string &text) {
	struct tm tm;
	memset(&tm, 0, sizeof(tm));
	// An arbitrary marker that no case uses as a zone, so a change made by a failed parse shows
	// up.
	int zone = 12345;
	if (!parseImfFixdate(text.data(), text.data() + text.size(), tm, zone)) {
		EXPECT_EQ(12345, zone) << "zone changed by a failed parse: " << text;
		return -1;
	}
	// The field was zeroed above, so the -1 comes from the parser.
	EXPECT_EQ(-1, tm.tm_yday);
	return parsedDateToTimestamp(tm, zone);
}

class DateParsingTest: public testing::TestWithParam<const char *> {
protected:
	// Changing the variable isn't enough: `tzset` makes the C library take over the new zone.
	void SetUp() override {
		setenv("TZ", GetParam(), 1);
		tzset();
	}

	void TearDown() override {
		unsetenv("TZ");
		tzset();
	}
};

TEST_P(DateParsingTest, AcceptedDates) {
	struct Case { const char *text; time_t expected; };
	// The zone is subtracted to get UTC: 08:49:37 at +0100 is 07:49:37 GMT, 3600 seconds less than
	// the first case, while EST adds 5 hours. Missing seconds count as 0, which takes off 37. A
	// wrong weekday is accepted, so the name isn't checked against the date.
	const Case cases[] = {
		{ "Sun, 06 Nov 1994 08:49:37 GMT", 784111777 },
		{ "Sun, 06 Nov 1994 08:49:37 +0100", 784108177 },
		{ "Sun, 06 Nov 1994 08:49:37 -0130", 784111777 + 5400 },
		{ "Sun, 06 Nov 1994 08:49:37 EST", 784129777 },
		{ "Sun, 06 Nov 1994 08:49:37 PDT", 784111777 + 7 * 3600 },
		{ "Sun, 06 Nov 1994 08:49 GMT", 784111740 },
		{ "Sun,(note) 6 Nov 1994 08:49:37 GMT", 784111777 },
		{ " \r\n\tSun, 06 Nov 1994 08:49:37 GMT", 784111777 },
		{ "(c)Sun,06 Nov 1994 (y) 08 (h) : 49 : 37 (z) GMT", 784111777 },
		{ "Mon, 06 Nov 1994 08:49:37 GMT", 784111777 },
		{ "Sun, 06 Nov 1994 08:49:37 UTC", 784111777 },
		{ "Sun, 06 Nov 1994 08:49:37 UT", 784111777 },
		{ "Sun, 06 Nov 1994 08:49:37 GMT trailing text", 784111777 },
		{ "Sun, 06 Nov 1994 08:49:60 GMT", 784111800 },
		{ "Sun, 06 Jul 1994 08:49:37 GMT", 773484577 },   // summer in most zones
		{ "Sun, 32 Dec 1999 00:00:00 GMT", 946684800 },   // normalised to 1 Jan
	};
	for (const Case &c : cases) {
		EXPECT_EQ(c.expected, timestampOf(c.text)) << c.text;
	}
}

TEST_P(DateParsingTest, RejectedDates) {
	// The counterparts of the accepted forms: names are case-sensitive, the hour needs two digits,
	// the zone is required and a comment must be closed.
	const char *cases[] = {
		"sun, 06 Nov 1994 08:49:37 GMT",
		"Sun , 06 Nov 1994 08:49:37 GMT",
		"Sunday, 06-Nov-94 08:49:37 GMT",
		"Sun Nov  6 08:49:37 1994",
		"Sun, 06 Nov 94 08:49:37 GMT",
		"Sun, 06 Nov 1994 8:49:37 GMT",
		"Sun, 06 Nov 1994 24:49:37 GMT",
		"Sun, 06 Nov 1994 08:60:37 GMT",
		"Sun, 06 Nov 1994 08:49:61 GMT",
		"Sun, 06 nov 1994 08:49:37 GMT",
		"Sun, 006 Nov 1994 08:49:37 GMT",
		"Sun, 06 Nov 1994 08:49:37 XYZ",
		"Sun, 06 Nov 1994 08:49:37 Z",
		"Sun, 06 Nov 1994 08:49:37 +05",
		"Sun, 06 Nov 1994 08:49:37 +05000",
		"Sun, 06 Nov 1994 08:49:37",
		"Sun, 06 Nov 1994 08:49",
		"Sun, 06 Nov 1994 08",
		"(open Sun, 06 Nov 1994 08:49:37 GMT",
		"Sun, (open 06 Nov 1994 08:49:37 GMT",
		"Sun, 06 Nov 1994 08:49:37 (open",
		"Su",
		"",
	};
	for (const char *text : cases) {
		EXPECT_EQ(-1, timestampOf(text)) << text;
	}
}

// The zones cover plain UTC, one with daylight saving time and one with a half-hour offset. In
// POSIX notation the sign is reversed, so "IST-5:30" lies east of Greenwich.
INSTANTIATE_TEST_SUITE_P(Zones, DateParsingTest,
	// POSIX zone rules, so that no time zone database is needed.
	testing::Values("UTC0", "EST5EDT,M3.2.0,M11.1.0", "IST-5:30"));

TEST(DateParsingRangeTest, NeverReadsPastEnd) {
	// The complete date lies in the buffer, but the range ends before the
	// zone: the parse must fail instead of reading on.
	const char text[] = "Sun, 06 Nov 1994 08:49:37 GMT";
	struct tm tm;
	int zone = 0;
	// The first 26 characters end just after the space before the zone. The next ranges add one
	// letter each, and only all 29 hold "GMT".
	EXPECT_FALSE(parseImfFixdate(text, text + 26, tm, zone));
	EXPECT_FALSE(parseImfFixdate(text, text + 27, tm, zone));
	EXPECT_FALSE(parseImfFixdate(text, text + 28, tm, zone));  // "GM" is no zone
	EXPECT_TRUE(parseImfFixdate(text, text + 29, tm, zone));
}

TEST(DateParsingRangeTest, ZoneValues) {
	// A zone is the signed number as written, hours times 100 plus minutes: "+0130" is 130, not 90
	// minutes.
	struct Case { const char *text; int zone; };
	const Case cases[] = {
		{ "+0130", 130 }, { "-0500", -500 }, { "GMT", 0 }, { "UT", 0 },
		{ "CDT", -500 }, { "MST", -700 }, { "MDT", -600 }, { "PST", -800 },
		{ " (x) EDT", -400 }, { "CST", -600 },
	};
	for (const Case &c : cases) {
		const char *pos = c.text;
		// Starts at a value that isn't expected anywhere, so a zone of 0 must really have been
		// written.
		int zone = 1;
		EXPECT_TRUE(parseImfFixdate_zone(&pos, c.text + strlen(c.text), zone)) << c.text;
		EXPECT_EQ(c.zone, zone) << c.text;
	}
}

} // namespace
