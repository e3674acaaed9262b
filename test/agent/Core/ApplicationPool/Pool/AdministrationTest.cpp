// The pool's administrative calls: who may detach a process, the option
// records built from an API query, and detaching a whole group.
#include "PoolFixture.h"

#include <atomic>
#include <pwd.h>
#include <unistd.h>
#include <qel/thread.h>

#include <Exceptions.h>
#include <Utils/VariantMap.h>

using namespace PoolTests;
using namespace std;

namespace {

// Drives the pool's administrative calls through the shared pool fixture. A table of callers, with
// a uid, an API key or neither, is run against two groups whose processes belong to different
// users, once by pid and once by gupid. Other tests look at how option records read a query, and
// at what a detach does to waiting checkouts, later lookups and neighbouring groups. The tests
// that switch users need root and both accounts, and skip themselves without them.
const char USER_A[] = "cvn_test_a";
const char USER_B[] = "cvn_test_b";

// An unknown name gives (uid_t) -1, the same value the option records use for "no uid". The number
// is copied out at once, because getpwnam() reuses its result buffer.
uid_t
uidOf(const char *name) {
	struct passwd *pw = getpwnam(name);
	return pw == nullptr ? (uid_t) -1 : pw->pw_uid;
}

class AdministrationTest: public PoolTest {
protected:
	// A group whose processes run as `user`.
	Options runningAs(const char *groupName, const char *user) {
		Options o = options(groupName);
		o.user = user;
		o.group = user;
		o.defaultUser = "nobody";
		o.defaultGroup = "nogroup";
		o.userSwitching = true;
		return o;
	}

	// An idle process of the group (spawned when it has none); its pid.
	pid_t aProcessOf(const Options &o) {
		Checkout &checkout = getSession(o);
		pid_t pid = checkout.pid();
		checkout.release();
		// The session may end some time after release(), so this waits for the count to reach 0.
		// The null check comes first because the process may not be found.
		EXPECT_TRUE(eventually([&]() { return findProcess(pid) != nullptr
			&& findProcess(pid)->sessions == 0; }));
		return pid;
	}

	// Under the pool lock (inside eventually()) or without it.
	ProcessPtr findProcess(pid_t pid) {
		// The second argument tells the pool whether to take the lock itself, which it must not do
		// when this thread already has it. The result is null when no process has the pid.
		return pool->findProcessByPid(pid, !pool->syncher.heldByCurrentThread());
	}
};

// This has to be a macro: GTEST_SKIP() returns from the function it stands in, and inside a helper
// it would leave only the helper. The do/while makes it a single statement.
#define SKIP_UNLESS_TEST_USERS() \
	do { \
		if (geteuid() != 0 || getpwnam(USER_A) == nullptr || getpwnam(USER_B) == nullptr) { \
			GTEST_SKIP() << "needs root and the test users of scripts/setup-test-users.sh"; \
		} \
	} while (false)

enum CallerUid { NO_UID, ROOT_UID, AGENT_UID, UID_OF_A, UID_OF_B };
enum CallerKey { NO_KEY, KEY_OF_A, SUPER_KEY };

struct AuthorizationCase {
	const char *name;
	CallerUid uid;
	CallerKey key;
	// The group of the process to detach.
	const char *target;
	bool allowed;
};

// Rights go by the group of the process: A's key opens A but not B, and the uid of B's user does
// not open A. The super key and uid 0 open groups they do not belong to. Each allowed row uses up
// processes, which the loop replaces through aProcessOf().
const AuthorizationCase AUTHORIZATION_CASES[] = {
	{ "uid 0", ROOT_UID, NO_KEY, "B", true },
	{ "the agent's effective uid", AGENT_UID, NO_KEY, "B", true },
	{ "the uid A's processes run as", UID_OF_A, NO_KEY, "A", true },
	{ "another uid", UID_OF_B, NO_KEY, "A", false },
	{ "A's key against group B", NO_UID, KEY_OF_A, "B", false },
	{ "A's key against group A", NO_UID, KEY_OF_A, "A", true },
	{ "the super key", NO_UID, SUPER_KEY, "B", true },
	{ "neither uid nor key", NO_UID, NO_KEY, "A", false },
};

} // namespace

