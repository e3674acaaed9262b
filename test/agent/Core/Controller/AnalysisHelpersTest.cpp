// The helpers of request analysis: cookie header splitting and one level
// of symbolic link resolution.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>
#include <Exceptions.h>
#include <TestSupport.h>
#include "Core/Controller/Controller.h"

using namespace Core;
using namespace std;

namespace {

// Owns a pool for one scope. Strings allocated from the pool die with it, so tests copy results
// into standard strings while the holder still lives.
struct PoolHolder {
	cvn_pool_t *pool = cvn_create_pool(1024);
	~PoolHolder() {
		cvn_destroy_pool(pool);
	}
};

// Takes `size` bytes from the first part's data, so the string has to be held in a single part.
string
text(const LString *str) {
	const LString *contiguous = str;
	return string(contiguous->head->data, contiguous->size);
}

TEST(AnalysisHelpersTest, CookieHeaders) {
	struct Case {
		const char *name;
		const char *header;
		vector<pair<string, string>> pairs;
	} cases[] = {
		{ "plain pairs", "a=1;b=2", { { "a", "1" }, { "b", "2" } } },
		{ "spaces around names, signs and values", "  a  =  1 ; b= 2",
		  { { "a", "1" }, { "b", "2" } } },
		{ "parts without a sign are skipped", "flag; a=1;;", { { "a", "1" } } },
		{ "only the first sign splits", "a=b=c", { { "a", "b=c" } } },
		{ "empty value", "a=", { { "a", "" } } },
	};
	for (const Case &c: cases) {
		PoolHolder holder;
		LString *header = cvn_lstr_create(holder.pool, c.header);
		Controller::CookiePairs result;
		Controller::parseCookieHeader(holder.pool, header, result);
		vector<pair<string, string>> got;
		// Converted to standard strings so that a mismatch prints readable pairs and vector
		// equality checks order and count as well.
		for (const auto &cookie: result) {
			got.push_back(make_pair(cookie.first.toString(), cookie.second.toString()));
		}
		EXPECT_EQ(c.pairs, got) << c.name;
	}
}

// The link targets need not exist, because only the link itself is read. An absolute target comes
// back as it is; a relative one is put behind the link's directory without folding "..", and a
// path that is no link is returned unchanged.
TEST(AnalysisHelpersTest, ResolveSymlink) {
	TestSupport::TempDir dir;
	string file = dir.file("plain");
	TestSupport::writeFile(file, "");
	ASSERT_EQ(0, symlink("/etc", dir.file("absolute").c_str()));
	ASSERT_EQ(0, symlink("../x/y", dir.file("relative").c_str()));
	// On Linux 4095 bytes is the longest target a link can hold (PATH_MAX less the terminator), so
	// a result cut short by a small buffer would show.
	ASSERT_EQ(0, symlink(string(4095, 'a').c_str(), dir.file("long").c_str()));

	PoolHolder holder;
	EXPECT_EQ(file, text(Controller::resolveSymlink(file, holder.pool)));
	EXPECT_EQ("/etc", text(Controller::resolveSymlink(dir.file("absolute"), holder.pool)));
	EXPECT_EQ(dir.path() + "/../x/y",
		text(Controller::resolveSymlink(dir.file("relative"), holder.pool)));
	EXPECT_EQ(dir.path() + "/" + string(4095, 'a'),
		text(Controller::resolveSymlink(dir.file("long"), holder.pool)));
	try {
		Controller::resolveSymlink(dir.file("missing"), holder.pool);
		FAIL() << "no exception";
	} catch (const FileSystemException &e) {
		// Position 0 means that the message starts with this text; what follows it is left open.
		EXPECT_EQ(0u, string(e.what()).find("Cannot resolve possible symlink '"
			+ dir.file("missing") + "'"));
		EXPECT_EQ(ENOENT, e.code());
	}
}

} // namespace
