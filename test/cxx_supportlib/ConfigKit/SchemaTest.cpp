/*
 * Tests how a schema is built, described and used to check and convert values. Tables feed JSON
 * texts through validation and typecasting for each type, and nested schemas are followed through
 * a store to the values it returns. Errors are compared as rendered text, in which key markers
 * such as {{a}} have been replaced.
 */
#include <gtest/gtest.h>
#include <ConfigKit/ConfigKit.h>
#include <Exceptions.h>
#include "JsonParse.h"

using namespace ConfigKit;

namespace {

// Validation message of `value` for a key "k" of `type`, or "" when valid.
std::string
validationMessage(Type type, const Json::Value &value, unsigned int flags = 0) {
	// Keys are added first and the schema is then finalized, before it is used to validate.
	Schema schema;
	schema.add("k", type, flags);
	schema.finalize();
	std::vector<Error> errors;
	bool ok = schema.validateValue("k", value, errors);
	// The return value and the error list have to agree on whether the value is valid.
	EXPECT_EQ(ok, errors.empty());
	return errors.empty() ? "" : toString(errors);
}

} // namespace


TEST(ConfigKitSchemaTest, ValidationMessages) {
	// Validation accepts values that can be converted, such as 5 for a string or 3.9 for an
	// integer, but no numbers written as strings. Unsigned integers share the upper limit of
	// signed ones, 2147483647. The sign is checked before truncation, so -0.5 is refused although
	// it would truncate to 0. An array with two wrong elements yields a single message.
	struct Case {
		Type type;
		const char *json;
		const char *message;
	} cases[] = {
		{ STRING_TYPE, "\"x\"", "" },
		{ STRING_TYPE, "5", "" },
		{ STRING_TYPE, "true", "" },
		{ STRING_TYPE, "[]", "'k' must be a string" },
		{ STRING_TYPE, "{}", "'k' must be a string" },
		{ INTEGER_TYPE, "-2147483648", "" },
		{ INTEGER_TYPE, "2147483647", "" },
		{ INTEGER_TYPE, "3.9", "" },
		{ INTEGER_TYPE, "false", "" },
		{ INTEGER_TYPE, "2147483648", "'k' must be an integer" },
		{ INTEGER_TYPE, "-2147483649", "'k' must be an integer" },
		{ INTEGER_TYPE, "\"5\"", "'k' must be an integer" },
		{ UNSIGNED_INTEGER_TYPE, "0", "" },
		{ UNSIGNED_INTEGER_TYPE, "2147483647", "" },
		{ UNSIGNED_INTEGER_TYPE, "-1", "'k' must be greater than 0" },
		{ UNSIGNED_INTEGER_TYPE, "-0.5", "'k' must be greater than 0" },
		{ UNSIGNED_INTEGER_TYPE, "2147483648", "'k' must be an integer" },
		{ UNSIGNED_INTEGER_TYPE, "\"1\"", "'k' must be an integer" },
		{ FLOAT_TYPE, "1.5", "" },
		{ FLOAT_TYPE, "true", "" },
		{ FLOAT_TYPE, "\"1.5\"", "'k' must be a number" },
		{ BOOLEAN_TYPE, "2", "" },
		{ BOOLEAN_TYPE, "\"true\"", "'k' must be a boolean" },
		{ ARRAY_TYPE, "[1, \"a\"]", "" },
		{ ARRAY_TYPE, "{}", "'k' must be an array" },
		{ ARRAY_OF_STRINGS_TYPE, "[\"a\", \"b\"]", "" },
		{ ARRAY_OF_STRINGS_TYPE, "[\"a\", 1, 2]", "'k' may only contain strings" },
		{ ARRAY_OF_STRINGS_TYPE, "\"a\"", "'k' must be an array" },
		{ OBJECT_TYPE, "{\"a\": 1}", "" },
		{ OBJECT_TYPE, "[]", "'k' must be a JSON object" },
		{ ANY_TYPE, "[{}]", "" },
		{ ANY_TYPE, "null", "" },
	};
	for (const Case &c : cases) {
		EXPECT_EQ(c.message, validationMessage(c.type, parseJson(c.json)))
			<< getTypeString(c.type) << " " << c.json;
	}

	// A null value counts as absent, so it fails for a required key.
	EXPECT_EQ("'k' is required", validationMessage(INTEGER_TYPE, Json::Value(), REQUIRED_FLAG));
	std::vector<Error> errors;
	Schema schema;
	schema.finalize();
	// A key the schema does not know is a caller's mistake and throws, instead of adding an error.
	EXPECT_THROW(schema.validateValue("missing", 1, errors), ArgumentException);
}

