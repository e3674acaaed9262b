// The request controller's objects: realised configuration records,
// initialize()'s checks in order, client names and the single-application
// options entry.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <BackgroundEventLoop.h>
#include <Exceptions.h>
#include <ResourceLocator.h>
#include <ServerKit/Context.h>
#include <TestSupport.h>
#include <WrapperRegistry/Registry.h>
#include "Core/Controller/BenchmarkMode.h"
#include "Core/Controller/Controller.h"
#include "Core/Controller/ControllerConfig.h"
#include "Core/Controller/ControllerTexts.h"
#include "Core/Controller/PreparedAppHeader.h"
#include "ControllerHarness.h"

using namespace Core;
using namespace std;

namespace {

// Later tests rely on these numbers: thread 2 gives the server name ServerThr.2 and the client
// name 2-17.
Json::Value
minimalConfig() {
	Json::Value doc;
	doc["thread_number"] = 2;
	doc["default_server_name"] = "localhost";
	doc["default_server_port"] = 8080;
	doc["default_user"] = "root";
	return doc;
}

// A server may only be destroyed once shut down.
struct ShutDownAtExit {
	// Held by reference, so the guard is declared after its controller: locals die in reverse
	// order, and shutdown() then runs before the controller's destructor even when an ASSERT
	// leaves the test early.
	Controller &controller;
	~ShutDownAtExit() {
		controller.shutdown(true);
	}
};

// A controller on a loop that never runs: enough for construction and
// initialize().
struct ControllerObjectsTest: public testing::Test {
	BackgroundEventLoop loop { true, true };
	ServerKit::Schema contextSchema;
	// Declared after the loop and contextSchema, so it is destroyed before them; makeContext()
	// gives it the loop's handles.
	std::unique_ptr<ServerKit::Context> context;
	ControllerSchema schema;
	ControllerSingleAppModeSchema singleAppSchema { nullptr };
	ResourceLocator locator { TestSupport::sourceRoot() };
	WrapperRegistry::Registry registry;

	ControllerObjectsTest() {
		registry.finalize();
	}