TEST_F(AdministrationTest, DetachingAProcessNeedsRightsForItsGroup) {
	SKIP_UNLESS_TEST_USERS();
	Options a = runningAs("A", USER_A);
	Options b = runningAs("B", USER_B);
	aProcessOf(a);
	aProcessOf(b);
	// Taken once, ahead of the loop. Detaching single processes leaves the group in place, so the
	// key stays valid for later rows.
	ApiKey keyOfA = group("A")->getApiKey();

	for (const AuthorizationCase &c: AUTHORIZATION_CASES) {
		SCOPED_TRACE(c.name);
		Pool::AuthenticationOptions auth;
		switch (c.uid) {
		case NO_UID: break;
		case ROOT_UID: auth.uid = 0; break;
		case AGENT_UID: auth.uid = geteuid(); break;
		case UID_OF_A: auth.uid = uidOf(USER_A); break;
		case UID_OF_B: auth.uid = uidOf(USER_B); break;
		}
		if (c.key == KEY_OF_A) {
			auth.apiKey = keyOfA;
		} else if (c.key == SUPER_KEY) {
			auth.apiKey = ApiKey::makeSuper();
		}
		const Options &target = string(c.target) == "A" ? a : b;

		// Both overloads must decide alike. An allowed call removes its process, so each round
		// asks for a fresh one.
		for (bool byGupid: { false, true }) {
			SCOPED_TRACE(byGupid ? "by gupid" : "by pid");
			pid_t pid = aProcessOf(target);
			// Read before the call, since the process cannot be looked up any more after a
			// successful detach.
			string gupid = findProcess(pid)->getGupid().toString();
			// A replacement for an earlier row's detached process may still
			// be on its way.
			ASSERT_TRUE(eventually([&]() { return !pool->isSpawning(false); }));
			// Counted only once no spawn is under way. A replacement arriving later would raise
			// the number and break the equality expected for refused calls. For allowed ones a
			// count of 2 may become 1, or be 2 again when a replacement is quick, hence "at most".
			unsigned int count = pool->getProcessCount();
			if (c.allowed) {
				EXPECT_TRUE(byGupid ? pool->detachProcess(gupid, auth)
					: pool->detachProcess(pid, auth));
				EXPECT_EQ(nullptr, findProcess(pid));
				// The group may already be spawning its replacement.
				EXPECT_LE(pool->getProcessCount(), count);
			} else {
				// Written as try and catch instead of EXPECT_THROW so that the message can be
				// checked too.
				try {
					if (byGupid) {
						pool->detachProcess(gupid, auth);
					} else {
						pool->detachProcess(pid, auth);
					}
					ADD_FAILURE() << "no SecurityException";
				} catch (const SecurityException &e) {
					EXPECT_STREQ("Operation unauthorized", e.what());
				}
				// A refusal must come before any change: the process is still found and the count
				// is the same.
				EXPECT_NE(nullptr, findProcess(pid));
				EXPECT_EQ(count, pool->getProcessCount());
				EXPECT_FALSE(pool->syncher.heldByCurrentThread());
				{
					// Nothing is left locked.
					PoolLock l(pool->syncher);
				}
			}
		}
	}
}

TEST_F(AdministrationTest, ThePoolAuthorisesByTheUsersAndKeysOfItsGroups) {
	SKIP_UNLESS_TEST_USERS();
	aProcessOf(runningAs("A", USER_A));
	ApiKey keyOfA = group("A")->getApiKey();

	EXPECT_TRUE(pool->authorizeByUid(0));
	EXPECT_TRUE(pool->authorizeByUid(geteuid()));
	EXPECT_TRUE(pool->authorizeByUid(uidOf(USER_A)));
	// Only group A exists in this test, so the pool knows no process that runs as the second user.
	EXPECT_FALSE(pool->authorizeByUid(uidOf(USER_B)));
	EXPECT_TRUE(pool->authorizeByApiKey(keyOfA));
	EXPECT_TRUE(pool->authorizeByApiKey(ApiKey::makeSuper()));
	EXPECT_FALSE(pool->authorizeByApiKey(ApiKey()));
	EXPECT_FALSE(pool->authorizeByApiKey(ApiKey("abcdefghijklmnop")));

	// Finding a group is stricter than authorising: the text must be the key of an existing group,
	// and other texts, the empty one included, give null.
	EXPECT_EQ(group("A"), pool->findGroupByApiKey(keyOfA.toStaticString()));
	EXPECT_EQ(nullptr, pool->findGroupByApiKey("abcdefghijklmnop"));
	EXPECT_EQ(nullptr, pool->findGroupByApiKey(""));
	EXPECT_EQ(nullptr, pool->findGroupByApiKey("superkey"));
}

TEST(AdministrationOptionsTest, QueryFlagsAreTrueOnlyForTheValueTrue) {
	VariantMap query;
	query.set("colorize", "true");
	// Values often read as "on", such as "1" and "yes", count as false.
	query.set("verbose", "1");
	query.set("secrets", "yes");
	Pool::InspectOptions inspect(query);
	EXPECT_TRUE(inspect.colorize);
	EXPECT_FALSE(inspect.verbose);
	EXPECT_EQ((uid_t) -1, inspect.uid);
	EXPECT_TRUE(inspect.apiKey.isEmpty());
	EXPECT_FALSE(inspect.maySeeSecrets);
	EXPECT_FALSE(Pool::ToXmlOptions(query).secrets);
	EXPECT_FALSE(Pool::ToJsonOptions(query).secrets);
	EXPECT_FALSE(Pool::ToJsonOptions(query).hasGroupFilter);

	// With the same key now set to "true", newly built records have the flag on, so it was the
	// value and not the key that kept it off.
	query.set("secrets", "true");
	EXPECT_TRUE(Pool::ToXmlOptions(query).secrets);
	EXPECT_TRUE(Pool::ToJsonOptions(query).secrets);
	EXPECT_FALSE(Pool::InspectOptions(VariantMap()).colorize);
}

