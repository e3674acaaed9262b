// The pool options: start command, startup file and process title from the
// wrapper registry, the key and value list and its XML form, and the owning
// copies made by persist().
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <AllocationCounter.h>
#include <DisposableTexts.h>
#include <Core/ApplicationPool/Options.h>
#include <ResourceLocator.h>
#include <WrapperRegistry/Registry.h>

using namespace ApplicationPool2;
using std::string;
using std::vector;

namespace {

// Pins the options record down both at compile time and at run time. Several tests are tables in
// which a row sets fields on a fresh Options and the result of a getter or of toVector() is
// compared with texts written out in full, so the order and spelling of keys count as well. The
// persist() tests fill the string fields from a source that is then destroyed and read the copies
// afterwards, which shows whether a copy owns its texts. The fixture supplies the locator and the
// finalized registry that the getters and writers take as arguments.
static_assert(std::is_same<SpawningKit::AppPoolOptions, Options>::value,
	"the spawning kit's name is the same class");

// Whether toXml() and toVector() may be called without naming the fields,
// which would let a caller write the API key without asking for it.
template<typename T, typename = void>
struct ReportsWithoutFields: std::false_type { };
// Chosen when the calls listed in the decltype compile with just these three arguments. The
// trailing void() makes the whole expression void, which matches the default second parameter of
// the primary template. When the expression is ill-formed, substitution fails without an error and
// the primary template, which is false, is used.
template<typename T>
struct ReportsWithoutFields<T, decltype(
	std::declval<const T &>().toXml(std::declval<std::ostream &>(),
		std::declval<const ResourceLocator &>(), std::declval<const WrapperRegistry::Registry &>()),
	std::declval<const T &>().toVector(std::declval<vector<string> &>(),
		std::declval<const ResourceLocator &>(), std::declval<const WrapperRegistry::Registry &>()),
	void())>: std::true_type { };
static_assert(!ReportsWithoutFields<Options>::value,
	"the caller always says whether the API key is written");

// The space is there on purpose: it makes the start commands show whether the helper path is
// escaped for a shell.
const char INSTALL_ROOT[] = "/opt/my corvane";
// The directory under INSTALL_ROOT with its space escaped by a backslash, as it must appear inside
// a start command. A change to either constant needs the same change in the other.
const char HELPERS[] = "/opt/my\\ corvane/src/helper-scripts/";

class PoolOptionsTest: public ::testing::Test {
protected:
	ResourceLocator locator{INSTALL_ROOT};
	WrapperRegistry::Registry registry;

	void SetUp() override {
		// gtest builds a new fixture for each test, so each registry is finalized once, before a
		// getter looks anything up in it.
		registry.finalize();
	}

