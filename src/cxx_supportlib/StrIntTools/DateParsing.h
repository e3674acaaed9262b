// Parsing of HTTP dates («Sun, 06 Nov 1994 08:49:37 GMT», the IMF-fixdate of
// RFC 7231) into a broken-down time and a zone offset, and their conversion
// to seconds since the epoch. As lenient as the RFC 5322 date-time syntax it
// follows: comments and folding white space between the parts, one-digit
// days, optional seconds and the named North-American zones.
//
// Works on a byte range [begin, end) that need not be NUL-terminated and
// never reads past `end`. Stateless; any thread may call these.
#ifndef _CORVANE_STR_INT_TOOLS_DATE_PARSING_H_
#define _CORVANE_STR_INT_TOOLS_DATE_PARSING_H_

#include <ctime>

// Fills tm_mday, tm_mon, tm_year, tm_hour, tm_min and tm_sec, with tm_yday
// -1 and tm_isdst 0, and sets `zone` to the offset as a signed HHMM number
// («-0500» gives -500). Returns false on any mismatch; `tm` may then hold
// some fields and `zone` is unchanged. Trailing bytes are ignored.
bool parseImfFixdate(const char *begin, const char *end, struct tm &tm, int &zone);

// Seconds since the epoch of a parsed date; normalises `tm` in place.
time_t parsedDateToTimestamp(struct tm &tm, int zone);

// Any run of CR, LF, space and tab.
void skipImfFixdate_FWS(const char **pos, const char *end);
// White space and "(...)" comments; false for an unterminated comment.
bool skipImfFixdate_CFWS(const char **pos, const char *end);
// A "(" up to and including the next ")"; false when there is none.
bool skipImfFixdate_comment(const char **pos, const char *end);

// The grammar steps: each advances `*pos` on success.
bool parseImfFixdate_dayOfWeek(const char **pos, const char *end);
bool parseImfFixdate_date(const char **pos, const char *end, struct tm &tm);
bool parseImfFixdate_day(const char **pos, const char *end, struct tm &tm);
bool parseImfFixdate_month(const char **pos, const char *end, struct tm &tm);
bool parseImfFixdate_year(const char **pos, const char *end, struct tm &tm);
bool parseImfFixdate_time(const char **pos, const char *end, struct tm &tm);
// Two digits surrounded by optional CFWS: their value, or -1.
int parseImfFixdate_timeComponent(const char **pos, const char *end);
bool parseImfFixdate_hour(const char **pos, const char *end, struct tm &tm);
bool parseImfFixdate_minute(const char **pos, const char *end, struct tm &tm);
bool parseImfFixdate_second(const char **pos, const char *end, struct tm &tm);
bool parseImfFixdate_zone(const char **pos, const char *end, int &zone);

#endif /* _CORVANE_STR_INT_TOOLS_DATE_PARSING_H_ */