	// Must run before a Controller is built, since context is null until then. An empty password
	// is what makes initialize() fail in multi-application mode once its other checks pass.
	void makeContext(const string &password) {
		Json::Value config;
		config["secure_mode_password"] = password;
		context.reset(new ServerKit::Context(contextSchema, config));
		context->libev = loop.safe;
		context->libuv = loop.libuvLoop;
		context->initialize();
	}
};

TEST(ControllerConfigTest, RecordsHoldTheStoresValues) {
	ControllerSchema schema;
	Json::Value doc = minimalConfig();
	doc["benchmark_mode"] = "before_checkout";
	doc["multi_app"] = false;
	ConfigKit::Store store(schema, doc);

	ControllerMainConfig main(store);
	EXPECT_EQ(2u, main.threadNumber);
	EXPECT_EQ("ServerThr.2", main.serverLogName);
	EXPECT_EQ("standalone", main.integrationMode);
	EXPECT_EQ(134217728u, main.responseBufferHighWatermark);
	EXPECT_EQ((unsigned int) BM_BEFORE_CHECKOUT, main.benchmarkMode);
	// The record holds the inverse of the key: multi_app false becomes singleAppMode true.
	EXPECT_TRUE(main.singleAppMode);
	EXPECT_TRUE(main.gracefulExit);

	ControllerRequestConfigPtr request(new ControllerRequestConfig(store));
	EXPECT_EQ(-1, request->defaultForceMaxConcurrentRequestsPerProcess);
	// Set as the integer 8080, held as text.
	EXPECT_EQ("8080", request->defaultServerPort);
	EXPECT_EQ("SameSite=Lax; Secure;", request->defaultStickySessionsCookieAttributes);
	EXPECT_EQ("auto", request->defaultFriendlyErrorPages);
	// The key is null in the store by default; the record turns that into an empty string.
	EXPECT_EQ("", request->defaultMeteorAppSettings);
	EXPECT_EQ("_corvane_route", request->defaultStickySessionsCookieName);
	EXPECT_EQ(100u, request->defaultMaxRequestQueueSize);
	EXPECT_TRUE(request->defaultAbortWebsocketsOnProcessShutdown);

	Json::Value other = minimalConfig();
	other["thread_number"] = 5;
	ConfigKit::Store otherStore(schema, other);
	ControllerMainConfig swapped(otherStore);
	// Both sides are checked afterwards, since a swap that only copied one way would still give
	// main the name ServerThr.5.
	main.swap(swapped);
	EXPECT_EQ("ServerThr.5", main.serverLogName);
	EXPECT_FALSE(main.singleAppMode);
	EXPECT_EQ("ServerThr.2", swapped.serverLogName);
}

// After a live change the controller's requests release the old record on
// its loop while the API server's thread frees the change request holding
// it too: no release may be lost.
TEST(ControllerConfigTest, RecordIsReleasedFromTwoThreadsAtOnce) {
	ControllerSchema schema;
	ConfigKit::Store store(schema, minimalConfig());
	ControllerRequestConfigPtr record(new ControllerRequestConfig(store));
	std::atomic<int> ready(0);
	auto holdAndRelease = [&]() {
		ready.fetch_add(1);
		// Spins until both threads have arrived, so that their loops overlap instead of running
		// one after the other.
		while (ready.load() < 2) { }
		for (int round = 0; round < 100000; round++) {
			// Eight copies take eight references, and the vector's end in each round drops them:
			// 800000 of each per thread.
			vector<ControllerRequestConfigPtr> holders(8, record);
		}
	};
	std::thread loop(holdAndRelease);
	std::thread apiServer(holdAndRelease);
	loop.join();
	apiServer.join();
	// Both threads are joined, so only this test's own pointer is left. A lost increment or
	// decrement would leave another count.
	EXPECT_EQ(1u, record->refcount);
}

TEST_F(ControllerObjectsTest, InitializeChecksItsWorkingObjectsInOrder) {
	makeContext("");
	Controller controller(context.get(), schema, minimalConfig());
	ShutDownAtExit guard { controller };
	// Turns the outcome of one initialize() call into text. The same controller is tried again
	// after each failure, with just the object named by the last message added, so the next
	// message shows which check follows.
	auto messageOf = [&]() -> string {
		try {
			controller.initialize();
		} catch (const std::exception &e) {
			return e.what();
		}
		return "ok";
	};
	EXPECT_EQ("ResourceLocator not initialized", messageOf());
	controller.resourceLocator = &locator;
	EXPECT_EQ("WrapperRegistry not initialized", messageOf());
	controller.wrapperRegistry = &registry;
	EXPECT_EQ("AppPool not initialized", messageOf());
	controller.appPool = std::make_shared<ControllerTest::TestPool>();
	// Multi-application mode cannot work without a secure block.
	EXPECT_EQ(MISSING_SECURE_MODE_PASSWORD_MESSAGE, messageOf());
}

TEST_F(ControllerObjectsTest, ClientNamesAreThreadAndClientNumber) {
	makeContext("secret");
	Controller controller(context.get(), schema, minimalConfig());
	ShutDownAtExit guard { controller };
	Client client(&controller);
	client.number = 17;
	char buf[32];
	// The result is the length without the terminating null: 2-17 has four characters.
	EXPECT_EQ(4u, controller.getClientName(&client, buf, sizeof(buf)));
	EXPECT_STREQ("2-17", buf);
	// Three bytes hold two characters and the null, and the result counts what was written, 2, not
	// the full length 4.
	EXPECT_EQ(2u, controller.getClientName(&client, buf, 3));
	EXPECT_STREQ("2-", buf);
	EXPECT_EQ("ServerThr.2", controller.getServerName());
}

TEST_F(ControllerObjectsTest, SingleAppModeHasOneEntryKeyedByTheAbsoluteRoot) {
	makeContext("");
	TestSupport::TempDir app;
	Json::Value doc = minimalConfig();
	doc["multi_app"] = false;
	doc["default_environment"] = "staging";
	Json::Value appDoc;
	appDoc["app_root"] = app.path();
	appDoc["app_type"] = "python";
	appDoc["startup_file"] = app.file("passenger_wsgi.py");
	Controller controller(context.get(), schema, doc, ConfigKit::DummyTranslator(),
		&singleAppSchema, appDoc);
	ShutDownAtExit guard { controller };
	controller.resourceLocator = &locator;
	controller.wrapperRegistry = &registry;
	controller.appPool = std::make_shared<ControllerTest::TestPool>();
	// No password is needed for one application.
	controller.initialize();

	ASSERT_EQ(1u, controller.poolOptionsCache.size());
	// lookup() stores the address of an OptionsPtr here, hence the double dereference below; the
	// ASSERT ends the test before an unset pointer could be read.
	Controller::OptionsPtr *entry;
	ASSERT_TRUE(controller.poolOptionsCache.lookup(HashedStaticString(app.path()), &entry));
	EXPECT_EQ(app.path(), (*entry)->appRoot);
	EXPECT_EQ("python", (*entry)->appType);
	EXPECT_EQ("staging", (*entry)->environment);
	EXPECT_EQ(app.file("passenger_wsgi.py"), (*entry)->startupFile);
	EXPECT_EQ("ruby", (*entry)->ruby);
	EXPECT_EQ(0u, (*entry)->stickySessionId);
}

TEST_F(ControllerObjectsTest, SingleAppRootBeyondTheCacheKeyLimitFailsInitialize) {
	makeContext("");
	Json::Value doc = minimalConfig();
	doc["multi_app"] = false;
	Json::Value appDoc;
	// 301 bytes with the slash, past the limit of 255.
	appDoc["app_root"] = "/" + string(300, 'r');
	// A start command alone satisfies the schema, which leaves the root's length as the reason to
	// fail.
	appDoc["app_start_command"] = "/bin/true";
	Controller controller(context.get(), schema, doc, ConfigKit::DummyTranslator(),
		&singleAppSchema, appDoc);
	ShutDownAtExit guard { controller };
	controller.resourceLocator = &locator;
	controller.wrapperRegistry = &registry;
	controller.appPool = std::make_shared<ControllerTest::TestPool>();
	try {
		controller.initialize();
		FAIL() << "initialize() accepted the root";
	} catch (const RuntimeException &e) {
		EXPECT_NE(string::npos, string(e.what()).find("is longer than 255 bytes"));
	}
	EXPECT_EQ(0u, controller.poolOptionsCache.size());
}

} // namespace

namespace {

// A prepared header belongs to whoever moves it from READY: the hand-over
// (claim) or the request that ends (withdraw), never both.
TEST(PreparedAppHeaderTest, OnlyOneOfClaimAndWithdrawTakesAReadyHeader) {
	PreparedAppHeader header;
	// Nothing is published yet, so neither side can take the header.
	EXPECT_FALSE(header.claim());
	EXPECT_FALSE(header.withdraw());
	header.publish();
	EXPECT_TRUE(header.claim());
	EXPECT_FALSE(header.withdraw());
	EXPECT_FALSE(header.claim());
	header.reset();
	header.publish();
	EXPECT_TRUE(header.withdraw());
	EXPECT_FALSE(header.claim());

	for (int i = 0; i < 500; i++) {
		header.reset();
		header.publish();
		// Each flag is written by one thread only; claimed is read after join(), when that write
		// is complete.
		bool claimed = false, withdrawn = false;
		std::thread other([&]() { claimed = header.claim(); });
		withdrawn = header.withdraw();
		other.join();
		// Unequal flags mean exactly one side won; both true or both false fails the round.
		EXPECT_NE(claimed, withdrawn) << "round " << i;
	}
}

} // namespace
