/*
 * Runs the detector on real directory trees and compares each detection as one line of text. The
 * fixture supplies a temporary directory and a finalized registry, and describe() turns a result
 * into the text that the tables expect. Root and document root cases check which application type
 * is found and from which directory; the cache cases force the wall clock, so that the age of a
 * remembered config is exact. The remaining tests cover failures, use from several threads, the
 * registry precondition and the C interface, whose checks run in a C function that returns 0 on
 * success.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include <AppTypeDetector/Detector.h>
#include <Exceptions.h>
#include <SystemTools/SystemTime.h>

#include "Outcome.h"
#include "TestSupport.h"

using namespace TestSupport;
using namespace AppTypeDetectorTest;
using AppTypeDetector::Detector;

namespace {

// Gives a result one comparable form, such as "wrapper ruby" or "command ./server". The wrapper is
// tested before the command, so a result holding both would read as a wrapper only;
// ApplicationRoots therefore checks separately that the two never occur together.
std::string
describe(const Detector::Result &result) {
	if (result.isNull()) {
		return "null";
	} else if (result.wrapperRegistryEntry != nullptr) {
		return "wrapper " + result.wrapperRegistryEntry->language.toString();
	} else {
		return "command " + result.appStartCommand;
	}
}

class DetectorTest: public ::testing::Test {
protected:
	TempDir dir;
	WrapperRegistry::Registry registry;

	void SetUp() override {
		// Detector's constructor asserts that its registry is finalized, so this has to happen
		// before a test body creates one.
		registry.finalize();
	}

	void TearDown() override {
		// The forced time is global to the process. Without this a later test would still see a
		// clock standing at, say, 1000.
		SystemTime::releaseAll();
	}

	// Creates `root` and in it the given files; names ending in "/" are
	// directories.
	std::string makeRoot(const std::string &name, const std::vector<std::string> &files) {
		// Entries are created in the order given and no parent directories are made for them, so a
		// nested name needs its directory listed before it.
		std::string root = dir.file(name);
		mkdir(root.c_str(), 0755);
		for (const std::string &file: files) {
			// back() is undefined on an empty string, hence the check for emptiness first.
			if (!file.empty() && file.back() == '/') {
				mkdir((root + "/" + file).c_str(), 0755);
			} else {
				writeFile(root + "/" + file, "");
			}
		}
		return root;
	}

	void writeConfig(const std::string &root, const std::string &content) {
		writeFile(root + "/Corvanefile.json", content);
	}
};

struct RootCase {
	const char *name;
	std::vector<std::string> files;
	// Null for no Corvanefile.json.
	const char *config;
	// In the form that describe() returns.
	const char *expected;
};

// Rows with several startup files fix the precedence: Python, Ruby, Node.js, then Meteor, with a
// non-empty configured command ahead of them all. The order of the files in a row does not matter:
// { "app.js", "config.ru" } still gives Ruby.
const RootCase ROOT_CASES[] = {
	{ "Ruby", { "config.ru" }, nullptr, "wrapper ruby" },
	{ "Node.js", { "app.js" }, nullptr, "wrapper nodejs" },
	{ "Python", { "corvane_wsgi.py" }, nullptr, "wrapper python" },
	{ "Python beats Ruby", { "config.ru", "corvane_wsgi.py" }, nullptr, "wrapper python" },
	{ "Ruby beats Node.js", { "app.js", "config.ru" }, nullptr, "wrapper ruby" },
	{ "Node.js beats Meteor", { ".meteor/", "app.js" }, nullptr, "wrapper nodejs" },
	{ "only a .meteor directory", { ".meteor/" }, nullptr, "wrapper meteor" },
	{ "a startup file that is a directory", { "config.ru/" }, nullptr, "wrapper ruby" },
	{ "the command wins", { "config.ru", "corvane_wsgi.py" },
		"{\"app_start_command\": \"./server --port=$PORT\"}", "command ./server --port=$PORT" },
	{ "the command alone", { }, "{\"app_start_command\": \"./server\"}", "command ./server" },
	{ "an empty command still probes", { "app.js" }, "{\"app_start_command\": \"\"}",
		"wrapper nodejs" },
	{ "a config without a command", { "config.ru" },
		"{\"app_supports_vindra_protocol\": true}", "wrapper ruby" },
	{ "nothing", { "index.html", "public/" }, nullptr, "null" },
	{ "look-alike names", { "Config.ru", "app.js.bak", "meteor/" }, nullptr, "null" },
};

} // anonymous namespace

TEST_F(DetectorTest, ApplicationRoots) {
	Detector detector(registry);
	// Gives each case its own directory (app0, app1 and so on), so that neither files nor a config
	// remembered by the shared detector carry over from one case to the next.
	unsigned int number = 0;
	for (const RootCase &c: ROOT_CASES) {
		SCOPED_TRACE(c.name);
		std::string root = makeRoot("app" + std::to_string(number++), c.files);
		if (c.config != nullptr) {
			writeConfig(root, c.config);
		}
		Detector::Result result = detector.checkAppRoot(root);
		EXPECT_EQ(c.expected, describe(result));
		// describe() would hide a command that accompanies a wrapper, so the exclusion is checked
		// here.
		EXPECT_FALSE(result.wrapperRegistryEntry != nullptr && !result.appStartCommand.empty());
		// The entry is the registry's own.
		if (result.wrapperRegistryEntry != nullptr) {
			// Compares addresses, not contents: an equal copy of the entry would fail.
			EXPECT_EQ(&registry.lookup(result.wrapperRegistryEntry->language),
				result.wrapperRegistryEntry);
		}
	}
}

// The application root is the parent of the document root. The flag decides whose parent: with
// plain/public linking to ruby/public, it is plain without resolving and ruby with it.
TEST_F(DetectorTest, DocumentRoots) {
	std::string ruby = makeRoot("ruby", { "config.ru", "public/" });
	std::string plain = makeRoot("plain", { });
	std::string linkedPublic = plain + "/public";
	// The plain root holds no startup file, so "wrapper ruby" can only come from following the
	// link.
	ASSERT_EQ(0, symlink((ruby + "/public").c_str(), linkedPublic.c_str()));
	// A relative link, resolved against the link's directory.
	std::string relativePublic = plain + "/relative";
	// The target is joined to the link's directory without being normalized, which is why the
	// expected application root is plain/../ruby, not ruby.
	ASSERT_EQ(0, symlink("../ruby/public", relativePublic.c_str()));

	struct Case {
		const char *name;
		std::string documentRoot;
		bool resolveFirstSymlink;
		std::string appRoot;
		const char *expected;
	} cases[] = {
		{ "a plain document root", ruby + "/public", false, ruby, "wrapper ruby" },
		{ "a plain one, resolving", ruby + "/public", true, ruby, "wrapper ruby" },
		{ "a link, not resolved", linkedPublic, false, plain, "null" },
		{ "a link, resolved", linkedPublic, true, ruby, "wrapper ruby" },
		{ "a relative link, resolved", relativePublic, true, plain + "/../ruby",
			"wrapper ruby" },
	};

	Detector detector(registry);
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		// A marker that no case expects, so a call that leaves the output string alone fails the
		// comparison below.
		std::string appRoot = "untouched";
		EXPECT_EQ(c.expected, describe(detector.checkDocumentRoot(c.documentRoot,
			c.resolveFirstSymlink, &appRoot)));
		EXPECT_EQ(c.appRoot, appRoot);
	}
	// The output string is optional; detection works the same without it.
	EXPECT_EQ("wrapper ruby", describe(detector.checkDocumentRoot(linkedPublic, true)));
}

// The string that receives the derived root may be the one that holds the
// document root: the detection goes on with the root it derived.
TEST_F(DetectorTest, DerivedRootMayOverwriteTheDocumentRoot) {
	std::string ruby = makeRoot("a-root-long-enough-for-the-heap", { "config.ru", "public/" });
	Detector detector(registry);
	for (bool resolveFirstSymlink: { false, true }) {
		SCOPED_TRACE(resolveFirstSymlink);
		// Passed both as the input and as the output. Writing the derived root replaces the very
		// text it was derived from, so nothing may refer to the old contents afterwards.
		std::string text = ruby + "/public";
		EXPECT_EQ("wrapper ruby", describe(detector.checkDocumentRoot(text,
			resolveFirstSymlink, &text)));
		EXPECT_EQ(ruby, text);
	}
}

TEST_F(DetectorTest, Failures) {
	std::string broken = makeRoot("broken", { "config.ru" });
	// Valid JSON but not an object, so this reaches the top-level type check instead of failing in
	// the parser.
	writeConfig(broken, "[]");
	std::string tooLong(4097, 'a');

	Detector detector(registry);
	EXPECT_EQ("RuntimeException: Config file " + broken + "/Corvanefile.json is not valid: "
		"top-level JSON object expected",
		outcomeOf([&]() { return describe(detector.checkAppRoot(broken)); }));
	// Resolving the link fails on the long text before any config is looked for. The check after
	// this one appends "/x", so that the derived application root is the long text itself, and
	// there the system call reports the error.
	EXPECT_EQ("RuntimeException: Not enough buffer space",
		outcomeOf([&]() { return describe(detector.checkDocumentRoot(tooLong, true)); }));
	// Not resolved, the same text is only a path that does not exist.
	EXPECT_EQ("FileSystemException(errno " + std::to_string(ENAMETOOLONG) + "): Error opening '"
		+ tooLong + "/Corvanefile.json' for reading",
		outcomeOf([&]() { return describe(detector.checkDocumentRoot(tooLong + "/x", false)); }));
}

// The cache remembers a root's config for the throttle rate after each read,
// on the forced wall clock.
TEST_F(DetectorTest, ConfigCacheThrottle) {
	// The startup file makes an empty config visible: "{}" falls back to "wrapper ruby".
	std::string root = makeRoot("app", { "config.ru" });
	struct Step {
		time_t now;
		// Null: leave the file as it is.
		const char *newConfig;
		const char *expected;
	};
	// With rate 10, the read at 1000 holds through 1009, and at 1010 the file is read again and
	// gives "two". That read starts a new period, so "{}" written at 1019 shows only at 1020. The
	// "[]" at 1025 would throw if it were read, so getting "wrapper ruby" proves that the cached
	// config was used.
	struct Case {
		const char *name;
		unsigned int throttleRate;
		std::vector<Step> steps;
	} cases[] = {
		{ "rate 0 reads every time", 0, {
			{ 1000, "{\"app_start_command\": \"one\"}", "command one" },
			{ 1000, "{\"app_start_command\": \"two\"}", "command two" },
			{ 1000, "{}", "wrapper ruby" },
		} },
		{ "rate 10 keeps the config until 10 s after the last read", 10, {
			{ 1000, "{\"app_start_command\": \"one\"}", "command one" },
			{ 1009, "{\"app_start_command\": \"two\"}", "command one" },
			{ 1010, nullptr, "command two" },
			{ 1019, "{}", "command two" },
			{ 1020, nullptr, "wrapper ruby" },
			{ 1025, "[]", "wrapper ruby" },
		} },
	};

	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		// Both cases use the same root, so each needs a new detector; a shared one would start the
		// second case with the first one's cached config.
		Detector detector(registry, nullptr, nullptr, c.throttleRate);
		for (const Step &step: c.steps) {
			SCOPED_TRACE(step.now);
			SystemTime::force(step.now);
			if (step.newConfig != nullptr) {
				writeConfig(root, step.newConfig);
			}
			EXPECT_EQ(step.expected, describe(detector.checkAppRoot(root)));
		}
	}
}

// A failed read must neither replace the cached config nor restart its period. Had the failure at
// 1010 counted as a read, the check at 1011 would return "command one" instead of throwing.
TEST_F(DetectorTest, FailedReadLeavesTheCacheAsItWas) {
	std::string root = makeRoot("app", { });
	writeConfig(root, "{\"app_start_command\": \"one\"}");
	Detector detector(registry, nullptr, nullptr, 10);
	SystemTime::force(1000);
	EXPECT_EQ("command one", describe(detector.checkAppRoot(root)));

	writeConfig(root, "[]");
	SystemTime::force(1010);
	EXPECT_THROW(detector.checkAppRoot(root), RuntimeException);
	// Still stale, so read again, and still broken.
	SystemTime::force(1011);
	EXPECT_THROW(detector.checkAppRoot(root), RuntimeException);

	writeConfig(root, "{\"app_start_command\": \"two\"}");
	EXPECT_EQ("command two", describe(detector.checkAppRoot(root)));
	writeConfig(root, "{}");
	// This is 10 seconds after the failed read at 1010 but only 9 after the successful one at
	// 1011. Getting "two" shows that the period counts from the successful read.
	SystemTime::force(1020);
	EXPECT_EQ("command two", describe(detector.checkAppRoot(root)));
}

TEST_F(DetectorTest, SetThrottleRate) {
	std::string root = makeRoot("app", { });
	Detector detector(registry, nullptr, nullptr, 100);
	// The clock stands still for the whole test, so only the change of rate can alter the outcome.
	SystemTime::force(1000);
	writeConfig(root, "{\"app_start_command\": \"one\"}");
	EXPECT_EQ("command one", describe(detector.checkAppRoot(root)));
	writeConfig(root, "{\"app_start_command\": \"two\"}");
	EXPECT_EQ("command one", describe(detector.checkAppRoot(root)));
	// The new rate also applies to configs that are already cached: the entry read at 1000 stops
	// being used at once.
	detector.setThrottleRate(0);
	EXPECT_EQ("command two", describe(detector.checkAppRoot(root)));
}

// Roots are table keys of at most 255 bytes; longer roots (which web
// servers may well configure) are read afresh rather than cached.
TEST_F(DetectorTest, RootsLongerThanACacheKey) {
	std::string root = dir.path();
	// Three components of 100 characters, because common file systems limit a single name to 255
	// bytes. With their slashes they add 303 bytes, so the path exceeds the key limit wherever the
	// temporary directory is.
	for (int i = 0; i < 3; i++) {
		root += "/" + std::string(100, 'a' + i);
		mkdir(root.c_str(), 0755);
	}
	ASSERT_GT(root.size(), 255u);
	writeFile(root + "/config.ru", "");

	Detector detector(registry, nullptr, nullptr, 10);
	// The clock does not move and the rate is 10, so a cached root would still answer "wrapper
	// ruby" after the config is written.
	SystemTime::force(1000);
	EXPECT_EQ("wrapper ruby", describe(detector.checkAppRoot(root)));
	writeConfig(root, "{\"app_start_command\": \"long\"}");
	EXPECT_EQ("command long", describe(detector.checkAppRoot(root)));
	EXPECT_EQ("command long", describe(detector.checkDocumentRoot(root + "/public")));
}

// A detector shared by threads, with its cache mutexes and a shared stat
// cache, as a long-lived caller would use it.
TEST_F(DetectorTest, SharedBetweenThreads) {
	std::vector<std::string> roots;
	// Every third root has a command, which wins over its startup file; the others go by parity.
	// Root 4 is Ruby, root 5 Node.js, and root 6 gives "command run 6" although it holds
	// config.ru.
	for (unsigned int i = 0; i < 24; i++) {
		std::string root = makeRoot("app" + std::to_string(i), { (i % 2 == 0) ? "config.ru" : "app.js" });
		if (i % 3 == 0) {
			writeConfig(root, "{\"app_start_command\": \"run " + std::to_string(i) + "\"}");
		}
		roots.push_back(root);
	}
	CachedFileStat cstat;
	boost::mutex cstatMutex, configCacheMutex;
	// Rate 0 makes each detection read its config again, so the threads keep working on the shared
	// state. The stat cache and the mutexes are declared before the detector and so outlive it.
	Detector detector(registry, &cstat, &cstatMutex, 0, &configCacheMutex);

	std::vector<std::thread> threads;
	// One slot for each thread, allocated up front: no two threads write the same element and the
	// vector never grows, so the counts need no lock.
	std::vector<unsigned int> mismatches(4, 0);
	for (unsigned int t = 0; t < 4; t++) {
		// The index is captured by value because the loop changes it while threads are starting.
		// The rest is captured by reference and stays alive until the joins below.
		threads.emplace_back([&, t]() {
			for (unsigned int n = 0; n < 300; n++) {
				// Threads start 7 roots apart, at 0, 7, 14 and 21, and wrap around the 24 roots,
				// so they work on differing roots at a time yet each visits all of them.
				unsigned int i = (n + t * 7) % roots.size();
				std::string expected = (i % 3 == 0) ? "command run " + std::to_string(i)
					: (i % 2 == 0) ? "wrapper ruby" : "wrapper nodejs";
				if (describe(detector.checkAppRoot(roots[i])) != expected) {
					mismatches[t]++;
				}
			}
		});
	}
	for (std::thread &thread: threads) {
		thread.join();
	}
	EXPECT_EQ(std::vector<unsigned int>(4, 0), mismatches);
}

// Uses its own registry, since the fixture's is already finalized. The pattern is a regular
// expression matched against the assertion's output, hence the escaped parentheses.
TEST(DetectorDeathTest, NeedsAFinalizedRegistry) {
	WrapperRegistry::Registry registry;
	EXPECT_DEATH(Detector detector(registry), "_registry.isFinalized\\(\\)");
}

// Repeats the signature of the C definition by hand. C linkage carries no parameter types, so the
// linker would not notice if the two differed.
extern "C" int runAppTypeDetectorCTest(const char *rubyRootPlus, const char *commandRoot,
	const char *linkedDocumentRoot, const char *brokenRoot, const char *expectedMessage,
	const char *malformedRoot, const char *malformedMessage, int malformedPrefixOnly);

TEST_F(DetectorTest, CInterface) {
	std::string ruby = makeRoot("ruby", { "config.ru", "public/" });
	std::string command = makeRoot("command", { "config.ru" });
	writeConfig(command, "{\"app_start_command\": \"./start --fast\"}");
	std::string plain = makeRoot("plain", { });
	ASSERT_EQ(0, symlink((ruby + "/public").c_str(), (plain + "/public").c_str()));
	std::string broken = makeRoot("broken", { "config.ru" });
	// A well-formed object with a value of the wrong type, which fails in validation; the
	// malformed config further down stops before its value and fails in the parser.
	writeConfig(broken, "{\"app_supports_vindra_protocol\": \"maybe\"}");

	std::string malformed = makeRoot("malformed", { "config.ru" });
	writeConfig(malformed, "{\"app_start_command\": ");
	// Root is told only that the file is broken; others get the reader's
	// messages after this.
	bool asRoot = geteuid() == 0;
	std::string malformedMessage = "Error parsing " + malformed + "/Corvanefile.json"
		+ (asRoot ? " (error messages suppressed for security reasons)" : ": * Line 1");

	// The temporary strings behind these c_str() pointers live until the end of the full
	// expression, and thus throughout the call.
	EXPECT_EQ(0, runAppTypeDetectorCTest((ruby + "X").c_str(), command.c_str(),
		(plain + "/public").c_str(), broken.c_str(),
		("Config file " + broken + "/Corvanefile.json is not valid: "
			"key 'app_supports_vindra_protocol' must be a boolean").c_str(),
		malformed.c_str(), malformedMessage.c_str(), asRoot ? 0 : 1));
}
