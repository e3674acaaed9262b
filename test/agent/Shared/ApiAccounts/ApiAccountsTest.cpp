// API accounts: descriptions, validation messages, normalization and the
// account database with its password files.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <unistd.h>
#include <boost/bind/bind.hpp>

#include <ConfigKit/ConfigKit.h>
#include <Exceptions.h>
#include <Shared/ApiAccountDatabase.h>
#include <Shared/ApiAccountUtils.h>
#include <TestSupport.h>
#include "../../../cxx_supportlib/ConfigKit/JsonParse.h"

using namespace ApiAccountUtils;
using namespace std;

namespace {

// A schema declaring "authorizations" as the API server schemas do.
class AccountsSchema: public ConfigKit::Schema {
public:
	// The validator is bound to the field name and leaves two placeholders open, which the schema
	// fills with the store to check and the list that collects errors. finalize() comes last
	// because it closes the schema, so fields and validators have to be added before it.
	AccountsSchema() {
		add("authorizations", ConfigKit::ARRAY_TYPE, ConfigKit::SECRET_FLAG,
			Json::Value(Json::arrayValue));
		addValidator(boost::bind(validateAuthorizationsField, string("authorizations"),
			boost::placeholders::_1, boost::placeholders::_2));
		finalize();
	}
};

// Sends the value through a whole store update instead of calling the validator directly, so the
// result also proves that the validator works as part of a schema. Each call builds its own schema
// and store, so no case sees the values or errors of an earlier one.
vector<string>
validationMessages(const Json::Value &authorizations) {
	AccountsSchema schema;
	ConfigKit::Store store(schema);
	Json::Value updates(Json::objectValue);
	updates["authorizations"] = authorizations;
	vector<ConfigKit::Error> errors;
	// The return value is dropped on purpose: success shows up as an empty message list, which the
	// callers compare as well.
	store.update(updates, errors);
	vector<string> messages;
	for (const ConfigKit::Error &error : errors) {
		messages.push_back(error.getMessage());
	}
	return messages;
}

} // namespace


// The number of colon-separated pieces decides what the first one means. With two pieces it is the
// user name and the level becomes "full"; with three it is the level. ":" splits into two empty
// pieces, which is still a valid count, so both fields come out as empty strings.
TEST(ApiAccountDescriptionTest, PiecesGiveUserPasswordFileAndLevel) {
	struct Case {
		const char *name;
		const char *description;
		const char *expected;
	} cases[] = {
		{ "two pieces: full", "admin:/etc/pw",
			"{\"username\":\"admin\",\"password_file\":\"/etc/pw\",\"level\":\"full\"}" },
		{ "three pieces: readonly", "readonly:viewer:pw.txt",
			"{\"username\":\"viewer\",\"password_file\":\"pw.txt\",\"level\":\"readonly\"}" },
		{ "three pieces: full", "full:root:pw",
			"{\"username\":\"root\",\"password_file\":\"pw\",\"level\":\"full\"}" },
		{ "empty pieces kept", ":", "{\"username\":\"\",\"password_file\":\"\",\"level\":\"full\"}" },
	};
	for (const Case &c : cases) {
		// Whole objects are compared, so a surplus member in the result fails just as a wrong
		// value does.
		EXPECT_EQ(parseJson(c.expected), parseApiAccountDescription(c.description)) << c.name;
	}
}

// A wrong number of pieces, here none, one or four, throws an exception with an empty text, while
// a bad level or the name 'api' is explained. "admin:user:pw" fails because three pieces make
// "admin" the level.
TEST(ApiAccountDescriptionTest, InvalidDescriptionsAreRefused) {
	struct Case {
		const char *description;
		const char *message;
	} cases[] = {
		{ "", "" },
		{ "justone", "" },
		{ "a:b:c:d", "" },
		{ "admin:user:pw", "'level' field must be either 'full' or 'readonly'" },
		{ "api:pw", "the username 'api' is not allowed" },
		{ "readonly:api:pw", "the username 'api' is not allowed" },
	};
	for (const Case &c : cases) {
		// The exception is caught by hand because its text matters too. ADD_FAILURE() neither
		// throws nor returns, so the remaining cases still run after an unexpected success.
		try {
			parseApiAccountDescription(c.description);
			ADD_FAILURE() << "accepted: " << c.description;
		} catch (const ArgumentException &e) {
			EXPECT_STREQ(c.message, e.what()) << c.description;
		}
	}
}

