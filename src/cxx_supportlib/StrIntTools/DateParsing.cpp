/*
 * Parses an HTTP date with a cursor that moves over the text, then turns the fields into epoch
 * seconds. parseImfFixdate runs day name, comma, date, time and zone in that order; each step
 * starts where the previous one stopped and fills its own fields of the caller's tm. The number
 * readers also consume white space and comments on both sides, which is why the month and the
 * colons are matched without skipping anything first. parsedDateToTimestamp then takes the filled
 * tm together with the zone.
 */
#include <StrIntTools/DateParsing.h>

#include <cstring>

#include <StaticString.h>
#include <StrIntTools/StrIntUtils.h>

namespace {

const char *const DAY_NAMES[] = { "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun" };
// The order matters: the index of a match is stored as tm_mon, which counts from 0.
const char *const MONTH_NAMES[] = {
	"Jan", "Feb", "Mar", "Apr", "May", "Jun",
	"Jul", "Aug", "Sep", "Oct", "Nov", "Dec"
};

struct NamedZone {
	const char *name;
	int zone;
};

// Offsets are signed HHMM numbers, the same form a numeric zone parses to. "UT" and "UTC" are
// matched separately in parseImfFixdate_zone.
const NamedZone NAMED_ZONES[] = {
	{ "GMT", 0 },
	{ "EST", -500 }, { "EDT", -400 },
	{ "CST", -600 }, { "CDT", -500 },
	{ "MST", -700 }, { "MDT", -600 },
	{ "PST", -800 }, { "PDT", -700 },
};

bool
isDigit(char c) {
	return c >= '0' && c <= '9';
}

// Reads a whole run of digits whose length must lie within the bounds.
bool
readDigits(const char **pos, const char *end, unsigned int minLength,
	unsigned int maxLength, int &result)
{
	const char *begin = *pos;
	const char *p = begin;
	while (p < end && isDigit(*p)) {
		p++;
	}
	// The run is measured as a whole, so "123" fails a limit of two digits instead of yielding 12
	// and leaving the 3 behind.
	unsigned int length = p - begin;
	if (length < minLength || length > maxLength) {
		return false;
	}
	result = stringToInt(StaticString(begin, length));
	*pos = p;
	return true;
}

// Index of the three-byte name at `*pos` in `names`, or -1.
int
matchName(const char **pos, const char *end, const char *const *names, int count) {
	if (end - *pos < 3) {
		return -1;
	}
	for (int i = 0; i < count; i++) {
		// Case-sensitive, and only three bytes are looked at: "Sunday" matches "Sun", and the
		// caller then fails on the missing comma.
		if (std::memcmp(*pos, names[i], 3) == 0) {
			*pos += 3;
			return i;
		}
	}
	return -1;
}

// CFWS, digits, CFWS.
bool
readNumberField(const char **pos, const char *end, unsigned int minLength,
	unsigned int maxLength, int &result)
{
	// Works on a copy so that a failure leaves the caller's cursor where it was.
	const char *p = *pos;
	if (!skipImfFixdate_CFWS(&p, end)
	 || !readDigits(&p, end, minLength, maxLength, result)
	 || !skipImfFixdate_CFWS(&p, end))
	{
		return false;
	}
	*pos = p;
	return true;
}

} // anonymous namespace

namespace {

// A two-digit time component from 0 to `max`.
bool
readTimeField(const char **pos, const char *end, int max, int &field) {
	int value = parseImfFixdate_timeComponent(pos, end);
	if (value < 0 || value > max) {
		return false;
	}
	field = value;
	return true;
}

} // anonymous namespace

void
skipImfFixdate_FWS(const char **pos, const char *end) {
	while (*pos < end && (**pos == '\r' || **pos == '\n' || **pos == ' ' || **pos == '\t')) {
		(*pos)++;
	}
}

bool
skipImfFixdate_comment(const char **pos, const char *end) {
	// Comments do not nest: "(a(b)c)" ends after "(a(b)", and the remaining "c)" is left for the
	// next step to reject.
	const void *close = std::memchr(*pos, ')', end - *pos);
	if (close == nullptr) {
		return false;
	}
	*pos = static_cast<const char *>(close) + 1;
	return true;
}

bool
skipImfFixdate_CFWS(const char **pos, const char *end) {
	// White space and comments may alternate in any number. On failure the cursor may already have
	// moved, so the callers here pass a copy.
	while (true) {
		skipImfFixdate_FWS(pos, end);
		if (*pos < end && **pos == '(') {
			if (!skipImfFixdate_comment(pos, end)) {
				return false;
			}
		} else {
			return true;
		}
	}
}

bool
parseImfFixdate_dayOfWeek(const char **pos, const char *end) {
	const char *p = *pos;
	if (!skipImfFixdate_CFWS(&p, end) || matchName(&p, end, DAY_NAMES, 7) == -1) {
		return false;
	}
	*pos = p;
	return true;
}