TEST(ConfigKitSchemaTest, Typecasting) {
	// Conversion truncates toward zero, so -3.9 becomes -3. Its unsigned range reaches 4294967295,
	// further than validation allows, and the elements of a string array are not looked at: [1]
	// passes here. Null stays null for an integer.
	struct Case {
		Type type;
		const char *in;
		bool ok;
		const char *out;
	} cases[] = {
		{ STRING_TYPE, "5", true, "\"5\"" },
		{ STRING_TYPE, "true", true, "\"true\"" },
		{ STRING_TYPE, "[]", false, "\"untouched\"" },
		{ INTEGER_TYPE, "3.9", true, "3" },
		{ INTEGER_TYPE, "-3.9", true, "-3" },
		{ INTEGER_TYPE, "true", true, "1" },
		{ INTEGER_TYPE, "\"5\"", false, "\"untouched\"" },
		{ UNSIGNED_INTEGER_TYPE, "4294967295", true, "4294967295" },
		{ UNSIGNED_INTEGER_TYPE, "4294967296", false, "\"untouched\"" },
		{ UNSIGNED_INTEGER_TYPE, "-1", false, "\"untouched\"" },
		{ FLOAT_TYPE, "2", true, "2.0" },
		{ BOOLEAN_TYPE, "2", true, "true" },
		{ BOOLEAN_TYPE, "0", true, "false" },
		{ ARRAY_OF_STRINGS_TYPE, "[1]", true, "[1]" },
		{ ANY_TYPE, "{\"a\": 1}", true, "{\"a\": 1}" },
		{ INTEGER_TYPE, "null", true, "null" },
	};
	for (const Case &c : cases) {
		Schema::Entry entry(c.type, OPTIONAL, ValueGetter());
		// Shows whether a failed conversion leaves the output alone.
		Json::Value out("untouched");
		EXPECT_EQ(c.ok, entry.tryTypecastValue(parseJson(c.in), out)) << c.in;
		// JsonCpp's comparison includes the value type, so 2 converted to a float must equal 2.0
		// and not the integer 2.
		EXPECT_EQ(parseJson(c.out), out) << getTypeString(c.type) << " " << c.in;
	}
	Schema::Entry entry(INTEGER_TYPE, OPTIONAL, ValueGetter());
	Json::Value out;
	entry.tryTypecastValue(3.9, out);
	EXPECT_EQ(Json::intValue, out.type());
}

TEST(ConfigKitSchemaTest, Inspect) {
	Schema schema;
	schema.add("plain", STRING_TYPE, OPTIONAL);
	schema.add("required", INTEGER_TYPE, REQUIRED_FLAG | READ_ONLY_FLAG);
	schema.add("static", UNSIGNED_INTEGER_TYPE, OPTIONAL, 5);
	// The default is computed by a function that needs a store, so the description can only say
	// that it is dynamic, without a value.
	schema.addWithDynamicDefault("dynamic", STRING_TYPE, CACHED_DEFAULT_FLAG,
		[](const Store &) { return Json::Value("computed"); });
	// The description replaces a secret's default with a fixed text. The secret without a default
	// shows no such entry.
	schema.add("secret", STRING_TYPE, SECRET_FLAG, "password");
	schema.add("secret_without_default", STRING_TYPE, SECRET_FLAG);
	schema.finalize();

	EXPECT_EQ(parseJson("{"
		"\"plain\": {\"type\": \"string\"},"
		"\"required\": {\"type\": \"integer\", \"required\": true, \"read_only\": true},"
		"\"static\": {\"type\": \"unsigned integer\", \"has_default_value\": \"static\", \"default_value\": 5},"
		"\"dynamic\": {\"type\": \"string\", \"has_default_value\": \"dynamic\"},"
		"\"secret\": {\"type\": \"string\", \"secret\": true, \"has_default_value\": \"static\","
		"  \"default_value\": \"[FILTERED]\"},"
		"\"secret_without_default\": {\"type\": \"string\", \"secret\": true}"
		"}"), schema.inspect());
}

