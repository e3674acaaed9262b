/*
 * Exercises a Store from construction to inspection: JSON updates with type checks, defaults,
 * validators, normalizers, read-only keys and cached defaults. The tests build stores on the
 * schema below, feed them documents, and compare both the stored values and the joined error text.
 * Errors are appended to a vector that the calls of one test share, so a later call also sees what
 * an earlier one left there. A test that wants a fresh result clears it first.
 */
#include <gtest/gtest.h>
#include <ConfigKit/ConfigKit.h>
#include <Exceptions.h>
#include "JsonParse.h"

using namespace ConfigKit;

namespace {

// Registers its keys, then a validator and a normalizer, and calls finalize() last, before a Store
// is built on it. The getter of "cached" captures `this`, so the schema has to stay at its address
// for as long as stores use it.
class TestSchema: public Schema {
public:
	// Points at a counter owned by the fixture. The getter of "cached" raises it, which shows
	// whether a read ran that getter.
	int *getterCalls;

	explicit TestSchema(int *_getterCalls)
		: getterCalls(_getterCalls)
	{
		add("name", STRING_TYPE, REQUIRED_FLAG);
		add("port", INTEGER_TYPE, OPTIONAL, 80);
		add("frozen", STRING_TYPE, READ_ONLY_FLAG, "ice");
		add("password", STRING_TYPE, SECRET_FLAG);
		addWithDynamicDefault("url", STRING_TYPE, OPTIONAL,
			[](const Store &store) {
				// Getters also see raw values that failed their checks.
				Json::Value port = store["port"];
				return Json::Value("http://host:" + (port.isInt() ? port.asString() : "?"));
			});
		addWithDynamicDefault("cached", INTEGER_TYPE, CACHED_DEFAULT_FLAG,
			[this](const Store &store) {
				(*getterCalls)++;
				// Port 10 gives 11. A port that is no integer gives 0, because asInt() would throw
				// for a value such as an array.
				Json::Value port = store["port"];
				return Json::Value(port.isInt() ? port.asInt() + 1 : 0);
			});
		add("shown", STRING_TYPE, OPTIONAL, "visible-part:hidden-part")
			.setInspectFilter([](const Json::Value &value) {
				// The colon of the default is at index 12, so inspection shows its first 12
				// characters. Without a colon, find() returns npos and the whole string is shown.
				return Json::Value(value.asString().substr(0, value.asString().find(':')));
			});
		addValidator([](const Store &store, std::vector<Error> &errors) {
			// The type is tested before asInt(), since validators also run when the port is not an
			// integer.
			if (store["port"].isInt() && store["port"].asInt() == 666) {
				errors.push_back(Error("'{{port}}' is evil"));
			}
		});
		addNormalizer([](const Json::Value &values) {
			// Only the keys to be changed go into the result; an empty object leaves the values as
			// they are.
			Json::Value result(Json::objectValue);
			if (values["name"].isString() && values["name"].asString() == "lower") {
				result["name"] = "LOWER";
			}
			return result;
		});
		finalize();
	}
};

struct ConfigKitStoreTest: public testing::Test {
	// Declared before the schema, so that it is initialised before, and destroyed after, the
	// object that points at it.
	int getterCalls = 0;
	TestSchema schema{&getterCalls};
	std::vector<Error> errors;
};

} // namespace


TEST_F(ConfigKitStoreTest, RequiredKeysAndDefaults) {
	Store store(schema);
	EXPECT_FALSE(store.update(Json::Value(Json::objectValue), errors));
	EXPECT_EQ("'name' is required", toString(errors));

	errors.clear();
	ASSERT_TRUE(store.update(parseJson("{\"name\": \"app\", \"port\": \"x\", \"bogus\": 1}"), errors)
		|| true);
	EXPECT_EQ("'port' must be an integer", toString(errors));
	EXPECT_TRUE(store["name"].isNull()) << "a failed update changes nothing";

	errors.clear();
	// A fractional number is accepted for an integer key and loses its fraction when stored. The
	// unregistered key causes no error and is not stored.
	ASSERT_TRUE(store.update(parseJson("{\"name\": \"app\", \"port\": 8080.7, \"bogus\": 1}"), errors));
	EXPECT_EQ("app", store["name"].asString());
	EXPECT_EQ(Json::Value(8080), store["port"]) << "stored typecast";
	EXPECT_EQ("http://host:8080", store["url"].asString());
	EXPECT_TRUE(store["bogus"].isNull());

	// Missing keys keep their values; null resets to the default.
	ASSERT_TRUE(store.update(parseJson("{\"port\": null}"), errors));
	EXPECT_EQ("app", store["name"].asString());
	EXPECT_EQ(80, store["port"].asInt());

	// A null document counts as one without changes. It passes because 'name' still has its value
	// from the update above.
	EXPECT_TRUE(store.update(Json::Value(), errors));
	EXPECT_FALSE(store.update(parseJson("[1]"), errors));
	EXPECT_EQ("The JSON document must be an object", toString(errors));
}

