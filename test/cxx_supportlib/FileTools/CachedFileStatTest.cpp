/*
 * Tests a stat cache by changing files behind its back: an answer that does not follow the change
 * came from the cache. Where expiry matters the clock is forced, so a test steps through time
 * instead of waiting. The forced time is shared state, so the fixture releases it after each test.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <FileTools/CachedFileStat.h>
#include <SystemTools/SystemTime.h>

#include "TestSupport.h"

using namespace TestSupport;

extern "C" int runCachedFileStatCTest(const char *existingFile, const char *missingFile);

namespace {

class CachedFileStatTest: public ::testing::Test {
protected:
	TempDir dir;
	struct stat buf;

	void TearDown() override {
		SystemTime::releaseAll();
	}
};

} // anonymous namespace


TEST_F(CachedFileStatTest, ResultsAreReusedWithinTheThrottleInterval) {
	SystemTime::force(1000);
	CachedFileStat cstat;
	std::string path = dir.file("later");

	errno = 0;
	EXPECT_EQ(-1, cstat.stat(path, &buf, 1));
	EXPECT_EQ(ENOENT, errno);
	writeFile(path, "12345");

	// The cached failure is repeated, errno included.
	errno = 0;
	EXPECT_EQ(-1, cstat.stat(path, &buf, 1));
	EXPECT_EQ(ENOENT, errno);

	// The entry dates from 1000, so with an interval of 1 it has expired at 1001 and the new file
	// is seen.
	SystemTime::force(1001);
	EXPECT_EQ(0, cstat.stat(path, &buf, 1));
	EXPECT_EQ(5, buf.st_size);

	// A clock that went backwards counts as expired.
	unlink(path.c_str());
	SystemTime::force(900);
	EXPECT_EQ(-1, cstat.stat(path, &buf, 1));
}

TEST_F(CachedFileStatTest, ThrottleRateZeroAlwaysLooksAgain) {
	SystemTime::force(1000);
	CachedFileStat cstat;
	std::string path = dir.file("file");
	EXPECT_EQ(-1, cstat.stat(path, &buf, 0));
	writeFile(path, "x");
	EXPECT_EQ(0, cstat.stat(path, &buf, 0));
}

TEST_F(CachedFileStatTest, EvictsTheLeastRecentlyUsed) {
	SystemTime::force(1000);
	CachedFileStat cstat(2);
	std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c");

	cstat.stat(a, &buf, 100);
	cstat.stat(b, &buf, 100);
	// Touching a again leaves b as the oldest of the two entries, so adding c pushes out b.
	cstat.stat(a, &buf, 100);
	cstat.stat(c, &buf, 100);
	EXPECT_EQ(2u, cstat.size());

	// a is still cached (its missing status sticks); b was evicted, so its
	// next lookup is a real stat() that sees the new file.
	writeFile(a, "x");
	writeFile(b, "x");
	// a has to be asked before b. The cache holds a and c, with a the older; looking up b first
	// would evict a, whose next lookup would then find the file.
	EXPECT_EQ(-1, cstat.stat(a, &buf, 100));
	EXPECT_EQ(0, cstat.stat(b, &buf, 100));
}

TEST_F(CachedFileStatTest, UnlimitedSize) {
	// A size of 0 means no limit.
	CachedFileStat cstat(0);
	for (int i = 0; i < 100; i++) {
		cstat.stat(dir.file(std::to_string(i)), &buf, 10);
	}
	EXPECT_EQ(100u, cstat.size());
}

TEST_F(CachedFileStatTest, CInterface) {
	std::string existing = dir.file("exists");
	writeFile(existing, "abc");
	EXPECT_EQ(0, runCachedFileStatCTest(existing.c_str(), dir.file("missing").c_str()));
}
