// The spawning-kit context: the port-range validator, the port cursor and
// the checks of finalize().
#include <gtest/gtest.h>
#include <string>

#include <Core/SpawningKit/Context.h>
#include <Exceptions.h>
#include <ResourceLocator.h>
#include <WrapperRegistry/Registry.h>

using namespace SpawningKit;

namespace {

class SpawningKitContextTest: public ::testing::Test {
protected:
	Context::Schema schema;
};

struct ValidatorCase {
	const char *name;
	const char *config;
	// Empty when the configuration is accepted.
	std::string errors;
};

const std::string INVALID = "Invalid initial configuration: ";

const ValidatorCase VALIDATOR_CASES[] = {
	{ "defaults", "null", "" },
	{ "one port", "{\"min_port_range\": 6000, \"max_port_range\": 6000}", "" },
	{ "lowest port", "{\"min_port_range\": 1, \"max_port_range\": 1}", "" },
	{ "min above max", "{\"min_port_range\": 6000, \"max_port_range\": 5000}",
		INVALID + "'min_port_range' must be equal to or smaller than max_port_range" },
	{ "max too high", "{\"max_port_range\": 65536}",
		INVALID + "max_port_range must be equal to or less than 65535" },
	{ "min too high, above the default max", "{\"min_port_range\": 70000}",
		INVALID + "'min_port_range' must be equal to or smaller than max_port_range; "
		"min_port_range must be equal to or less than 65535" },
	{ "both too high", "{\"min_port_range\": 70001, \"max_port_range\": 70000}",
		INVALID + "'min_port_range' must be equal to or smaller than max_port_range; "
		"min_port_range must be equal to or less than 65535; "
		"max_port_range must be equal to or less than 65535" },
	{ "max beyond 32 bits", "{\"max_port_range\": 4294967296}",
		INVALID + "'max_port_range' must be an integer; "
		"max_port_range must be equal to or less than 65535" },
	{ "port 0", "{\"min_port_range\": 0}",
		INVALID + "min_port_range must be equal to or greater than 1" },
	{ "port 0 and max too high", "{\"min_port_range\": 0, \"max_port_range\": 99999}",
		INVALID + "max_port_range must be equal to or less than 65535; "
		"min_port_range must be equal to or greater than 1" }
};

TEST_F(SpawningKitContextTest, ValidatorMessages) {
	for (const ValidatorCase &c: VALIDATOR_CASES) {
		SCOPED_TRACE(c.name);
		Json::Value config;
		ASSERT_TRUE(Json::Reader().parse(c.config, config));
		try {
			Context context(schema, config);
			EXPECT_EQ("", c.errors);
		} catch (const ArgumentException &e) {
			EXPECT_EQ(c.errors, e.what());
		}
	}
}

TEST_F(SpawningKitContextTest, CursorWrapsAtTheEndOfTheRange) {
	Context context(schema);
	EXPECT_EQ(5000u, context.minPortRange);
	EXPECT_EQ(65535u, context.maxPortRange);
	EXPECT_EQ(5000u, context.takePortCandidate());
	EXPECT_EQ(5001u, context.takePortCandidate());

	context.nextPort = 65534;
	EXPECT_EQ(65534u, context.takePortCandidate());
	EXPECT_EQ(65535u, context.takePortCandidate());
	EXPECT_EQ(5000u, context.takePortCandidate());

	Json::Value onePort;
	onePort["min_port_range"] = 7000;
	onePort["max_port_range"] = 7000;
	Context single(schema, onePort);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(7000u, single.takePortCandidate());
	}
}

TEST_F(SpawningKitContextTest, UpdateConfigCacheMovesTheCursorIntoTheRange) {
	Context context(schema);
	context.nextPort = 10;
	context.updateConfigCache();
	EXPECT_EQ(5000u, context.nextPort);
	context.nextPort = 70000;
	context.updateConfigCache();
	EXPECT_EQ(65535u, context.nextPort);
}

TEST_F(SpawningKitContextTest, FinalizeChecksInOrder) {
	ResourceLocator locator("/nonexistent-install-root");
	WrapperRegistry::Registry registry;
	registry.finalize();

	struct {
		bool locator, registry;
		const char *integrationMode;
		const char *error;
	} cases[] = {
		{ false, false, "", "ResourceLocator not initialized" },
		{ false, true, "nginx", "ResourceLocator not initialized" },
		{ true, false, "", "WrapperRegistry not initialized" },
		{ true, true, "", "integrationMode not set" },
		{ true, true, "nginx", nullptr }
	};
	for (const auto &c: cases) {
		SCOPED_TRACE(c.error == nullptr ? "complete" : c.error);
		Context context(schema);
		context.resourceLocator = c.locator ? &locator : nullptr;
		context.wrapperRegistry = c.registry ? &registry : nullptr;
		context.integrationMode = c.integrationMode;
		if (c.error == nullptr) {
			context.finalize();
			EXPECT_TRUE(context.isFinalized());
			EXPECT_NE(nullptr, context.randomGenerator);
		} else {
			try {
				context.finalize();
				ADD_FAILURE() << "finalized";
			} catch (const RuntimeException &e) {
				EXPECT_STREQ(c.error, e.what());
			}
			EXPECT_FALSE(context.isFinalized());
		}
	}

	// A given random generator is kept.
	Context context(schema);
	context.resourceLocator = &locator;
	context.wrapperRegistry = &registry;
	context.integrationMode = "apache";
	RandomGeneratorPtr generator = std::make_shared<RandomGenerator>();
	context.randomGenerator = generator;
	context.finalize();
	EXPECT_EQ(generator, context.randomGenerator);
}

} // namespace
