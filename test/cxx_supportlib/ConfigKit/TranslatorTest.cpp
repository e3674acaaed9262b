/*
 * Checks how translators rename configuration keys, both alone and when a schema is embedded in
 * another one. Translating goes from the outer names to the inner ones, and the reverse direction
 * also rewrites key names inside error messages. The embedded schemas are written against their
 * own key names; the tests show that their validators, normalizers and getters still work after
 * the import, and that errors come out with the outer names. A table translator is filled and
 * finalized before it is used.
 */
#include <gtest/gtest.h>
#include <ConfigKit/ConfigKit.h>
#include "JsonParse.h"

using namespace ConfigKit;

TEST(ConfigKitTranslatorTest, TableTranslator) {
	TableTranslator empty;
	empty.finalize();
	EXPECT_EQ("x", empty.translateOne("x"));
	EXPECT_EQ("x", empty.reverseTranslateOne("x"));
	EXPECT_EQ("", empty.translateOne(""));

	TableTranslator translator;
	translator.add("a", "b");
	translator.add("c", "b");
	translator.finalize();
	EXPECT_EQ("b", translator.translateOne("a"));
	EXPECT_EQ("b", translator.translateOne("c"));
	// Two names lead to "b", but the way back can hold just one: the entry added last wins.
	EXPECT_EQ("c", translator.reverseTranslateOne("b"));
	// Two members translated to one name: the later one wins.
	EXPECT_EQ(parseJson("{\"b\": 2, \"z\": 3}"),
		translator.translate(parseJson("{\"a\": 1, \"c\": 2, \"z\": 3}")));
	// A null document becomes an empty object and does not stay null.
	EXPECT_EQ(parseJson("{}"), translator.translate(Json::Value()));
}

TEST(ConfigKitTranslatorTest, PrefixTranslator) {
	PrefixTranslator translator;
	translator.setPrefixAndFinalize("p_");
	EXPECT_EQ("x", translator.translateOne("p_x"));
	// A name without the prefix passes through unchanged, and one that already has it is not
	// prefixed twice. The two directions are therefore no exact inverses: "x" goes in as "x" and
	// comes back as "p_x".
	EXPECT_EQ("x", translator.translateOne("x"));
	EXPECT_EQ("p_x", translator.reverseTranslateOne("x"));
	EXPECT_EQ("p_x", translator.reverseTranslateOne("p_x"));

	PrefixTranslator identity;
	identity.setPrefixAndFinalize("");
	EXPECT_EQ("p_x", identity.translateOne("p_x"));
	EXPECT_EQ("x", identity.reverseTranslateOne("x"));
}

TEST(ConfigKitTranslatorTest, ErrorsKeepTheirBraces) {
	TableTranslator translator;
	translator.add("log_level", "level");
	translator.finalize();

	std::vector<Error> errors;
	errors.push_back(Error("'{{level}}' is bad"));
	errors.push_back(Error("no braces at all"));
	std::vector<Error> outer = translator.reverseTranslate(errors);
	// The braces mark where a key name stands. They have to survive a translation, or a further
	// one could not find the name; getMessage() removes them for display.
	EXPECT_EQ("'{{log_level}}' is bad", outer[0].getRawMessage());
	EXPECT_EQ("'log_level' is bad", outer[0].getMessage());
	EXPECT_EQ("no braces at all", outer[1].getRawMessage());
	// And back again.
	EXPECT_EQ("'{{level}}' is bad", translator.translate(outer)[0].getRawMessage());

	DummyTranslator dummy;
	EXPECT_EQ("'{{level}}' is bad", dummy.reverseTranslate(errors)[0].getRawMessage());
}

namespace {

// Knows nothing of its embedding: its callbacks read and write "level" and "size", whatever the
// outer schema calls them.
class Inner: public Schema {
public:
	Inner() {
		add("level", STRING_TYPE, OPTIONAL, "notice");
		add("size", INTEGER_TYPE, OPTIONAL, 5);
		addWithDynamicDefault("double_size", INTEGER_TYPE, OPTIONAL,
			[](const Store &store) { return Json::Value(store["size"].asInt() * 2); });
		addValidator([](const Store &store, std::vector<Error> &errors) {
			if (store["level"].asString() == "bad") {
				errors.push_back(Error("'{{level}}' must not be bad"));
			}
		});
		addNormalizer([](const Json::Value &values) {
			Json::Value result(Json::objectValue);
			// No type check is needed for a missing level, as asString() of a null value is an
			// empty string.
			if (values["level"].asString() == "3") {
				result["level"] = "notice";
			}
			return result;
		});
		finalize();
	}
};

// Keeps the sub-schema and the translator as members, so both live as long as the schema that
// imports them. The translator is filled before addSubSchema() uses it.
class Outer: public Schema {
public:
	Inner inner;
	TableTranslator translator;

