#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include <SystemTools/UserDatabase.h>

namespace {

// An id that no account has, or 0 when every candidate is taken.
template<typename Lookup>
unsigned int
unusedId(unsigned int candidate, Lookup lookup) {
	for (unsigned int id = candidate; id < candidate + 1000; id++) {
		if (!lookup(id)) {
			return id;
		}
	}
	return 0;
}

} // anonymous namespace


TEST(UserDatabaseTest, LookupsDistinguishMissingEntries) {
	OsUser user;
	ASSERT_TRUE(lookupSystemUserByUid(0, user));
	EXPECT_STREQ("root", user.pwd.pw_name);
	EXPECT_EQ(0u, user.pwd.pw_uid);
	ASSERT_TRUE(lookupSystemUserByName("root", user));
	EXPECT_EQ(0u, user.pwd.pw_uid);
	EXPECT_FALSE(lookupSystemUserByName("corvane-no-such-user", user));

	OsGroup group;
	ASSERT_TRUE(lookupSystemGroupByGid(0, group));
	EXPECT_STREQ("root", group.grp.gr_name);
	EXPECT_FALSE(lookupSystemGroupByName("corvane-no-such-group", group));
}

TEST(UserDatabaseTest, NamesFallBackToNumbers) {
	EXPECT_EQ("root", lookupSystemUsernameByUid(0));
	unsigned int uid = unusedId(54321, [](unsigned int id) {
		OsUser user;
		return lookupSystemUserByUid(id, user);
	});
	ASSERT_NE(0u, uid);
	EXPECT_EQ("UID " + std::to_string(uid), lookupSystemUsernameByUid(uid));
	EXPECT_EQ(std::to_string(uid), lookupSystemUsernameByUid(uid, true));
	EXPECT_EQ("UID -1", lookupSystemUsernameByUid((uid_t) -1));

	unsigned int gid = unusedId(777, [](unsigned int id) {
		OsGroup group;
		return lookupSystemGroupByGid(id, group);
	});
	ASSERT_NE(0u, gid);
	EXPECT_EQ("GID " + std::to_string(gid), lookupSystemGroupnameByGid(gid));
	EXPECT_EQ(std::to_string(gid), lookupSystemGroupnameByGid(gid, true));
}

TEST(UserDatabaseTest, HomeDirComesFromHomeOrTheDatabase) {
	const char *old = getenv("HOME");
	std::string saved = old == nullptr ? "" : old;

	setenv("HOME", "/somewhere", 1);
	EXPECT_EQ("/somewhere", getHomeDir());

	setenv("HOME", "", 1);
	OsUser user;
	ASSERT_TRUE(lookupSystemUserByUid(getuid(), user));
	EXPECT_EQ(std::string(user.pwd.pw_dir), getHomeDir());

	if (old == nullptr) {
		unsetenv("HOME");
	} else {
		setenv("HOME", saved.c_str(), 1);
	}
}