// Text entries report the parser's exception behind a common prefix that quotes the description.
// As a wrong piece count has an empty exception text, "solo" yields a message that ends in "): ".
// Object entries have fixed messages, which do not tell which element was at fault.
TEST(ApiAccountValidationTest, MessagesPerEntry) {
	const string bad = "'authorizations' contains an invalid authorization description (";
	struct Case {
		const char *name;
		const char *authorizations;
		// Empty for input that has to pass; otherwise the full list in the order of reporting.
		vector<string> messages;
	} cases[] = {
		{ "valid text and object",
			"[\"u:pw\", {\"username\": \"x\", \"password\": \"p\", \"level\": \"readonly\"}]", {} },
		{ "one piece ends in the bare separator", "[\"solo\"]", { bad + "solo): " } },
		{ "four pieces", "[\"a:b:c:d\"]", { bad + "a:b:c:d): " } },
		{ "unknown level", "[\"admin:u:pw\"]",
			{ bad + "admin:u:pw): 'level' field must be either 'full' or 'readonly'" } },
		{ "api user in text", "[\"api:pw\"]",
			{ bad + "api:pw): the username 'api' is not allowed" } },
		{ "api user in object", "[{\"username\": \"api\", \"password\": \"p\"}]",
			{ "'authorizations' may not contain an 'api' username" } },
		{ "username missing", "[{\"password\": \"p\"}]",
			{ "All objects in 'authorizations' must contain the 'username' key" } },
		{ "username not text", "[{\"username\": 1, \"password\": \"p\"}]",
			{ "All usernames in 'authorizations' must be strings" } },
		{ "password not text", "[{\"username\": \"u\", \"password\": 1}]",
			{ "All passwords in 'authorizations' must be strings" } },
		{ "both password forms", "[{\"username\": \"u\", \"password\": \"p\", \"password_file\": \"f\"}]",
			{ "Entries in 'authorizations' must contain either the 'password' or the "
				"'password_file' field, but not both" } },
		{ "password file not text", "[{\"username\": \"u\", \"password_file\": []}]",
			{ "All 'password_file' fields in 'authorizations' must be strings" } },
		{ "no password at all", "[{\"username\": \"u\"}]",
			{ "All objects in 'authorizations' must contain either the 'password' or "
				"'password_file' key" } },
		{ "level not a level", "[{\"username\": \"u\", \"password\": \"p\", \"level\": 5}]",
			{ "All 'level' fields in 'authorizations' must be either 'readonly' or 'full'" } },
		{ "several problems of one object",
			"[{\"username\": 2, \"password\": 3, \"password_file\": \"f\", \"level\": \"root\"}]",
			{ "All usernames in 'authorizations' must be strings",
			  "All passwords in 'authorizations' must be strings",
			  "Entries in 'authorizations' must contain either the 'password' or the "
				"'password_file' field, but not both",
			  "All 'level' fields in 'authorizations' must be either 'readonly' or 'full'" } },
		{ "other element types", "[5, true, [], null]",
			{ "'authorizations' may only contain strings or objects" } },
		{ "same failure twice gives one error", "[\"solo\", \"solo\", \"x:y:z:w\"]",
			{ bad + "solo): ", bad + "x:y:z:w): " } },
		{ "empty array", "[]", {} },
	};
	for (const Case &c : cases) {
		// Vectors are compared, so order and count matter. One object can give several messages,
		// since a failed check does not end the others, yet equal messages are merged: the four
		// elements of [5, true, [], null] give one error, and "solo" listed twice gives one as
		// well.
		EXPECT_EQ(c.messages, validationMessages(parseJson(c.authorizations))) << c.name;
	}
}

// Covers both ways to have no value: an explicit null in the update, and a key that the schema
// does not declare.
TEST(ApiAccountValidationTest, NullValueIsNotChecked) {
	AccountsSchema schema;
	ConfigKit::Store store(schema);
	vector<ConfigKit::Error> errors;
	EXPECT_TRUE(store.update(parseJson("{\"authorizations\": null}"), errors));
	// The same error list is passed on without clearing it, so the check below covers the update
	// and this direct call together.
	validateAuthorizationsField("missing_key", store, errors);
	EXPECT_TRUE(errors.empty());
}

