// What the pool does with a failed spawn: an id, an owner-only error page
// in the temporary directory (bounded in number), the failure report in the
// log, and the "spawn_failed" hook without secrets.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <ConfigKit/Schema.h>
#include <ConfigKit/Store.h>
#include <Core/ApplicationPool/SpawnErrorProcessing.h>
#include <Core/SpawningKit/Config.h>
#include <Core/SpawningKit/Journey.h>
#include <Exceptions.h>
#include <LoggingKit/Context.h>
#include <PoolTestSupport.h>

using namespace ApplicationPool2;
using namespace TestSupport;

namespace {

// Feeds handmade spawn exceptions to processAndLogNewSpawnException() and checks what it leaves
// behind: the id in the exception, the pages on disk, the log text and the environment of the
// hook. The fixture directs the log into one temporary directory and the pages into another, so a
// test counts only its own files. The pool context keeps track of the pages it wrote and holds
// them to the number given to setMaxErrorPages(). SecretSchema provides the hook key and a secret
// key for the hook test.
class SecretSchema: public ConfigKit::Schema {
public:
	SecretSchema() {
		add("hook_spawn_failed", ConfigKit::STRING_TYPE, ConfigKit::OPTIONAL);
		add("api_password", ConfigKit::STRING_TYPE, ConfigKit::SECRET_FLAG);
		finalize();
	}
};

class SpawnErrorProcessingTest: public ::testing::Test {
protected:
	TempDir logDir;
	TempDir tmpDir;
	PoolTestContext pool;
	Options options;
	std::unique_ptr<LoggingKit::Context> logContext;
	// Declared after tmpDir and therefore destroyed before it, while the directory still exists.
	TmpdirInside tmpdirInside;

	SpawnErrorProcessingTest()
		: tmpdirInside(tmpDir)
	{
		options.appRoot = "/srv/app";
		options.appGroupName = "/srv/app (production)";
		Json::Value logConfig;
		logConfig["target"] = logDir.file("log");
		logContext.reset(new LoggingKit::Context(logConfig, ConfigKit::DummyTranslator()));
		// The global is a plain pointer to an object that the fixture owns.
		LoggingKit::context = logContext.get();
	}

	~SpawnErrorProcessingTest() {
		// The destructor body runs before the members are destroyed, so the global never points at
		// a deleted context.
		LoggingKit::context = nullptr;
	}

	// The message "the app broke" is what the tests later look for in a saved page.
	static SpawningKit::SpawnException spawnError() {
		SpawningKit::Journey journey(SpawningKit::SPAWN_DIRECTLY, false);
		journey.setStepErrored(SpawningKit::SPAWNING_KIT_PREPARATION, true);
		SpawningKit::Config config;
		return SpawningKit::SpawnException(RuntimeException("the app broke"), journey, &config);
	}

	std::string log() {
		return readFile(logDir.file("log"));
	}