TEST(ConfigKitSchemaTest, Building) {
	Schema schema;
	// A required key must be given by the user, so a default for it is refused, whether static or
	// dynamic.
	EXPECT_THROW(schema.add("k", STRING_TYPE, REQUIRED_FLAG, "default"), ArgumentException);
	EXPECT_THROW(schema.addWithDynamicDefault("k", STRING_TYPE, REQUIRED_FLAG,
		[](const Store &) { return Json::Value(); }), ArgumentException);
	schema.add("k", STRING_TYPE, REQUIRED_FLAG);
	// Adding a key again replaces its earlier definition, including the required flag.
	schema.add("k", INTEGER_TYPE, OPTIONAL, 1);
	// Erasing an unknown key does nothing.
	schema.erase("missing");
	schema.finalize();
	EXPECT_EQ(parseJson("{\"k\": {\"type\": \"integer\", \"has_default_value\": \"static\", \"default_value\": 1}}"),
		schema.inspect());
}

TEST(ConfigKitSchemaTest, NestedSchemaValidationAndTypecasting) {
	// Passed to the outer schema by pointer, so it is declared first and outlives it.
	Schema nested;
	nested.add("name", STRING_TYPE, REQUIRED_FLAG);
	nested.add("port", INTEGER_TYPE, OPTIONAL, 80);
	nested.finalize();

	Schema schema;
	schema.add("list", ARRAY_TYPE, OPTIONAL).setNestedSchema(&nested);
	schema.add("map", OBJECT_TYPE, OPTIONAL).setNestedSchema(&nested);
	schema.finalize();

	std::vector<Error> errors;
	// Elements 1 and 3 are not objects and share one message, which comes before the errors of
	// single elements. Positions count from 1, so the empty object is element 2.
	EXPECT_FALSE(schema.validateValue("list", parseJson("[1, {}, \"x\"]"), errors));
	EXPECT_EQ("'list' may only contain JSON objects; "
		"'list' element 2 is invalid: 'name' is required", toString(errors));

	errors.clear();
	// Each nested error is reported separately with the key of its object: "b" lacks a name and
	// also has a port of the wrong type.
	EXPECT_FALSE(schema.validateValue("map", parseJson("{\"a\": {\"name\": \"x\"}, \"b\": {\"port\": []}}"), errors));
	EXPECT_EQ("'map' key 'b' is invalid: 'name' is required; "
		"'map' key 'b' is invalid: 'port' must be an integer", toString(errors));

	Store store(schema);
	errors.clear();
	ASSERT_TRUE(store.update(parseJson("{\"list\": [{\"name\": \"a\", \"port\": 1.5}]}"), errors));
	// The stored user value is already converted: the port 1.5 has become 1.
	EXPECT_EQ(parseJson("[{\"name\": \"a\", \"port\": 1}]"), store.inspect()["list"]["user_value"]);
	EXPECT_EQ(parseJson("[{\"name\": \"a\", \"port\": 1}]"), store["list"]);
	ASSERT_TRUE(store.update(parseJson("{\"list\": [{\"name\": \"b\"}]}"), errors));
	// The user value keeps an omitted nested key as null, while reading through the store fills in
	// the nested default of 80.
	EXPECT_EQ(parseJson("[{\"name\": \"b\", \"port\": null}]"), store.inspect()["list"]["user_value"]);
	EXPECT_EQ(parseJson("[{\"name\": \"b\", \"port\": 80}]"), store["list"]);
}

TEST(ConfigKitSchemaTest, ErrorRendering) {
	auto upper = [](const StaticString &key) { return "<" + key.toString() + ">"; };
	EXPECT_EQ("'a' and 'b'", Error("'{{a}}' and '{{b}}'").getMessage());
	// A marker without closing braces is left as plain text.
	EXPECT_EQ("<a> then {{b", Error("{{a}} then {{b").getMessage(upper));
	EXPECT_EQ("no keys", Error("no keys").getMessage(upper));
	// A replacement that itself holds braces is not processed again.
	auto braces = [](const StaticString &) { return std::string("{{x}}"); };
	EXPECT_EQ("{{x}}-{{x}}", Error("{{a}}-{{b}}").getMessage(braces));

	std::vector<Error> errors;
	// Messages are joined with "; ", and no errors give an empty string.
	EXPECT_EQ("", toString(errors));
	errors.push_back(Error("'{{a}}' one"));
	errors.push_back(Error("two"));
	EXPECT_EQ("'a' one; two", toString(errors));
}
