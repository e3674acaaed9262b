/*
 * Tests a registry that describes the supported languages and finds them by name or alias. It must
 * be finalized exactly once before lookups and iteration, and the death tests check that breaking
 * this order aborts. A lookup always returns a reference to an entry; for an unknown name that is
 * a null entry with empty fields, so callers test isNull(). The last test drives the same registry
 * through its C interface.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <WrapperRegistry/Registry.h>

// C linkage is needed to match the definition in the C file. A result of 1 means that no registry
// could be created, and 10 to 15 name the lookup that failed.
extern "C" int runWrapperRegistryCTest(void);

using namespace WrapperRegistry;

namespace {

class RegistryTest: public ::testing::Test {
protected:
	Registry registry;

	// The built-in languages need no registration, but finalize() has to come before the first
	// lookup.
	void SetUp() override {
		registry.finalize();
	}
};

struct LookupCase {
	const char *name;
	const char *language;
	const char *displayName;
	const char *loaderScript;
	const char *processTitle;
	const char *defaultInterpreter;
	const char *startupFile;
};

// Each language under its own name and under its alias.
const LookupCase LOOKUP_CASES[] = {
	{ "ruby", "ruby", "Ruby", "rack-loader.rb", "Corvane RubyApp", "ruby", "config.ru" },
	{ "rack", "ruby", "Ruby", "rack-loader.rb", "Corvane RubyApp", "ruby", "config.ru" },
	{ "nodejs", "nodejs", "Node.js", "node-loader.js", "Corvane NodejsApp", "node", "app.js" },
	{ "node", "nodejs", "Node.js", "node-loader.js", "Corvane NodejsApp", "node", "app.js" },
	{ "python", "python", "Python", "wsgi-loader.py", "Corvane PythonApp", "python", "corvane_wsgi.py" },
	{ "wsgi", "python", "Python", "wsgi-loader.py", "Corvane PythonApp", "python", "corvane_wsgi.py" },
	{ "meteor", "meteor", "Meteor", "meteor-loader.rb", "Corvane MeteorApp", "ruby", ".meteor" }
};

} // anonymous namespace

TEST_F(RegistryTest, LooksUpLanguagesAndAliases) {
	for (const LookupCase &c: LOOKUP_CASES) {
		SCOPED_TRACE(c.name);
		const Entry &entry = registry.lookup(c.name);
		ASSERT_FALSE(entry.isNull());
		EXPECT_EQ(c.language, entry.language);
		EXPECT_EQ(c.displayName, entry.displayName);
		EXPECT_EQ(c.loaderScript, entry.loaderScript);
		EXPECT_EQ(c.processTitle, entry.processTitle);
		EXPECT_EQ(c.defaultInterpreter, entry.defaultInterpreter);
		// This must stop the test on failure, since the next line reads element 0.
		ASSERT_EQ(1u, entry.defaultStartupFiles.size());
		EXPECT_EQ(c.startupFile, entry.defaultStartupFiles[0]);
	}
}

TEST_F(RegistryTest, AliasAndNameGiveTheSameEntry) {
	// Comparing addresses shows that an alias leads to the entry itself and not to a copy.
	EXPECT_EQ(&registry.lookup("ruby"), &registry.lookup("rack"));
	EXPECT_EQ(&registry.lookup("nodejs"), &registry.lookup("node"));
	EXPECT_EQ(&registry.lookup("python"), &registry.lookup("wsgi"));
}

TEST_F(RegistryTest, UnknownNamesGiveTheNullEntry) {
	// Names must match exactly: case counts, a trailing space is not trimmed, and neither a prefix
	// such as "rub" nor a longer name such as "rubyx" finds "ruby".
	const char *names[] = { "", "perl", "Ruby", "RUBY", "rub", "rubyx", "meteor " };
	for (const char *name: names) {
		SCOPED_TRACE(name);
		const Entry &entry = registry.lookup(name);
		EXPECT_TRUE(entry.isNull());
		EXPECT_TRUE(entry.language.empty());
		EXPECT_TRUE(entry.loaderScript.empty());
		EXPECT_TRUE(entry.defaultStartupFiles.empty());
	}
}

TEST_F(RegistryTest, IteratesEntriesOnceInDetectionOrder) {
	std::vector<std::string> order;
	// The iterator yields a null pointer at the end, so getKey() and getValue() are used only
	// while it is not null.
	for (Registry::ConstIterator it = registry.getIterator(); *it != nullptr; it.next()) {
		EXPECT_EQ(it.getKey(), it.getValue().language);
		order.push_back(it.getValue().language.toString());
	}
	// Aliases are not visited, so there are four entries although seven names can be looked up.
	// The order is part of the contract, so the same four in another order would fail.
	EXPECT_EQ((std::vector<std::string> { "python", "ruby", "nodejs", "meteor" }), order);
}

TEST(RegistryDeathTest, LookupAndIterationNeedAFinalizedRegistry) {
	// The registry is created inside the statement, so only the child process aborts. The pattern
	// matches the text of the failed condition.
	EXPECT_DEATH({
		Registry registry;
		registry.lookup("ruby");
	}, "isFinalized\\(\\)");
	EXPECT_DEATH({
		Registry registry;
		registry.getIterator();
	}, "isFinalized\\(\\)");
}

TEST(RegistryDeathTest, FinalizeTwiceAborts) {
	Registry registry;
	EXPECT_FALSE(registry.isFinalized());
	registry.finalize();
	EXPECT_TRUE(registry.isFinalized());
	// The second call happens in the child process. The pattern includes the "!", because here the
	// condition is that the registry is not yet finalized.
	EXPECT_DEATH(registry.finalize(), "!isFinalized\\(\\)");
}

TEST(RegistryCInterfaceTest, DrivenFromC) {
	EXPECT_EQ(0, runWrapperRegistryCTest());
}
