/*
 * Checks the HTTP server's configuration: its defaults, the refusal of bad values, and the swap
 * that puts a new setting in place. The fixture's prepare() follows the two steps of a
 * configuration change, first validating the new store and then building the realization from it.
 * A separate test covers the table of status codes and reason phrases.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <ServerKit/HttpServerConfig.h>
#include <ServerKit/HttpStatusCodes.h>

using namespace ServerKit;

namespace {

class HttpServerConfigTest: public ::testing::Test {
protected:
	HttpServerSchema schema;

	bool prepare(const ConfigKit::Store &store, const Json::Value &updates,
		std::vector<ConfigKit::Error> &errors, HttpServerConfigChangeRequest &req)
	{
		// The realization is built only from a validated configuration. After a refused change
		// newHttpConfigRlz therefore stays null, which the test of invalid limits relies on.
		if (prepareBaseServerConfigChange(store, updates, errors, req)) {
			req.newHttpConfigRlz.reset(new HttpServerConfigRealization(*req.newConfig));
		}
		return errors.empty();
	}
};

} // namespace

TEST_F(HttpServerConfigTest, DefaultsIncludeTheBaseServerKeys) {
	ConfigKit::Store store(schema, Json::Value(), ConfigKit::DummyTranslator());
	EXPECT_EQ(1024u, HttpServerConfigRealization(store).requestFreelistLimit);
	EXPECT_EQ(32u, store["accept_burst_count"].asUInt());
	EXPECT_TRUE(schema.isFinalized());

	// Passing true leaves the schema open, so that a derived schema can still add its own keys
	// before finalizing.
	HttpServerSchema derived(true);
	EXPECT_FALSE(derived.isFinalized());
}

TEST_F(HttpServerConfigTest, InvalidLimitsAreRefused) {
	ConfigKit::Store store(schema, Json::Value(), ConfigKit::DummyTranslator());
	const char *invalid[] = { "-1", "\"many\"", "[1]" };
	for (const char *text: invalid) {
		Json::Value updates;
		// The text is spliced in as raw JSON, so the cases are a negative number, a string and an
		// array rather than three strings.
		Json::Reader().parse(std::string("{\"request_freelist_limit\": ") + text + "}", updates);
		std::vector<ConfigKit::Error> errors;
		HttpServerConfigChangeRequest req;
		EXPECT_FALSE(prepare(store, updates, errors, req)) << text;
		EXPECT_FALSE(errors.empty()) << text;
		EXPECT_EQ(nullptr, req.newHttpConfigRlz.get()) << text;
	}
}

TEST_F(HttpServerConfigTest, SwapExchangesTheLimit) {
	Json::Value config;
	config["request_freelist_limit"] = 0;
	ConfigKit::Store zero(schema, config, ConfigKit::DummyTranslator());
	ConfigKit::Store dflt(schema, Json::Value(), ConfigKit::DummyTranslator());
	// Zero is a valid limit and must survive the swap as 0, not be taken for an unset value and
	// turned into 1024.
	HttpServerConfigRealization a(zero), b(dflt);
	a.swap(b);
	EXPECT_EQ(1024u, a.requestFreelistLimit);
	EXPECT_EQ(0u, b.requestFreelistLimit);
}

TEST(HttpStatusCodesTest, Table) {
	EXPECT_STREQ("200 OK", getStatusCodeAndReasonPhrase(200));
	EXPECT_STREQ("308 Resume Incomplete", getStatusCodeAndReasonPhrase(308));
	EXPECT_STREQ("418 I'm A Teapot", getStatusCodeAndReasonPhrase(418));
	EXPECT_STREQ("505 HTTP Version Not Supported", getStatusCodeAndReasonPhrase(505));
	EXPECT_STREQ("511 Network Authentication Required", getStatusCodeAndReasonPhrase(511));
	int missing[] = { 0, 103, 299, 421, 425, 451, 508, 600, -1 };
	for (int code: missing) {
		EXPECT_EQ(nullptr, getStatusCodeAndReasonPhrase(code)) << code;
	}
	unsigned int found = 0;
	// Each phrase must begin with its own code: atoi() stops at the space, which has to be at
	// index 3 after three digits. The total pins the table's size, so adding or removing a code
	// means changing it too.
	for (int code = 0; code < 1000; code++) {
		const char *text = getStatusCodeAndReasonPhrase(code);
		if (text != nullptr) {
			found++;
			EXPECT_EQ(code, atoi(text));
			EXPECT_EQ(' ', text[3]);
		}
	}
	EXPECT_EQ(63u, found);
}
