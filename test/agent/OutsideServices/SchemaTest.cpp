// The configuration schemas of the security update checker and the
// telemetry collector: defaults, bounds, proxy validation, secrets.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <ConfigKit/ConfigKit.h>
#include <Shared/SecurityUpdateCheckerSchema.h>
#include <Core/Telemetry/TelemetryCollectorSchema.h>

namespace {

using namespace ConfigKit;

Json::Value
checkerConfig(const Json::Value &extra = Json::Value(Json::objectValue)) {
	Json::Value config = extra;
	config["server_identifier"] = "nginx";
	return config;
}

// Errors that a store with `config` on `schema` reports, rendered.
std::string
errorsFor(const Schema &schema, const Json::Value &config) {
	Store store(schema);
	std::vector<Error> errors;
	store.update(config, errors);
	return toString(errors);
}

TEST(SecurityUpdateCheckerSchemaTest, DefaultsPointAtAnInvalidHost) {
	SecurityUpdateCheckerSchema schema;
	Store store(schema, checkerConfig());
	EXPECT_FALSE(store["disabled"].asBool());
	EXPECT_EQ("https://securitycheck.corvane.invalid/v1/check.json", store["url"].asString());
	EXPECT_EQ(86400u, store["interval"].asUInt());
	EXPECT_TRUE(store["proxy_url"].isNull());
	EXPECT_TRUE(store["certificate_path"].isNull());
	EXPECT_TRUE(store["web_server_version"].isNull());
	EXPECT_EQ("'server_identifier' is required", errorsFor(schema, Json::Value(Json::objectValue)));
}

TEST(SecurityUpdateCheckerSchemaTest, IntervalBounds) {
	SecurityUpdateCheckerSchema schema;
	const std::string outside = "'interval' must be between 43200 and 604800";
	const struct { Json::UInt64 interval; std::string error; } cases[] = {
		{ 43199, outside }, { 43200, "" }, { 604800, "" }, { 604801, outside },
		// Beyond 32 bits only the type check speaks.
		{ 1ull << 40, "'interval' must be an integer" },
	};
	for (const auto &c: cases) {
		Json::Value config = checkerConfig();
		config["interval"] = c.interval;
		EXPECT_EQ(c.error, errorsFor(schema, config)) << c.interval;
	}
}

TEST(OutsideServiceSchemasTest, ProxyUrlValidationAndSecrecy) {
	SecurityUpdateCheckerSchema checkerSchema;
	Core::TelemetryCollectorSchema telemetrySchema;
	const struct { const char *proxy; const char *error; } cases[] = {
		{ "", "'proxy_url', if specified, may not be empty" },
		{ "ftp://x", "'proxy_url': Only 'http' and 'socks5' proxies are supported." },
		{ "proxy.example:8080", "'proxy_url': Invalid proxy address: no protocol specified." },
		{ "http://user:pw@127.0.0.1:3128", "" },
		{ "none", "" },
	};
	for (const auto &c: cases) {
		Json::Value config = checkerConfig();
		config["proxy_url"] = c.proxy;
		EXPECT_EQ(c.error, errorsFor(checkerSchema, config)) << c.proxy;
		config.removeMember("server_identifier");
		EXPECT_EQ(c.error, errorsFor(telemetrySchema, config)) << c.proxy;
	}

	Json::Value config = checkerConfig();
	config["proxy_url"] = "http://user:pw@127.0.0.1:3128";
	Store checkerStore(checkerSchema, config);
	EXPECT_EQ("[FILTERED]", checkerStore.inspect()["proxy_url"]["effective_value"].asString());
	config.removeMember("server_identifier");
	Store telemetryStore(telemetrySchema, config);
	EXPECT_EQ("[FILTERED]", telemetryStore.inspect()["proxy_url"]["user_value"].asString());
}

TEST(TelemetryCollectorSchemaTest, Defaults) {
	Core::TelemetryCollectorSchema schema;
	Store store(schema);
	EXPECT_FALSE(store["disabled"].asBool());
	EXPECT_EQ("https://telemetry.corvane.invalid/v1/collect.json", store["url"].asString());
	EXPECT_TRUE(store["verify_server"].asBool());
	EXPECT_EQ(7200u, store["first_interval"].asUInt());
	EXPECT_EQ(21600u, store["interval"].asUInt());
	EXPECT_EQ(7200u, store["interval_jitter"].asUInt());
	EXPECT_FALSE(store["debug_curl"].asBool());
	EXPECT_EQ(180u, store["timeout"].asUInt());
	EXPECT_EQ(5u, store["final_run_timeout"].asUInt());
	EXPECT_TRUE(store["ca_certificate_path"].isNull());
}

TEST(OutsideServiceSchemasTest, EmbedsUnderAPrefix) {
	SecurityUpdateCheckerSchema checkerSchema;
	PrefixTranslator translator;
	translator.setPrefixAndFinalize("security_update_checker_");
	Schema outer;
	outer.addSubSchema(checkerSchema, translator);
	outer.finalize();
	Json::Value config;
	config["security_update_checker_server_identifier"] = "nginx";
	config["security_update_checker_interval"] = 1;
	EXPECT_EQ("'security_update_checker_interval' must be between 43200 and 604800",
		errorsFor(outer, config));
}

} // namespace