	Outer() {
		translator.add("log_level", "level");
		translator.finalize();
		add("name", STRING_TYPE, OPTIONAL);
		addSubSchema(inner, translator);
		finalize();
	}
};

} // namespace

TEST(ConfigKitTranslatorTest, SubSchemaImport) {
	Outer schema;
	Json::Value doc = schema.inspect();
	EXPECT_TRUE(doc.isMember("log_level"));
	// Names that are not in the table are imported unchanged.
	EXPECT_TRUE(doc.isMember("size"));
	EXPECT_FALSE(doc.isMember("level"));

	Store store(schema);
	std::vector<Error> errors;
	EXPECT_FALSE(store.update(parseJson("{\"log_level\": \"bad\"}"), errors));
	EXPECT_EQ("'log_level' must not be bad", toString(errors));

	errors.clear();
	ASSERT_TRUE(store.update(parseJson("{\"log_level\": \"3\", \"size\": 7}"), errors));
	EXPECT_EQ("notice", store["log_level"].asString());
	// The imported getter reads its own "size" and finds 7, hence 14.
	EXPECT_EQ(14, store["double_size"].asInt());

	// The opposite of the import: the outer store's values are renamed back into a store for the
	// inner schema.
	Store inner = store.extractDataForSubSchema(schema.inner, schema.translator);
	EXPECT_EQ("notice", inner["level"].asString());
	EXPECT_EQ(7, inner["size"].asInt());
}

namespace {

// A named function, so that SizeChecks can register it and OwnLimit can name the same one as the
// validator to leave out.
void
refuseLargeSize(const Store &store, std::vector<Error> &errors) {
	if (store["size"].asInt() > 10) {
		errors.push_back(Error("'{{size}}' may be at most 10"));
	}
}

void
refuseNegativeSize(const Store &store, std::vector<Error> &errors) {
	if (store["size"].asInt() < 0) {
		errors.push_back(Error("'{{size}}' may not be negative"));
	}
}

class SizeChecks: public Schema {
public:
	SizeChecks() {
		add("size", INTEGER_TYPE, OPTIONAL, 5);
		addValidator(refuseLargeSize);
		addValidator(refuseNegativeSize);
		finalize();
	}
};

// Embeds SizeChecks as "outer_size" and limits it by its own rule instead
// of the sub-schema's upper bound.
class OwnLimit: public Schema {
public:
	SizeChecks inner;
	TableTranslator translator;

	OwnLimit() {
		translator.add("outer_size", "size");
		translator.finalize();
		// The third argument lists validators of the sub-schema that are not imported; here a list
		// of one.
		addSubSchema(inner, translator, std::vector<ValidatorFunction>(1, refuseLargeSize));
		addValidator([](const Store &store, std::vector<Error> &errors) {
			if (store["outer_size"].asInt() > 3) {
				errors.push_back(Error("'{{outer_size}}' may be at most 3"));
			}
		});
		finalize();
	}
};

} // namespace

TEST(ConfigKitTranslatorTest, SubSchemaImportWithoutSomeValidators) {
	OwnLimit schema;
	struct Case {
		const char *doc;
		const char *errors;
	} cases[] = {
		{ "{\"outer_size\": 3}", "" },
		{ "{\"outer_size\": 4}", "'outer_size' may be at most 3" },
		// The skipped bound would refuse this; the embedding rule does.
		{ "{\"outer_size\": 11}", "'outer_size' may be at most 3" },
		// The other validator still runs.
		{ "{\"outer_size\": -1}", "'outer_size' may not be negative" },
	};
	for (const Case &c : cases) {
		Store store(schema);
		std::vector<Error> errors;
		store.update(parseJson(c.doc), errors);
		// The joined text must match exactly, so for 11 a second message from the skipped
		// validator would fail the case.
		EXPECT_EQ(c.errors, toString(errors)) << c.doc;
	}
}