	// The fields argument is a bit mask: 1 selects the spawn keys, 2 the group keys and 4 the API
	// key, while -1 has all bits set.
	vector<string> toVector(const Options &options, int fields) {
		vector<string> result;
		options.toVector(result, locator, registry, fields);
		return result;
	}
};


// ---- Start command, startup file, process title ----

struct StartCommandCase {
	// An application type as a request would name it; it may be empty or unknown to the registry.
	const char *appType;
	const char *ruby, *python, *nodejs;
	const char *appStartCommand;
	// Without the helper-scripts directory when it begins with "@".
	string expected;
};

const StartCommandCase START_COMMAND_CASES[] = {
	{ "rack", "/usr/local/bin/my ruby", "python", "node", "", "/usr/local/bin/my\\ ruby @rack-loader.rb" },
	{ "ruby", "ruby", "python", "node", "ignored", "ruby @rack-loader.rb" },
	{ "meteor", "ruby3", "python", "nodeX", "", "ruby3 @meteor-loader.rb" },
	{ "node", "ruby", "python", "node", "", "node @node-loader.js" },
	{ "nodejs", "ruby", "python", "/usr/bin/nodejs", "", "/usr/bin/nodejs @node-loader.js" },
	{ "wsgi", "ruby", "python3 -u", "node", "", "python3\\ -u @wsgi-loader.py" },
	{ "python", "ruby", "python", "node", "", "python @wsgi-loader.py" },
	{ "", "ruby", "python", "node", "bundle exec puma -p $PORT", "bundle exec puma -p $PORT" },
	{ "perl", "ruby", "python", "node", "", "" },
	{ "Ruby", "ruby", "python", "node", "./run 'x'", "./run 'x'" }
};

TEST_F(PoolOptionsTest, StartCommand) {
	for (const StartCommandCase &c: START_COMMAND_CASES) {
		SCOPED_TRACE(string("type ") + c.appType);
		Options options;
		options.appType = c.appType;
		options.ruby = c.ruby;
		options.python = c.python;
		options.nodejs = c.nodejs;
		options.appStartCommand = c.appStartCommand;
		string expected = c.expected;
		size_t at = expected.find('@');
		if (at != string::npos) {
			expected.replace(at, 1, HELPERS);
		}
		EXPECT_EQ(expected, options.getStartCommand(locator, registry));
	}
}

TEST_F(PoolOptionsTest, StartupFileAndProcessTitle) {
	// An explicit startup file wins over the default of the type, and it is returned even when
	// there is no type at all. The title depends on the type alone, so the last row has a file but
	// an empty title.
	struct { const char *appType, *startupFile, *expectedFile, *expectedTitle; } cases[] = {
		{ "python", "", "corvane_wsgi.py", "Corvane PythonApp" },
		{ "node", "", "app.js", "Corvane NodejsApp" },
		{ "rack", "", "config.ru", "Corvane RubyApp" },
		{ "meteor", "", ".meteor", "Corvane MeteorApp" },
		{ "ruby", "boot.ru", "boot.ru", "Corvane RubyApp" },
		{ "perl", "", "", "" },
		{ "", "", "", "" },
		{ "", "server.js", "server.js", "" }
	};
	for (const auto &c: cases) {
		SCOPED_TRACE(string("type ") + c.appType + ", startup file " + c.startupFile);
		Options options;
		options.appType = c.appType;
		options.startupFile = c.startupFile;
		EXPECT_EQ(c.expectedFile, options.getStartupFile(registry));
		EXPECT_EQ(c.expectedTitle, options.getProcessTitle(registry));
	}
}

TEST_F(PoolOptionsTest, SmallGetters) {
	Options options;
	// Addresses are compared, not texts: without a group name the getter returns a reference to
	// appRoot itself, even while both are empty.
	EXPECT_EQ(&options.appRoot, &options.getAppGroupName());
	options.appRoot = "/srv/app";
	EXPECT_EQ(&options.appRoot, &options.getAppGroupName());
	// Assigning a text also has to bring the cached hash up to date; it must equal the hash of a
	// freshly built string with the same text.
	EXPECT_EQ(HashedStaticString("/srv/app").hash(), options.getAppGroupName().hash());
	options.appGroupName = "app (staging)";
	EXPECT_EQ("app (staging)", options.getAppGroupName());

	// Only the unset value -1 is replaced, by 300. Zero is a setting of its own and must come
	// through as 0.
	struct { boost::int64_t raw, effective; } idleTimes[] = { { -1, 300 }, { 0, 0 }, { 42, 42 } };
	for (const auto &c: idleTimes) {
		options.maxPreloaderIdleTime = c.raw;
		EXPECT_EQ(c.effective, options.getMaxPreloaderIdleTime());
	}
}


// ---- Key and value list ----

const vector<string> DEFAULT_SPAWN_OPTIONS = {
	"log_level", "3", "start_timeout", "90000", "environment", "production",
	"base_uri", "/", "spawn_method", "smart", "bind_address", "127.0.0.1",
	"default_user", "nobody", "integration_mode", "standalone",
	"ruby", "ruby", "python", "python", "nodejs", "node", "debugger", "false"
};

// The list carries the raw -1, not the 300 that getMaxPreloaderIdleTime() would return for it.
// Numbers are written even when they are zero, as max_processes shows.
const vector<string> DEFAULT_GROUP_OPTIONS = {
	"min_processes", "1", "max_processes", "0", "max_preloader_idle_time", "-1",
	"max_out_of_band_work_instances", "1",
	"sticky_sessions_cookie_attributes", "SameSite=Lax; Secure;"
};

// Gives values to the optional texts but leaves appGroupName and startupFile empty, so that the
// expected list shows what is derived for them from the root and the type.
void
setUpFullApp(Options &options) {
	options.appRoot = "/srv/app";
	options.appType = "rack";
	options.appLogFile = "/var/log/app.log";
	// A negative level shows that the number is written with its sign.
	options.logLevel = -2;
	options.user = "app";
	options.group = "www";
	options.defaultGroup = "nogroup";
	options.restartDir = "/srv/restart";
	options.preexecChroot = "/pre";
	options.postexecChroot = "/post";
	options.meteorAppSettings = "/srv/settings.json";
	options.debugger = true;
	options.apiKey = "abcdefghijklmnop";
	options.maxPreloaderIdleTime = 0;
	// An empty text drops its key: the cookie attributes appear in DEFAULT_GROUP_OPTIONS but are
	// missing from FULL_APP_GROUP_OPTIONS.
	options.stickySessionsCookieAttributes = "";
	// Neither this field nor groupUuid has a key in the expected lists, so setting them shows that
	// they stay out of the output.
	options.environmentVariables = "QQ==";
	options.groupUuid = "uuid";
}

// Three values are derived rather than copied: app_group_name falls back to the root,
// start_command comes from the type "rack", and startup_file is that type's config.ru joined to
// /srv/app. The comparison goes element by element, so a key that moves fails the test as surely
// as a wrong value.
const vector<string> FULL_APP_SPAWN_OPTIONS = {
	"app_root", "/srv/app", "app_group_name", "/srv/app", "app_type", "rack",
	"app_log_file", "/var/log/app.log",
	"start_command", string("ruby ") + HELPERS + "rack-loader.rb",
	"startup_file", "/srv/app/config.ru", "process_title", "Corvane RubyApp",
	"log_level", "-2", "start_timeout", "90000", "environment", "production",
	"base_uri", "/", "spawn_method", "smart", "bind_address", "127.0.0.1",
	"user", "app", "group", "www", "default_user", "nobody",
	"default_group", "nogroup", "restart_dir", "/srv/restart",
	"preexec_chroot", "/pre", "postexec_chroot", "/post",
	"integration_mode", "standalone", "ruby", "ruby", "python", "python",
	"nodejs", "node", "meteor_app_settings", "/srv/settings.json",
	"debugger", "true"
};

const vector<string> FULL_APP_GROUP_OPTIONS = {
	"min_processes", "1", "max_processes", "0", "max_preloader_idle_time", "0",
	"max_out_of_band_work_instances", "1"
};

// The first list is taken by value, so appending to it leaves the shared constants as they were.
vector<string>
concat(vector<string> a, const vector<string> &b) {
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

struct VectorCase {
	const char *name;
	// A plain function pointer, so a lambda in the table may not capture anything.
	void (*setUp)(Options &options);
	int fields;
	vector<string> expected;
};

// Bit 4 alone yields nothing, because the API key is written only along with the spawn keys: mask
// 5 is 1 + 4 and appends it after them, and with everything selected it stands between the spawn
// and the group keys. Objects in one source file are initialised in the order of their definition,
// so this table has to stay below the lists it copies.
const VectorCase VECTOR_CASES[] = {
	{ "defaults, group keys", [](Options &) { }, 2, DEFAULT_GROUP_OPTIONS },
	{ "defaults, spawn keys", [](Options &) { }, 1, DEFAULT_SPAWN_OPTIONS },
	{ "defaults, everything", [](Options &) { }, -1,
		concat(DEFAULT_SPAWN_OPTIONS, DEFAULT_GROUP_OPTIONS) },
	{ "API key bit alone", setUpFullApp, 4, { } },
	{ "full, spawn and group keys", setUpFullApp, 3,
		concat(FULL_APP_SPAWN_OPTIONS, FULL_APP_GROUP_OPTIONS) },
	{ "full, spawn keys with API key", setUpFullApp, 5,
		concat(FULL_APP_SPAWN_OPTIONS, { "api_key", "abcdefghijklmnop" }) },
	{ "full, everything", setUpFullApp, -1,
		concat(concat(FULL_APP_SPAWN_OPTIONS, { "api_key", "abcdefghijklmnop" }),
			FULL_APP_GROUP_OPTIONS) }
};

TEST_F(PoolOptionsTest, ToVector) {
	for (const VectorCase &c: VECTOR_CASES) {
		SCOPED_TRACE(c.name);
		Options options;
		c.setUp(options);
		EXPECT_EQ(c.expected, toVector(options, c.fields));
	}
}

// Root and startup file are both relative and both contain "..". The expected path is the current
// directory plus the cleaned parts: "apps/../app" becomes app and "lib/../boot.js" becomes
// boot.js.
TEST_F(PoolOptionsTest, ToVectorAbsolutizesTheStartupFileAgainstARelativeRoot) {
	char cwd[4096];
	ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
	Options options;
	options.appRoot = "apps/../app";
	options.appGroupName = "app";
	options.startupFile = "lib/../boot.js";
	vector<string> result = toVector(options, 1);
	// Stops the test before the reads below could run past the end. Pairs 0 and 1 hold the root
	// and 2 and 3 the group name; the empty type, log file and start command are left out, so
	// startup_file follows at 4.
	ASSERT_GE(result.size(), 6u);
	EXPECT_EQ("app_group_name", result[2]);
	EXPECT_EQ("app", result[3]);
	EXPECT_EQ("startup_file", result[4]);
	EXPECT_EQ(string(cwd) + "/app/boot.js", result[5]);
}

TEST_F(PoolOptionsTest, ToXml) {
	Options options;
	options.user = "<app & co>";
	std::ostringstream group, spawn;
	options.toXml(group, locator, registry, 2);
	// Each value is an element named after its key, with no enclosing element. "=" and ";" are
	// written as numeric character references, while letters and spaces stay as they are.
	EXPECT_EQ("<min_processes>1</min_processes><max_processes>0</max_processes>"
		"<max_preloader_idle_time>-1</max_preloader_idle_time>"
		"<max_out_of_band_work_instances>1</max_out_of_band_work_instances>"
		"<sticky_sessions_cookie_attributes>SameSite&#61;Lax&#59; Secure&#59;"
		"</sticky_sessions_cookie_attributes>", group.str());

	options.toXml(spawn, locator, registry, 1);
	EXPECT_NE(string::npos, spawn.str().find("<user>&#60;app &#38; co&#62;</user>"))
		<< spawn.str();
	// Position 0 means the output starts with this element, so the empty root, group name and type
	// before it wrote nothing, not even empty elements.
	EXPECT_EQ(0u, spawn.str().find("<log_level>3</log_level>"));
}


// ---- Owning copies ----

// A distinct text in every one of the 29 fields, the last one empty.
vector<string>
fillFrom(Options &options, TestSupport::DisposableTexts &source) {
	vector<string> texts;
	Options::StringFields fields = options.getStringFields();
	for (size_t i = 0; i < fields.size(); i++) {
		// The empty last text covers the case of a field that takes no characters but still needs
		// a terminator in the copy.
		texts.push_back(i + 1 == fields.size() ? "" : "text number " + std::to_string(i));
		*fields[i] = source.add(texts.back());
	}
	// These two fields carry a cached hash and were just assigned through the general field
	// pointers. Rehashing makes the hash match the text, which the tests of the copies rely on.
	options.appRoot.rehash();
	options.appGroupName.rehash();
	return texts;
}

// An ASSERT here leaves only this function; the calling test goes on afterwards.
void
expectTexts(const vector<string> &expected, const Options &options) {
	Options::ConstStringFields fields = options.getStringFields();
	ASSERT_EQ(expected.size(), fields.size());
	for (size_t i = 0; i < fields.size(); i++) {
		EXPECT_EQ(expected[i], *fields[i]) << "field " << i;
		// Reads the byte just past the text, so the options passed in must hold terminated texts.
		// Persisted copies have to terminate each field, including the empty one.
		EXPECT_EQ('\0', fields[i]->data()[fields[i]->size()]) << "field " << i;
	}
}

TEST_F(PoolOptionsTest, StringFieldsAreTheTwentyNineTexts) {
	Options options;
	Options::StringFields fields = options.getStringFields();
	// A text field added to or removed from the list changes this count, and the three positions
	// checked below notice a shift in order.
	ASSERT_EQ(29u, fields.size());
	EXPECT_EQ(&options.appRoot, fields[0]);
	EXPECT_EQ(&options.reservedAppText, fields[6]);
	EXPECT_EQ(&options.stickySessionsCookieAttributes, fields[28]);
	// Compares the 29 * 28 / 2 = 406 pairs, so a field listed twice, which would hide another one
	// that was forgotten, is found.
	for (size_t i = 0; i < fields.size(); i++) {
		for (size_t j = i + 1; j < fields.size(); j++) {
			EXPECT_NE(fields[i], fields[j]);
		}
	}
}

TEST_F(PoolOptionsTest, CopyAndPersistSurvivesItsSource) {
	TestSupport::DisposableTexts source;
	Options original;
	vector<string> texts = fillFrom(original, source);
	// A scalar set before the copy: copyAndPersist() takes the whole record along, unlike
	// persist(), which moves over texts only.
	original.maxRequests = 77;
	Options persisted = original.copyAndPersist();
	// Destroyed before the comparison, so that a text still pointing into the source does not pass
	// as a copy.
	source.destroy();

	expectTexts(texts, persisted);
	EXPECT_EQ(77u, persisted.maxRequests);
	EXPECT_EQ(HashedStaticString(texts[0]).hash(), persisted.appRoot.hash());
	EXPECT_EQ(HashedStaticString(texts[1]).hash(), persisted.appGroupName.hash());
}

TEST_F(PoolOptionsTest, PersistCarriesHashesOverAndLeavesScalarsAlone) {
	Options source;
	source.appRoot = "/srv/app";
	// Deliberately not the real hash of the text. A persist() that computed the hash again instead
	// of carrying it over would give another number.
	source.appRoot.setHash(12345);
	source.appGroupName = "group";
	source.appGroupName.setHash(678);
	source.maxProcesses = 9;

	Options target;
	target.persist(source);
	EXPECT_EQ("/srv/app", target.appRoot);
	EXPECT_EQ(12345u, target.appRoot.hash());
	EXPECT_EQ(678u, target.appGroupName.hash());
	// The target keeps its own default of 0, although the source says 9.
	EXPECT_EQ(0u, target.maxProcesses);
}

TEST_F(PoolOptionsTest, PersistAndCopyAndPersistMakeOneAllocation) {
	TestSupport::DisposableTexts source;
	Options options;
	fillFrom(options, source);
	// Copied before the counter starts, so that only the work of persist() is counted.
	Options target(options);
	{
		TestSupport::AllocationCounter counter;
		target.persist(options);
		// All 29 texts have to share a single block; one allocation per text or a separate one for
		// bookkeeping would raise the count.
		EXPECT_EQ(1u, counter.count());
	}
	{
		TestSupport::AllocationCounter counter;
		Options copy = options.copyAndPersist();
		EXPECT_EQ(1u, counter.count());
	}
}

TEST_F(PoolOptionsTest, PlainCopyOutlivesThePersistedOriginal) {
	TestSupport::DisposableTexts source;
	vector<string> texts;
	std::unique_ptr<Options> copy;
	{
		Options filled;
		texts = fillFrom(filled, source);
		std::unique_ptr<Options> persisted(new Options(filled.copyAndPersist()));
		copy.reset(new Options(*persisted));
		// A plain copy shares the storage instead of duplicating it. The original dies at the end
		// of this block, and from then on the copy alone keeps the texts alive.
		EXPECT_EQ(persisted->storage, copy->storage);
	}
	source.destroy();
	expectTexts(texts, *copy);

	// Persisting in place keeps the texts and frees nothing in use.
	Options again(*copy);
	// Source and target are the same object here. `copy` still holds the earlier storage and lets
	// go of it on the next line, after which `again` has only what it holds itself.
	again.persist(again);
	copy.reset();
	expectTexts(texts, again);

	// A moved-from object gives its storage away.
	Options moved(std::move(again));
	expectTexts(texts, moved);
	// Reading a moved-from object is intended. Only the pointer is checked, since `again` no
	// longer keeps any texts alive.
	EXPECT_EQ(nullptr, again.storage);
}

TEST_F(PoolOptionsTest, ClearPerRequestFields) {
	// Each field gets a value other than its default, so that a reset and a field left alone can
	// be told apart.
	Options options;
	options.reservedRequestText1 = "a";
	options.reservedRequestText2 = "b";
	options.reservedAppText = "kept";
	options.stickySessionId = 5;
	options.currentTime = 6;
	options.noop = true;
	options.environmentVariables = "QQ==";
	options.maxRequests = 7;
	options.minProcesses = 8;
	options.maxPreloaderIdleTime = 9;
	options.apiKey = "abcdefghijklmnop";

	options.clearPerRequestFields();
	EXPECT_EQ("", options.reservedRequestText1);
	EXPECT_EQ("", options.reservedRequestText2);
	EXPECT_EQ(0u, options.stickySessionId);
	EXPECT_EQ(0u, options.currentTime);
	EXPECT_FALSE(options.noop);
	// From here on the fields must survive, because they describe the application and its limits
	// rather than one request.
	EXPECT_EQ("kept", options.reservedAppText);
	EXPECT_EQ("QQ==", options.environmentVariables);
	EXPECT_EQ(7u, options.maxRequests);
	EXPECT_EQ(8u, options.minProcesses);
	EXPECT_EQ(9, options.maxPreloaderIdleTime);
	EXPECT_EQ("abcdefghijklmnop", options.apiKey);
}

} // namespace
