#include <gtest/gtest.h>
#include <ServerKit/CookieUtils.h>
#include "HttpFixture.h"

using namespace ServerKit;

namespace {

class CookieUtilsTest: public ::testing::Test, public HttpFixture {
protected:
	// The cookie's value, or "<none>".
	std::string find(const LString *value, const std::string &name) {
		LString *nameStr = lstring(name, {});
		LString *result = findCookie(pool, value, nameStr);
		return result == NULL ? "<none>" : lstringToString(result);
	}
};

struct CookieCase {
	const char *header;
	const char *name;
	const char *expected;
};

// Names match whole and by case, and only the first '=' separates: "a=b=c" gives "b=c". Empty
// parts are skipped, but one without '=' hides the cookie after it.
const CookieCase COOKIE_CASES[] = {
	{ "a=1; b=2", "b", "2" },
	{ "a=1; b=2", "a", "1" },
	{ "a= 1", "a", " 1" },
	{ "a =1", "a", "<none>" },
	{ "a=b=c", "a", "b=c" },
	{ "x=1; flag; a=2", "a", "<none>" },
	{ "a=", "a", "" },
	{ "=x; a=1", "a", "1" },
	{ "=x; a=1", "", "x" },
	{ "ab=1; b=2", "b", "2" },
	{ "a=1;b=2;;  c=3", "c", "3" },
	{ "A=1", "a", "<none>" },
	{ "a=1", "ab", "<none>" },
	{ "noequals", "noequals", "<none>" },
};

} // namespace

TEST_F(CookieUtilsTest, FindsCookiesAtEverySplitOfTheValue) {
	for (const CookieCase &c: COOKIE_CASES) {
		std::string header = c.header;
		EXPECT_EQ(c.expected, find(lstring(header, {}), c.name)) << header;
		for (size_t split = 1; split < header.size(); split++) {
			EXPECT_EQ(c.expected, find(lstring(header, {split}), c.name))
				<< header << " split at " << split;
		}
		std::vector<size_t> everyByte;
		for (size_t i = 1; i < header.size(); i++) {
			everyByte.push_back(i);
		}
		EXPECT_EQ(c.expected, find(lstring(header, everyByte), c.name)) << header << " byte by byte";
	}
}

TEST_F(CookieUtilsTest, EmptyValueHasNoCookies) {
	EXPECT_EQ("<none>", find(lstring("", {}), "a"));
}

TEST_F(CookieUtilsTest, ResultRefersToTheHeaderBytes) {
	std::string header = "sid=abc; x=1";
	LString *value = lstring(header, {5});
	LString *result = findCookie(pool, value, lstring("sid", {}));
	ASSERT_NE(nullptr, result);
	// The value starts after the 4 bytes of "sid=". The cut at 5 leaves "a" and "bc" in different
	// parts, yet the head still points into the header's own bytes.
	EXPECT_EQ(header.data() + 4, result->head->data);
	EXPECT_EQ(3u, result->size);
}