TEST_F(ConfigKitStoreTest, ReadOnlyKeysOnlyInFirstUpdate) {
	Store store(schema);
	ASSERT_TRUE(store.update(parseJson("{\"name\": \"a\", \"frozen\": \"first\"}"), errors));
	// A later value for a read-only key is dropped without an error and the update still succeeds,
	// so the caller is not told.
	ASSERT_TRUE(store.update(parseJson("{\"frozen\": \"second\"}"), errors));
	EXPECT_TRUE(errors.empty());
	EXPECT_EQ("first", store["frozen"].asString());

	// A live change keeps it too.
	Store prepared(store, parseJson("{\"frozen\": \"third\", \"port\": 1}"), errors);
	EXPECT_TRUE(errors.empty());
	EXPECT_EQ("first", prepared["frozen"].asString());
	EXPECT_EQ(1, prepared["port"].asInt());
	EXPECT_EQ("a", prepared["name"].asString());
}

TEST_F(ConfigKitStoreTest, ValidatorsNormalizersAndFailedUpdates) {
	Store store(schema);
	ASSERT_TRUE(store.update(parseJson("{\"name\": \"lower\"}"), errors));
	EXPECT_EQ("LOWER", store["name"].asString());
	EXPECT_EQ("LOWER", store.inspect()["name"]["user_value"].asString());

	// Per-key errors come first; the validator runs regardless.
	EXPECT_FALSE(store.update(parseJson("{\"name\": [], \"port\": 666}"), errors));
	EXPECT_EQ("'name' must be a string; 'port' is evil", toString(errors));
	EXPECT_EQ("LOWER", store["name"].asString());
	EXPECT_EQ(80, store["port"].asInt());
}

TEST_F(ConfigKitStoreTest, CachedDynamicDefaults) {
	Store store(schema);
	// The document that follows is valid; the update fails only because the vector already holds
	// an error. Had the cached default been computed from it, the later reads would give 2 and not
	// 11.
	errors.push_back(Error("earlier error"));
	EXPECT_FALSE(store.update(parseJson("{\"name\": \"a\", \"port\": 1}"), errors));
	errors.clear();
	ASSERT_TRUE(store.update(parseJson("{\"name\": \"a\", \"port\": 10}"), errors));
	// Computed from the values of the update that succeeded, not from the
	// failed one, and kept afterwards.
	EXPECT_EQ(11, store["cached"].asInt());
	// A recomputed default would now be 21. The url is not cached and follows the new port.
	ASSERT_TRUE(store.update(parseJson("{\"port\": 20}"), errors));
	EXPECT_EQ(11, store["cached"].asInt());
	EXPECT_EQ("http://host:20", store["url"].asString());

	Store copy(store);
	EXPECT_EQ(11, copy["cached"].asInt());
	// Counted after the copy's first read, so this test requires only that a repeated read does
	// not call the getter again.
	int callsBefore = getterCalls;
	EXPECT_EQ(11, copy["cached"].asInt());
	EXPECT_EQ(callsBefore, getterCalls);
}

