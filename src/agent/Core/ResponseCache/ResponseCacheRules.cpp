/*
 * Builds cache keys, judges cacheability and turns HTTP dates and age directives into expiry
 * times. A key takes two steps that must agree byte for byte: calculateKeyLength gives the size,
 * the caller allocates it, and generateKey fills it. For expiry, determineExpiryDate tries an age
 * directive first, then Expires, then an estimate from Last-Modified, and a fixed span last.
 * Header values in several parts are joined in the caller's pool before they are searched or
 * parsed.
 */
#include "Core/ResponseCache/ResponseCacheRules.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <http_parser.h>
#include <StrIntTools/DateParsing.h>
#include <StrIntTools/StrIntUtils.h>

namespace Core {
namespace ResponseCacheRules {

namespace {

// The view borrows the string's bytes, so it must not outlive them or the pool. Callers rule out
// null first.
StaticString
contiguousView(const LString *value, cvn_pool_t *pool) {
	const LString *contiguous = cvn_lstr_make_contiguous(value, pool);
	return StaticString(contiguous->head->data, contiguous->size);
}

char
lowerCase(char c) {
	return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
}

// Position of `needle` (lower case) in `haystack`, any case; npos if none.
size_t
findIgnoringCase(const StaticString &haystack, const StaticString &needle) {
	if (needle.size() > haystack.size()) {
		return StaticString::npos;
	}
	// Only the haystack is lowered, so a capital in `needle` would never match.
	for (size_t i = 0; i + needle.size() <= haystack.size(); i++) {
		size_t j = 0;
		while (j < needle.size() && lowerCase(haystack[i + j]) == needle[j]) {
			j++;
		}
		if (j == needle.size()) {
			return i;
		}
	}
	return StaticString::npos;
}

// -1: not an IMF-fixdate.
time_t
parseHttpDate(const StaticString &text) {
	struct tm tm;
	int zone = 0;
	// Zeroed so that a field the parser leaves alone does not reach the conversion as garbage.
	std::memset(&tm, 0, sizeof(tm));
	if (!parseImfFixdate(text.data(), text.data() + text.size(), tm, zone)) {
		return -1;
	}
	return parsedDateToTimestamp(tm, zone);
}

// The seconds of an age directive ("max-age", "s-maxage") of a
// Cache-Control value: -1 without the directive, 0 for none, no number or
// the directive at the very end of the value.
long long
ageDirectiveOf(const StaticString &cacheControl, const StaticString &directive) {
	size_t pos = findIgnoringCase(cacheControl, directive);
	if (pos == StaticString::npos) {
		return -1;
	}
	// The number starts after the character following the name ("=").
	size_t start = pos + directive.size() + 1;
	// "max-age=60" gives pos 0 and start 8, leaving "60". A bare "max-age" has size 7, so start 8
	// lies past the end and must not reach substr.
	if (start > cacheControl.size()) {
		return 0;
	}
	return stringToUint(cacheControl.substr(start));
}

// This cache is shared by every client: "s-maxage", when present, rules
// over "max-age".
long long
sharedMaxAgeOf(const StaticString &cacheControl) {
	long long sharedMaxAge = ageDirectiveOf(cacheControl, "s-maxage");
	// A found 0 also wins: "max-age=60, s-maxage=0" gives 0. The search for "max-age" below cannot
	// hit "s-maxage", which has no hyphen before "age".
	if (sharedMaxAge != -1) {
		return sharedMaxAge;
	}
	return ageDirectiveOf(cacheControl, "max-age");
}

// From the start of the host to the end of the port when there is one,
// otherwise the host alone. REQUIRES: the URL has a host.
StaticString
extractHostNameWithPortFromParsedUrl(const StaticString &url,
	const struct http_parser_url &parsedUrl)
{
	size_t begin = parsedUrl.field_data[UF_HOST].off;
	size_t end = begin + parsedUrl.field_data[UF_HOST].len;
	if (parsedUrl.field_set & (1 << UF_PORT)) {
		end = parsedUrl.field_data[UF_PORT].off + parsedUrl.field_data[UF_PORT].len;
	}
	return url.substr(begin, end - begin);
}

} // namespace

unsigned int
calculateKeyLength(const KeyParts &parts) {
	// The 2 covers the scheme letter and the newline after the host. Host "a.com" and path "/x"
	// give 5 + 2 + 2 = 9; a group "web" adds 3 + 1, making 13.
	unsigned int length = (parts.host == NULL ? 0 : parts.host->size) + 2
		+ parts.path.size();
	if (parts.groupName != NULL) {
		length += parts.groupName->size + 1;
	}
	if (parts.varyCookie != NULL) {
		length += parts.varyCookie->size + 1;
	}
	// 0 is free to mean "too long", since a real key has at least 2 bytes.
	return length > MAX_KEY_LENGTH ? 0 : length;
}

void
generateKey(const KeyParts &parts, char *output, unsigned int size) {
	char *pos = output;
	const char *end = output + size;
	pos = appendData(pos, end, parts.https ? "S" : "H", 1);
	pos = appendData(pos, end, parts.host);
	pos = appendData(pos, end, "\n", 1);
	pos = appendData(pos, end, parts.path.data(), parts.path.size());
	// The order matters beyond this function: ResponseCache::invalidatePath reuses everything
	// after the path as one tail, and keyCookieOffset counts the cookie back from the key's end.
	if (parts.groupName != NULL) {
		pos = appendData(pos, end, "\n", 1);
		pos = appendData(pos, end, parts.groupName);
	}
	if (parts.varyCookie != NULL) {
		pos = appendData(pos, end, "\n", 1);
		pos = appendData(pos, end, parts.varyCookie);
	}
}

bool
statusCodeIsCacheableByDefault(unsigned int code) {
	// prepareRequestForStoring asks this before it reads Cache-Control, so a 302 is refused even
	// with a max-age.
	switch (code) {
	case 200:
	case 203:
	case 204:
	case 300:
	case 301:
	case 404:
	case 405:
	case 410:
	case 414:
	case 501:
		return true;
	default:
		return false;
	}
}

bool
containsDirective(const LString *value, cvn_pool_t *pool, const StaticString &directive) {
	if (value == NULL || value->size == 0) {
		return false;
	}
	return findIgnoringCase(contiguousView(value, pool), directive) != StaticString::npos;
}

time_t
parseDate(cvn_pool_t *pool, const LString *dateHeader, double now) {
	if (dateHeader == NULL || dateHeader->size == 0) {
		return (time_t) now;
	}
	// On -1, store() gives up before it reserves a slot, so no older entry is evicted.
	return parseHttpDate(contiguousView(dateHeader, pool));
}

time_t
determineExpiryDate(cvn_pool_t *pool, const LString *cacheControl,
	const LString *expires, const LString *lastModified, double now)
{
	time_t truncatedNow = (time_t) now;
	long long maxAge = -1;
	if (cacheControl != NULL && cacheControl->size > 0) {
		maxAge = sharedMaxAgeOf(contiguousView(cacheControl, pool));
	}
	// 0 and -1 differ here: 0 refuses storing at once, while -1 means no age directive and moves
	// on to Expires.
	if (maxAge == 0) {
		return -1;
	} else if (maxAge > 0) {
		return truncatedNow + maxAge;
	}

	// An Expires that does not parse yields -1 and so refuses storing; Last-Modified is not tried
	// instead.
	if (expires != NULL) {
		// A past time is kept: such an entry is simply never fresh.
		return parseHttpDate(contiguousView(expires, pool));
	}

	if (lastModified != NULL) {
		time_t lastModifiedTime = parseHttpDate(contiguousView(lastModified, pool));
		if (lastModifiedTime == -1) {
			return truncatedNow + 1;
		} else if (lastModifiedTime < now) {
			// A tenth of the document's age, but at least one second. With now 1000, a change at
			// 400 gives 60 and expiry 1060; a change at 995 gives 0.5, raised to 1, and expiry
			// 1001.
			double freshness = std::max(0.1 * (truncatedNow - lastModifiedTime), 1.0);
			return (time_t) (now + freshness);
		}
	}
	// Reached without Last-Modified or with one that is not in the past, for example with only
	// "Cache-Control: public". A now of 1000.6 rounds to 1001 and gives 1011.
	return (time_t) std::llround(now) + 10;
}

bool
parseAbsoluteUrl(const StaticString &url, AbsoluteUrl &result) {
	struct http_parser_url parsed;
	http_parser_url_init(&parsed);
	if (http_parser_parse_url(url.data(), url.size(), 0, &parsed) != 0
		|| !(parsed.field_set & (1 << UF_HOST)))
	{
		// `result` is not filled in on this path, so callers must check the return value first.
		return false;
	}
	result.hostWithPort = extractHostNameWithPortFromParsedUrl(url, parsed);
	if (parsed.field_set & (1 << UF_PATH)) {
		result.path = url.substr(parsed.field_data[UF_PATH].off,
			parsed.field_data[UF_PATH].len);
	} else {
		result.path = StaticString("/", 1);
	}
	result.hasScheme = (parsed.field_set & (1 << UF_SCHEMA)) != 0;
	result.https = result.hasScheme
		&& url.substr(parsed.field_data[UF_SCHEMA].off,
			parsed.field_data[UF_SCHEMA].len) == "https";
	return true;
}

bool
equalsIgnoringCase(const StaticString &a, const LString *b) {
	// Equal sizes keep a[i] in range below, where `i` runs on across the parts of `b`.
	if (a.size() != b->size) {
		return false;
	}
	size_t i = 0;
	for (const LString::Part *part = b->head; part != NULL; part = part->next) {
		for (unsigned int j = 0; j < part->size; j++, i++) {
			if (lowerCase(a[i]) != lowerCase(part->data[j])) {
				return false;
			}
		}
	}
	return true;
}

} // namespace ResponseCacheRules
} // namespace Core