TEST(ApiAccountNormalizationTest, ObjectsGetLevelAndAbsolutePasswordFile) {
	// The expected path depends on the directory the tests are run from, so it is read at run
	// time. Without it there is nothing to compare with, hence the assertion.
	char cwd[4096];
	ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
	Json::Value normalized = normalizeApiAccountsJson(parseJson(
		"[\"ro:pw.txt\", {\"username\": \"a\", \"password_file\": \"sub/../pw.txt\"},"
		" {\"username\": \"b\", \"password\": \"p\", \"level\": \"readonly\", \"extra\": 1}]"));
	// Must hold before the elements are read, because indexing a non-const Json::Value past its
	// end adds null elements instead of failing.
	ASSERT_EQ(3u, normalized.size());
	EXPECT_EQ(parseJson("{\"username\":\"ro\",\"password_file\":\"pw.txt\",\"level\":\"full\"}"),
		normalized[0]) << "a text description keeps its relative path";
	// "sub/../pw.txt" is both made absolute and reduced, so neither "sub" nor ".." is left in the
	// path.
	EXPECT_EQ(string(cwd) + "/pw.txt", normalized[1]["password_file"].asString());
	EXPECT_EQ("full", normalized[1]["level"].asString());
	EXPECT_EQ(parseJson("{\"username\":\"b\",\"password\":\"p\",\"level\":\"readonly\",\"extra\":1}"),
		normalized[2]);
}

// The two files differ in what surrounds the password. From " secret\n" the leading blank and the
// newline are removed, while "secret\r\n" loses only its newline and keeps the carriage return.
TEST(ApiAccountDatabaseTest, PasswordsLevelsAndLookup) {
	TestSupport::TempDir dir;
	TestSupport::writeFile(dir.file("lf"), " secret\n");
	TestSupport::writeFile(dir.file("crlf"), "secret\r\n");
	Json::Value entries(Json::arrayValue);
	entries.append(parseApiAccountDescription("readonly:reader:" + dir.file("lf")));
	entries.append(parseApiAccountDescription("writer:" + dir.file("crlf")));
	// Repeats the name "reader" with another password and level, so that the checks below can tell
	// which of the two entries was found. It still counts towards the size of 3.
	entries.append(parseJson("{\"username\":\"reader\",\"password\":\"second\",\"level\":\"full\"}"));
	ApiAccountDatabase database(entries);

	ASSERT_EQ(3u, database.size());
	const ApiAccount *reader = database.lookup("reader");
	ASSERT_NE(nullptr, reader);
	EXPECT_EQ("secret", reader->password);
	EXPECT_TRUE(reader->readonly);
	EXPECT_EQ(reader, database.lookup("reader")) << "only the first of two same names is found";

	const ApiAccount *writer = database.lookup("writer");
	ASSERT_NE(nullptr, writer);
	EXPECT_EQ("secret\r", writer->password) << "a carriage return is not stripped";
	EXPECT_FALSE(writer->readonly);

	// Names have to match exactly: neither another case, nor a prefix, nor the empty string finds
	// an account.
	EXPECT_EQ(nullptr, database.lookup("Reader"));
	EXPECT_EQ(nullptr, database.lookup("reade"));
	EXPECT_EQ(nullptr, database.lookup(""));
}

TEST(ApiAccountDatabaseTest, EmptyArrayAndMissingPasswordFile) {
	EXPECT_TRUE(ApiAccountDatabase(Json::Value(Json::arrayValue)).empty());
	EXPECT_TRUE(ApiAccountDatabase().empty());

	TestSupport::TempDir dir;
	string path = dir.file("absent");
	Json::Value entries(Json::arrayValue);
	entries.append(parseApiAccountDescription("u:" + path));
	// The password file is opened while the database is being built, not at the first lookup, so
	// the constructor itself has to throw.
	try {
		ApiAccountDatabase database(entries);
		ADD_FAILURE() << "built with a missing password file";
	} catch (const FileSystemException &e) {
		EXPECT_THAT(e.what(), testing::StartsWith("Cannot open '" + path + "' for reading"));
	}
}