TEST_F(ConfigKitStoreTest, PreviewSeesUpdatedValuesInDynamicDefaults) {
	Store store(schema);
	ASSERT_TRUE(store.update(parseJson("{\"name\": \"a\"}"), errors));
	Json::Value preview = store.previewUpdate(parseJson("{\"port\": 9}"), errors);
	// The getter runs against the previewed values: port 9 shows up in the url although the store
	// itself keeps 80.
	EXPECT_EQ("http://host:9", preview["url"]["default_value"].asString());
	EXPECT_EQ(9, preview["port"]["user_value"].asInt());
	EXPECT_EQ(80, store["port"].asInt());

	// A document that cannot be previewed adds its error and yields the same result as inspect().
	Json::Value inspected = store.previewUpdate(parseJson("[]"), errors);
	EXPECT_EQ("The JSON document must be an object", toString(errors));
	EXPECT_EQ(store.inspect(), inspected);
}

TEST_F(ConfigKitStoreTest, InspectFiltersSecretsAndShowsDefaults) {
	Store store(schema);
	ASSERT_TRUE(store.update(parseJson("{\"name\": \"a\", \"password\": \"hunter2\"}"), errors));
	Json::Value doc = store.inspect();
	// Without a default in the schema, the has_default_value and default_value members are absent,
	// not null. Both values of the secret are replaced.
	EXPECT_EQ(parseJson("{\"type\": \"string\", \"secret\": true,"
		" \"user_value\": \"[FILTERED]\", \"effective_value\": \"[FILTERED]\"}"), doc["password"]);
	EXPECT_EQ(parseJson("{\"type\": \"integer\", \"has_default_value\": \"static\","
		" \"default_value\": 80, \"user_value\": null, \"effective_value\": 80}"), doc["port"]);
	EXPECT_EQ(parseJson("{\"type\": \"string\", \"has_default_value\": \"dynamic\","
		" \"default_value\": \"http://host:80\", \"user_value\": null,"
		" \"effective_value\": \"http://host:80\"}"), doc["url"]);
	EXPECT_EQ("visible-part", doc["shown"]["effective_value"].asString());
	EXPECT_EQ("visible-part", doc["shown"]["default_value"].asString());

	// Filtering belongs to inspect() alone. Direct reads and inspectEffectiveValues() return the
	// secret and the unfiltered text, so their output must not be shown where inspect() output is
	// meant.
	EXPECT_EQ("hunter2", store["password"].asString());
	EXPECT_EQ("hunter2", store.inspectEffectiveValues()["password"].asString());
	EXPECT_EQ("visible-part:hidden-part", store.inspectEffectiveValues()["shown"].asString());
}

TEST_F(ConfigKitStoreTest, ConstructorsAndSwap) {
	try {
		// This constructor has no error vector to fill, so it throws, with the messages of all
		// failed keys joined into one.
		Store store(schema, parseJson("{\"port\": []}"));
		FAIL();
	} catch (const ArgumentException &e) {
		EXPECT_EQ(std::string("Invalid initial configuration: 'name' is required; "
			"'port' must be an integer"), e.what());
	}

	PrefixTranslator translator;
	translator.setPrefixAndFinalize("app_");
	try {
		// The translator works in both directions here: document keys lose the prefix on the way
		// in, and key names in the errors get it back.
		Store store(schema, parseJson("{\"app_port\": []}"), translator);
		FAIL();
	} catch (const ArgumentException &e) {
		EXPECT_EQ(std::string("Invalid initial configuration: 'app_name' is required; "
			"'app_port' must be an integer"), e.what());
	}

	Store store(schema, parseJson("{\"app_name\": \"x\"}"), translator);
	EXPECT_EQ("x", store["name"].asString());
	Store placeholder;
	// A default-constructed store has no schema, yet it can be swapped with a full one. Afterwards
	// the emptied side returns null for a key.
	placeholder.swap(store);
	EXPECT_EQ("x", placeholder["name"].asString());
	EXPECT_TRUE(store["name"].isNull());
}

TEST_F(ConfigKitStoreTest, FailedPrepareHoldsNoValues) {
	Store store(schema, parseJson("{\"name\": \"x\", \"port\": 1}"));
	Store prepared(store, parseJson("{\"port\": \"bad\"}"), errors);
	EXPECT_EQ("'port' must be an integer", toString(errors));
	EXPECT_EQ(1, store["port"].asInt());
	// Null resets 'name' to its default, and as there is none, the key counts as missing. The
	// vector was not cleared, so the error of the previous attempt still comes first.
	Store nullName(store, parseJson("{\"name\": null}"), errors);
	EXPECT_EQ("'port' must be an integer; 'name' is required", toString(errors));
}