	// Returns full paths in the order of the directory, which is not the order of creation, so
	// callers must not take the last one for the newest. Files with the right prefix that the pool
	// did not write are listed too.
	std::vector<std::string> errorPages() {
		std::vector<std::string> result;
		DIR *dir = opendir(tmpDir.path().c_str());
		while (struct dirent *entry = readdir(dir)) {
			std::string name = entry->d_name;
			// 14 is the length of "corvane-error-".
			if (name.compare(0, 14, "corvane-error-") == 0) {
				result.push_back(tmpDir.file(name));
			}
		}
		closedir(dir);
		return result;
	}
};

TEST_F(SpawnErrorProcessingTest, GivesAnIdSavesThePageAndReportsIt) {
	SpawningKit::SpawnException first = spawnError(), second = spawnError();
	// The id is stored in the exception passed in, which is why getId() is read only after this
	// call.
	processAndLogNewSpawnException(first, options, pool.context.get());
	processAndLogNewSpawnException(second, options, pool.context.get());
	for (const std::string &id: { first.getId(), second.getId() }) {
		ASSERT_EQ(8u, id.size());
		EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789abcdef")) << id;
	}
	EXPECT_NE(first.getId(), second.getId());

	std::vector<std::string> pages = errorPages();
	ASSERT_EQ(2u, pages.size());
	for (const std::string &page: pages) {
		struct stat buf;
		ASSERT_EQ(0, stat(page.c_str(), &buf));
		// The mask drops the file type but keeps the set-id and sticky bits, so those must be
		// clear as well.
		EXPECT_EQ(0600u, buf.st_mode & 07777) << page;
		// 1 is for the slash and 25 for the file name: 14 for the prefix, 5 for ".html" and 6 for
		// the part that varies.
		EXPECT_EQ(tmpDir.path().size() + 1 + 25, page.size()) << page;
		EXPECT_EQ(".html", page.substr(page.size() - 5));
		EXPECT_NE(std::string::npos, readFile(page).find("the app broke"));
	}
	std::string text = log();
	EXPECT_NE(std::string::npos, text.find("Could not spawn process for application /srv/app: "
		+ std::string(first.what()) + "\n"));
	// The id in the log is the one in the exception, so a user's report can be matched to its log
	// entry.
	EXPECT_NE(std::string::npos, text.find("  Error ID: " + first.getId() + "\n"));
	EXPECT_NE(std::string::npos, text.find("  Error details saved to: " + tmpDir.path()
		+ "/corvane-error-"));
}

TEST_F(SpawnErrorProcessingTest, AnUnwritableTemporaryDirectoryIsLoggedAndTheRestGoesOn) {
	// Points to a directory that does not exist, so creating the page file fails.
	setenv("TMPDIR", tmpDir.file("missing").c_str(), 1);
	SpawningKit::SpawnException e = spawnError();
	processAndLogNewSpawnException(e, options, pool.context.get());
	std::string text = log();
	EXPECT_NE(std::string::npos, text.find("Cannot render an error page: "
		"Cannot generate a temporary filename"));
	EXPECT_NE(std::string::npos, text.find("  Error ID: " + e.getId()));
	// Without a page there must be no line that names one, though the id above is still reported.
	EXPECT_EQ(std::string::npos, text.find("Error details saved to"));
}

TEST_F(SpawnErrorProcessingTest, KeepsOnlyTheNewestPagesItWrote) {
	// Has the prefix of an error page but was not written by the pool, so it neither counts
	// towards the limit nor gets removed.
	std::string foreign = tmpDir.file("corvane-error-foreign.html");
	writeFile(foreign, "not ours");
	pool.context->setMaxErrorPages(2);
	std::vector<std::string> idsInOrder;
	for (int i = 0; i < 4; i++) {
		SpawningKit::SpawnException e = spawnError();
		processAndLogNewSpawnException(e, options, pool.context.get());
		idsInOrder.push_back(e.getId());
	}
	std::vector<std::string> pages = errorPages();
	// Four errors with a limit of 2 leave the third and fourth page; the foreign file makes it 3.
	EXPECT_EQ(3u, pages.size()) << "two newest plus the foreign file";
	EXPECT_EQ("not ours", readFile(foreign));
	// The pages are joined into one text because their order is unknown; each id is then searched
	// for in the whole.
	std::string kept;
	for (const std::string &page: pages) {
		kept += readFile(page);
	}
	EXPECT_NE(std::string::npos, kept.find(idsInOrder[3]));
	EXPECT_NE(std::string::npos, kept.find(idsInOrder[2]));
	EXPECT_EQ(std::string::npos, kept.find(idsInOrder[0]));
}

TEST_F(SpawnErrorProcessingTest, LoweringTheLimitRemovesTheOldestPagesAtOnce) {
	std::string newestId;
	for (int i = 0; i < 3; i++) {
		SpawningKit::SpawnException e = spawnError();
		processAndLogNewSpawnException(e, options, pool.context.get());
		newestId = e.getId();
	}
	ASSERT_EQ(3u, errorPages().size());
	// Going from 3 pages to a limit of 1 removes two right here, without waiting for another
	// error.
	pool.context->setMaxErrorPages(1);
	std::vector<std::string> pages = errorPages();
	ASSERT_EQ(1u, pages.size());
	EXPECT_NE(std::string::npos, readFile(pages[0]).find(newestId));
}

TEST_F(SpawnErrorProcessingTest, ALimitOfZeroSavesNoPage) {
	// Zero means that no page is saved, not that the number is unlimited.
	pool.context->setMaxErrorPages(0);
	SpawningKit::SpawnException e = spawnError();
	processAndLogNewSpawnException(e, options, pool.context.get());
	EXPECT_TRUE(errorPages().empty());
	std::string text = log();
	EXPECT_NE(std::string::npos, text.find("  Error ID: " + e.getId() + "\n"));
	EXPECT_EQ(std::string::npos, text.find("Error details saved to"));
}

// Another file took the name of a page: that file is not the pool's to
// remove.
TEST_F(SpawnErrorProcessingTest, AFileThatTookTheNameOfAPageStays) {
	// With a limit of 1, the second error makes the first page due for removal.
	pool.context->setMaxErrorPages(1);
	SpawningKit::SpawnException first = spawnError();
	processAndLogNewSpawnException(first, options, pool.context.get());
	std::vector<std::string> pages = errorPages();
	ASSERT_EQ(1u, pages.size());
	// Made before the page goes, so that it cannot get the page's inode.
	std::string other = tmpDir.file("other");
	writeFile(other, "someone else's");
	// The rename puts a different file under the page's name, so a removal that went by name alone
	// would delete it.
	ASSERT_EQ(0, rename(other.c_str(), pages[0].c_str()));

	SpawningKit::SpawnException second = spawnError();
	processAndLogNewSpawnException(second, options, pool.context.get());
	EXPECT_EQ("someone else's", readFile(pages[0]));
	// The file that was left alone and the page of the second error.
	EXPECT_EQ(2u, errorPages().size());
}

TEST_F(SpawnErrorProcessingTest, TheHookSeesTheErrorAndNoSecret) {
#if defined(__SANITIZE_THREAD__)
	// The hook runs on a detached thread that still logs after its script
	// wrote the file; nothing orders that against this fixture taking the
	// logging context away, which the thread sanitizer rightly reports. The
	// process-wide context of the agents is never taken away.
	GTEST_SKIP() << "the fixture's logging context outlives no detached hook thread";
#endif
	std::string envFile = tmpDir.file("hook-env");
	std::string script = tmpDir.file("hook.sh");
	// The script writes to a ".part" file and renames it when complete, so the wait below cannot
	// see a half-written environment.
	writeFile(script, "#!/bin/sh\nenv > '" + envFile + ".part' && mv '" + envFile
		+ ".part' '" + envFile + "'\n");
	// The script has to be executable to be run as a hook.
	ASSERT_EQ(0, chmod(script.c_str(), 0700));
	SecretSchema schema;
	ConfigKit::Store store(schema);
	Json::Value values;
	values["hook_spawn_failed"] = script;
	values["api_password"] = "s3cret-value";
	std::vector<ConfigKit::Error> errors;
	ASSERT_TRUE(store.update(values, errors));
	// Must come before the error is processed, since the hook's path is taken from this
	// configuration.
	pool.context->setAgentConfig(store);

	SpawningKit::SpawnException e = spawnError();
	processAndLogNewSpawnException(e, options, pool.context.get());
	// The hook runs on its own thread; bounded wait for its output.
	struct stat buf;
	// Tries up to 1000 times, 10 ms apart, so for about 10 seconds at most.
	for (int i = 0; i < 1000 && stat(envFile.c_str(), &buf) != 0; i++) {
		usleep(10000);
	}
	std::string env = readFile(envFile);
	EXPECT_NE(std::string::npos, env.find("CORVANE_APP_ROOT=/srv/app\n"));
	EXPECT_NE(std::string::npos, env.find("CORVANE_APP_GROUP_NAME=/srv/app (production)\n"));
	EXPECT_NE(std::string::npos, env.find("CORVANE_ERROR_MESSAGE=" + std::string(e.what())));
	EXPECT_NE(std::string::npos, env.find("CORVANE_ERROR_ID=" + e.getId() + "\n"));
	EXPECT_NE(std::string::npos, env.find("CORVANE_HOOK_NAME=spawn_failed\n"));
	// Looks for the secret's value under whatever name, and then for the variable that the key
	// api_password would give.
	EXPECT_EQ(std::string::npos, env.find("s3cret-value"));
	EXPECT_EQ(std::string::npos, env.find("CORVANE_API_PASSWORD"));
}

} // namespace