// The authority comes from the key alone: the uid stays unset, and showing secrets remains a
// separate choice that is off.
TEST(AdministrationOptionsTest, MakeAuthorizedGivesTheSuperKeyAndNoSecrets) {
	Pool::InspectOptions inspect = Pool::InspectOptions::makeAuthorized();
	EXPECT_TRUE(inspect.apiKey.isSuper());
	EXPECT_EQ((uid_t) -1, inspect.uid);
	EXPECT_FALSE(inspect.maySeeSecrets);
	EXPECT_FALSE(inspect.colorize);
	EXPECT_FALSE(inspect.verbose);
	Pool::ToXmlOptions xml = Pool::ToXmlOptions::makeAuthorized();
	EXPECT_TRUE(xml.apiKey.isSuper());
	EXPECT_EQ((uid_t) -1, xml.uid);
	EXPECT_FALSE(xml.maySeeSecrets);
	EXPECT_FALSE(xml.secrets);
	EXPECT_EQ(RM_DEFAULT, Pool::RestartOptions().method);
}

TEST_F(AdministrationTest, DetachingAGroupFailsItsWaitersBeforeWaitingForItsProcesses) {
	Options o = options();
	// With one process allowed and that one busy, the next three requests cannot be served and
	// queue in the group.
	o.maxProcesses = 1;
	Checkout &busy = getSession(o);
	Checkout &w1 = get(o);
	Checkout &w2 = get(o);
	Checkout &w3 = get(o);
	{
		PoolLock l(pool->syncher);
		EXPECT_EQ(3u, pool->getGroup("app")->getWaitlist.size());
	}

	// Atomic because it is read while the other thread runs. `detached` can be a plain bool, as it
	// is read only after join().
	std::atomic<bool> returned(false);
	bool detached = false;
	// The call blocks until the group has shut down, so it needs a thread of its own while this
	// one watches the waiters.
	qel::thread detacher([&]() {
		detached = pool->detachGroupByName(string("app"));
		returned = true;
	}, "test detacher", 0);
	for (Checkout *waiter: { &w1, &w2, &w3 }) {
		ASSERT_TRUE(waiter->waitCalled());
		EXPECT_EQ("The containing Group was detached.", waiter->errorMessage());
		EXPECT_NE(nullptr, dynamic_cast<GetAbortedException *>(waiter->error().get()));
	}
	// The busy process keeps the group's shutdown from finishing.
	EXPECT_FALSE(returned);
	// The group has left the pool already, although its busy process is still finishing.
	EXPECT_EQ(0u, pool->getGroupCount());
	// Must come before join(): the detach waits for this session, and joining first would block
	// for good.
	busy.release();
	detacher.join();
	EXPECT_TRUE(detached);
	EXPECT_FALSE(pool->detachGroupByName(string("app")));
}

TEST_F(AdministrationTest, ADetachedProcessIsNotFoundAgain) {
	Checkout &busy = getSession(options());
	pid_t pid = busy.pid();
	// The pointer keeps the process object alive, so it can be handed to detachProcess() again
	// after it has left the pool.
	ProcessPtr process = findProcess(pid);
	ASSERT_NE(nullptr, process);
	string gupid = process->getGupid().toString();
	EXPECT_TRUE(pool->detachProcess(process));

	Pool::AuthenticationOptions root;
	// With full rights, false can only mean "not found"; a lack of rights would throw instead.
	root.uid = 0;
	EXPECT_FALSE(pool->detachProcess(pid, root));
	EXPECT_FALSE(pool->detachProcess(gupid, root));
	EXPECT_FALSE(pool->detachProcess(process));
	EXPECT_EQ(nullptr, pool->findProcessByGupid(gupid));
	// The group may already be spawning (or have spawned) a replacement.
	for (const ProcessPtr &other: pool->getProcesses()) {
		EXPECT_NE(pid, other->getPid());
	}
	busy.release();
}

TEST_F(AdministrationTest, DetachingByApiKey) {
	getSession(options("A")).release();
	getSession(options("B")).release();
	// The text is copied into a string of its own, because the group it came from is gone after
	// the detach.
	string keyOfA = group("A")->getApiKey().toStaticString().toString();
	// A key that no group has gives false and leaves the groups alone.
	EXPECT_FALSE(pool->detachGroupByApiKey("abcdefghijklmnop"));
	EXPECT_TRUE(pool->detachGroupByApiKey(keyOfA));
	EXPECT_EQ(nullptr, group("A"));
	EXPECT_NE(nullptr, group("B"));
}