bool
parseImfFixdate_day(const char **pos, const char *end, struct tm &tm) {
	return readNumberField(pos, end, 1, 2, tm.tm_mday);
}

bool
parseImfFixdate_month(const char **pos, const char *end, struct tm &tm) {
	int month = matchName(pos, end, MONTH_NAMES, 12);
	if (month == -1) {
		return false;
	}
	tm.tm_mon = month;
	return true;
}

bool
parseImfFixdate_year(const char **pos, const char *end, struct tm &tm) {
	int year;
	if (!readNumberField(pos, end, 4, 4, year)) {
		return false;
	}
	// struct tm counts years from 1900: 1994 is stored as 94.
	tm.tm_year = year - 1900;
	return true;
}

bool
parseImfFixdate_date(const char **pos, const char *end, struct tm &tm) {
	return parseImfFixdate_day(pos, end, tm)
		&& parseImfFixdate_month(pos, end, tm)
		&& parseImfFixdate_year(pos, end, tm);
}

int
parseImfFixdate_timeComponent(const char **pos, const char *end) {
	// -1 cannot be mistaken for a value, since two digits give 0 to 99.
	int result;
	if (!readNumberField(pos, end, 2, 2, result)) {
		return -1;
	}
	return result;
}

bool
parseImfFixdate_hour(const char **pos, const char *end, struct tm &tm) {
	return readTimeField(pos, end, 23, tm.tm_hour);
}

bool
parseImfFixdate_minute(const char **pos, const char *end, struct tm &tm) {
	return readTimeField(pos, end, 59, tm.tm_min);
}

bool
parseImfFixdate_second(const char **pos, const char *end, struct tm &tm) {
	// 60 is a leap second.
	return readTimeField(pos, end, 60, tm.tm_sec);
}

bool
parseImfFixdate_time(const char **pos, const char *end, struct tm &tm) {
	if (!parseImfFixdate_hour(pos, end, tm)) {
		return false;
	}
	if (*pos >= end || **pos != ':') {
		return false;
	}
	(*pos)++;
	// Reaching the end here is a failure even though seconds are optional, because a zone must
	// still follow.
	if (!parseImfFixdate_minute(pos, end, tm) || *pos >= end) {
		return false;
	}
	if (**pos == ':') {
		(*pos)++;
		return parseImfFixdate_second(pos, end, tm);
	}
	// "08:49 GMT" has no seconds; the field is set so that it does not keep what the caller's tm
	// held.
	tm.tm_sec = 0;
	return true;
}

bool
parseImfFixdate_zone(const char **pos, const char *end, int &zone) {
	const char *p = *pos;
	if (!skipImfFixdate_CFWS(&p, end) || p >= end) {
		return false;
	}

	if (*p == '+' || *p == '-') {
		bool negative = *p == '-';
		p++;
		int value;
		if (!readDigits(&p, end, 4, 4, value)) {
			return false;
		}
		zone = negative ? -value : value;
		*pos = p;
		return true;
	}

	// Both length checks come before the bytes are read, since the range need not be
	// NUL-terminated.
	std::size_t available = end - p;
	if (available >= 2 && p[0] == 'U' && p[1] == 'T') {
		zone = 0;
		*pos = p + ((available >= 3 && p[2] == 'C') ? 3 : 2);
		return true;
	}
	if (available < 3) {
		return false;
	}
	for (const NamedZone &named : NAMED_ZONES) {
		if (std::memcmp(p, named.name, 3) == 0) {
			zone = named.zone;
			*pos = p + 3;
			return true;
		}
	}
	return false;
}

bool
parseImfFixdate(const char *begin, const char *end, struct tm &tm, int &zone) {
	const char *pos = begin;
	// The parser computes neither the day of the year nor the weekday, and the day name is not
	// compared with the date.
	tm.tm_yday = -1;
	tm.tm_isdst = 0;
	if (!parseImfFixdate_dayOfWeek(&pos, end)) {
		return false;
	}
	// No white space or comment may separate the day name from the comma.
	if (pos >= end || *pos != ',') {
		return false;
	}
	pos++;
	return parseImfFixdate_date(&pos, end, tm)
		&& parseImfFixdate_time(&pos, end, tm)
		&& parseImfFixdate_zone(&pos, end, zone);
}

time_t
parsedDateToTimestamp(struct tm &tm, int zone) {
	// timegm reads the fields as UTC without the shared static storage of
	// gmtime(), which other threads may be using.
	time_t utc = timegm(&tm);
	// The fields are local time, so the offset is subtracted. Division and remainder both keep the
	// sign: -530 gives -5 hours and -30 minutes, and subtracting those -19800 seconds moves the
	// result 19800 seconds later.
	return utc - (zone / 100 * 3600 + zone % 100 * 60);
}
