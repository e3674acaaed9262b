// The core's steps for the outside-service components, from the core's
// own schema and effective values.
#include <gtest/gtest.h>
#include <unistd.h>
#include <atomic>
#include <memory>
#include <string>
#include <Core/Config/Schema.h>
#include <Core/Lifecycle/OutsideServicesLifecycle.h>
#include <TestSupport.h>
#include "CounterSources.h"
#include "LogCapture.h"

namespace {

using namespace OutsideServicesTest;
using std::string;

class OutsideServicesLifecycleTest: public ::testing::Test {
protected:
	static Core::Schema &coreSchema() {
		static Core::Schema schema(NULL);
		return schema;
	}

	// The effective values of a core started with `config`; both services
	// off unless the test turns them on.
	static Json::Value effectiveValues(Json::Value config) {
		config["corvane_root"] = "/opt/corvane";
		config["multi_app"] = true;
		if (!config.isMember("security_update_checker_disabled")) {
			config["security_update_checker_disabled"] = true;
		}
		if (!config.isMember("telemetry_collector_disabled")) {
			config["telemetry_collector_disabled"] = true;
		}
		ConfigKit::Store store(coreSchema(), config);
		return store.inspectEffectiveValues();
	}
};

TEST_F(OutsideServicesLifecycleTest, ServerIdentifier) {
	const struct { const char *mode; const char *engine; const char *software; string identifier; } cases[] = {
		{ "nginx", NULL, "nginx/1.24.0", "nginx" },
		{ "standalone", "builtin", "Standalone", "standalone builtin" },
		{ "apache", NULL, "Apache/2.4 Quillow/1.0", "apache quillow" },
		{ "standalone", "nginx", "Quillow", "standalone nginx quillow" },
	};
	for (const auto &c: cases) {
		Json::Value values;
		values["integration_mode"] = c.mode;
		values["standalone_engine"] = c.engine == NULL ? Json::Value() : Json::Value(c.engine);
		values["server_software"] = c.software;
		EXPECT_EQ(c.identifier, Core::buildServerIdentifier(values));
	}
}

TEST_F(OutsideServicesLifecycleTest, CheckerFromTheCoreConfiguration) {
	TestSupport::TempDir root;
	ResourceLocator locator(root.path());
	Json::Value config;
	config["security_update_checker_interval"] = 43200;
	config["security_update_checker_proxy_url"] = "http://u:pw@127.0.0.1:3128";
	Json::Value values = effectiveValues(config);
	std::unique_ptr<SecurityUpdateChecker> checker =
		Core::startSecurityUpdateChecker(coreSchema(), values, &locator);
	Json::Value inspected = checker->inspectConfig();
	EXPECT_EQ(Core::buildServerIdentifier(values),
		inspected["server_identifier"]["effective_value"].asString());
	EXPECT_EQ(43200u, inspected["interval"]["effective_value"].asUInt());
	EXPECT_TRUE(inspected["disabled"]["effective_value"].asBool());
	EXPECT_EQ("[FILTERED]", inspected["proxy_url"]["effective_value"].asString());
	EXPECT_EQ(root.file("resources/update_check_client_cert.pem"), checker->getClientCertPath());
	checker.reset();   // before its first check
}

TEST_F(OutsideServicesLifecycleTest, CollectorShutdownAndFinalRun) {
	LogCapture logs;
	BackgroundEventLoop loop(false, false);
	LoopCounterSource source(loop);
	loop.start("Lifecycle loop");
	Json::Value config;
	config["telemetry_collector_first_interval"] = 3600;
	config["telemetry_collector_interval_jitter"] = 0;
	Json::Value values = effectiveValues(config);
	std::unique_ptr<Core::TelemetryCollector> collector =
		Core::startTelemetryCollector(coreSchema(), values, { &source });
	EXPECT_EQ(1u, collector->getLastAcceptedData().requestsHandled.size());

	std::atomic<unsigned int> finished(0);
	Core::asyncShutdownTelemetryCollector(collector.get(), [&finished]() { finished++; });
	for (int i = 0; i < 500 && finished == 0; i++) {
		usleep(10000);
	}
	EXPECT_EQ(1u, finished.load());

	// Disabled: no final report. (The report itself is shown against the
	// stand-in service.)
	EXPECT_FALSE(Core::runFinalTelemetryCycle(collector.get(), values));
	EXPECT_FALSE(Core::runFinalTelemetryCycle(NULL, effectiveValues(Json::Value())));
	collector.reset();
	loop.stop();
}

} // namespace
