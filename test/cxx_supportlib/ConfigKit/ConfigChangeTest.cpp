/*
 * Tests how configuration changes are prepared, translated, committed and reported. A small
 * component builds its new state in a request object and swaps it in on commit, so a rejected
 * change leaves the running state alone. Further tests cover the merging of equal errors and the
 * accepted integration modes.
 */
#include <gtest/gtest.h>
#include <boost/scoped_ptr.hpp>
#include <ConfigKit/ConfigKit.h>
#include "JsonParse.h"

using namespace ConfigKit;

namespace {

class CounterSchema: public Schema {
public:
	CounterSchema() {
		add("limit", UNSIGNED_INTEGER_TYPE, OPTIONAL, 10);
		add("integration_mode", ANY_TYPE, OPTIONAL);
		addValidator(validateIntegrationMode);
		finalize();
	}
};

// A component following the two-phase change protocol.
class Counter {
public:
	// Carries the state from prepare to commit. The limit stays null when validation fails, so
	// only a successfully prepared request may be committed.
	struct ConfigChangeRequest {
		boost::scoped_ptr<Store> config;
		boost::scoped_ptr<unsigned int> limit;
	};

	CounterSchema schema;
	Store config;
	unsigned int limit;

	// Members are initialized in declaration order: the store needs the schema, and the limit is
	// read from the store, giving the default of 10.
	Counter()
		: config(schema, Json::Value(Json::objectValue)),
		  limit(config["limit"].asUInt())
		{ }

	bool prepareConfigChange(const Json::Value &updates, std::vector<Error> &errors,
		ConfigChangeRequest &request)
	{
		request.config.reset(new Store(config, updates, errors));
		if (errors.empty()) {
			request.limit.reset(new unsigned int((*request.config)["limit"].asUInt()));
		}
		return errors.empty();
	}

	void commitConfigChange(ConfigChangeRequest &request) {
		// Swapping leaves the old store and limit in the request, which frees them when it is
		// destroyed.
		config.swap(*request.config);
		std::swap(limit, *request.limit);
	}
};

} // namespace

TEST(ConfigKitConfigChangeTest, PrepareForSubComponentTranslatesBothWays) {
	Counter component;
	PrefixTranslator translator;
	translator.setPrefixAndFinalize("counter_");

	std::vector<Error> errors;
	// An error that is already present must survive, so the new one is expected at index 1.
	errors.push_back(Error("from another component"));
	Counter::ConfigChangeRequest request;
	// The prefix is stripped on the way in, so the component sees "limit", and put back in the key
	// of the error it reports.
	prepareConfigChangeForSubComponent(component, translator,
		parseJson("{\"counter_limit\": -1}"), errors, request);
	ASSERT_EQ(2u, errors.size());
	EXPECT_EQ("'{{counter_limit}}' must be greater than 0", errors[1].getRawMessage());
	EXPECT_EQ(10u, component.limit);

	errors.clear();
	Counter::ConfigChangeRequest request2;
	prepareConfigChangeForSubComponent(component, translator,
		parseJson("{\"counter_limit\": 3}"), errors, request2);
	ASSERT_TRUE(errors.empty());
	EXPECT_EQ(10u, component.limit) << "prepare changes nothing in use";
	component.commitConfigChange(request2);
	EXPECT_EQ(3u, component.limit);
	EXPECT_EQ(3u, component.config["limit"].asUInt());
	EXPECT_EQ(10u, (*request2.config)["limit"].asUInt()) << "old store stays in the request";
}

// Messages are compared as rendered, so entries 0, 1 and 3 are equal and the first is kept. That
// leaves four of six. The long pair differs only in its last character and must not be merged.
TEST(ConfigKitConfigChangeTest, DeduplicateErrorsByRenderedMessage) {
	std::vector<Error> errors;
	errors.push_back(Error("'{{a}}' is bad"));
	errors.push_back(Error("'a' is bad"));
	errors.push_back(Error("'{{b}}' is bad"));
	errors.push_back(Error("'{{a}}' is bad"));
	errors.push_back(Error(std::string(300, 'x') + "1"));
	errors.push_back(Error(std::string(300, 'x') + "2"));
	std::vector<Error> result = deduplicateErrors(errors);
	ASSERT_EQ(4u, result.size());
	EXPECT_EQ("'{{a}}' is bad", result[0].getRawMessage());
	EXPECT_EQ("'{{b}}' is bad", result[1].getRawMessage());
	EXPECT_EQ(std::string(300, 'x') + "2", result[3].getRawMessage());
}

TEST(ConfigKitConfigChangeTest, IntegrationMode) {
	CounterSchema schema;
	struct Case {
		const char *json;
		bool valid;
	} cases[] = {
		{ "{}", true },
		{ "{\"integration_mode\": null}", true },
		{ "{\"integration_mode\": \"standalone\"}", true },
		{ "{\"integration_mode\": \"nginx\"}", true },
		{ "{\"integration_mode\": \"apache\"}", true },
		{ "{\"integration_mode\": \"Nginx\"}", false },
		{ "{\"integration_mode\": 1}", false },
		{ "{\"integration_mode\": {}}", false },
	};
	for (const Case &c : cases) {
		// A new store for each case keeps an accepted mode from affecting the next one.
		Store store(schema);
		std::vector<Error> errors;
		EXPECT_EQ(c.valid, store.update(parseJson(c.json), errors)) << c.json;
		if (!c.valid) {
			EXPECT_EQ("'integration_mode' may only be one of 'apache', 'nginx', 'standalone'",
				toString(errors));
		}
	}
}
