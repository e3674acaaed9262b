// The pool context (factory requirement, the configuration hooks see),
// waiters that outlive their caller's options, and tickets.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <boost/thread/thread.hpp>

#include <ConfigKit/Schema.h>
#include <ConfigKit/Store.h>
#include <Core/ApplicationPool/Context.h>
#include <Core/ApplicationPool/ErrorTransport.h>
#include <Core/ApplicationPool/GetWaiter.h>
#include <Core/ApplicationPool/Ticket.h>
#include <Core/ApplicationPool/Session.h>
#include <Exceptions.h>
#include <PoolTestSupport.h>

using namespace ApplicationPool2;
using namespace TestSupport;

namespace {

// Exercises the context, the waiter and the ticket separately, with sessions and exceptions made
// by hand instead of by a spawned application. The ticket tests pass the ticket as the callback's
// argument and fire the callback on a second thread, while the test thread blocks in wait() until
// it gets the session or the exception.
TEST(PoolContextTest, FinalizeRequiresAFactory) {
	SpawningKitTestContext spawningKit;
	Context context(true);
	EXPECT_TRUE(context.oldRouting);
	try {
		context.finalize();
		FAIL() << "no exception";
	} catch (const RuntimeException &e) {
		EXPECT_STREQ("spawningKitFactory must be set", e.what());
	}
	context.spawningKitFactory = std::make_shared<SpawningKit::Factory>(
		spawningKit.context.get());
	context.finalize();
	// Comparing addresses shows that the getters hand out the spawning kit's own objects, not
	// copies.
	EXPECT_EQ(spawningKit.context.get(), context.getSpawningKitContext());
	EXPECT_EQ(&spawningKit.registry, context.getWrapperRegistry());
	EXPECT_EQ(spawningKit.context->randomGenerator, context.getRandomGenerator());
}

class SecretSchema: public ConfigKit::Schema {
public:
	SecretSchema() {
		add("hook_spawn_failed", ConfigKit::STRING_TYPE, ConfigKit::OPTIONAL);
		add("api_password", ConfigKit::STRING_TYPE, ConfigKit::SECRET_FLAG);
		// The test sets no value for this key, so the 3 it later reads shows that defaults are
		// included.
		add("log_level", ConfigKit::INTEGER_TYPE, ConfigKit::OPTIONAL, 3);
		finalize();
	}
};

TEST(PoolContextTest, TheAgentConfigurationLacksSecretKeys) {
	SecretSchema schema;
	ConfigKit::Store store(schema);
	Json::Value values;
	values["hook_spawn_failed"] = "/bin/true";
	values["api_password"] = "s3cret";
	std::vector<ConfigKit::Error> errors;
	ASSERT_TRUE(store.update(values, errors));

	Context context;
	EXPECT_TRUE(context.agentConfig.isNull());
	context.setAgentConfig(store);
	Json::Value config = context.getAgentConfig();
	// The secret key is left out entirely, not present with a masked value.
	EXPECT_FALSE(config.isMember("api_password"));
	EXPECT_EQ("/bin/true", config["hook_spawn_failed"].asString());
	EXPECT_EQ(3, config["log_level"].asInt());
}

// Is never called here; it only gives the waiter a function pointer to compare after the move.
void
ignoreResult(const SessionPtr &, const ExceptionPtr &, void *) { }

TEST(GetWaiterTest, OutlivesTheMemoryOfUnpersistedOptions) {
	std::unique_ptr<std::string> appRoot(new std::string("/srv/original-app"));
	std::unique_ptr<std::string> user(new std::string("deploy"));
	Options options;
	options.appRoot = StaticString(*appRoot);
	options.user = StaticString(*user);
	GetCallback callback = { ignoreResult, nullptr };
	std::unique_ptr<GetWaiter> waiter(new GetWaiter(options, callback));
	// The move must leave the options pointing at storage that the new waiter owns, since the
	// source is destroyed next.
	GetWaiter moved(std::move(*waiter));
	waiter.reset();
	// Overwriting at the same length changes the buffer in place before it is freed. Options that
	// still pointed there would read a row of x, whereas freed memory alone might still show the
	// old text.
	appRoot->assign(appRoot->size(), 'x');
	user->assign(user->size(), 'y');
	appRoot.reset();
	user.reset();
	EXPECT_EQ("/srv/original-app", moved.options.appRoot.toString());
	EXPECT_EQ("deploy", moved.options.user.toString());
	EXPECT_EQ(ignoreResult, moved.callback.func);
}

TEST(TicketTest, ASessionFromAnotherThreadIsReturned) {
	PoolTestContext pool;
	BasicGroupInfo groupInfo;
	groupInfo.context = pool.context.get();
	BasicProcessInfo processInfo(nullptr, &groupInfo);
	Ticket ticket;
	GetCallback callback = { Ticket::ticketCallback, &ticket };
	SessionPtr made;
	{
		// The object pool is shared, so its mutex is held while memory is taken from it.
		boost::lock_guard<boost::mutex> l(pool.context->objectPoolSyncher);
		void *memory = pool.context->sessionObjectPool.malloc();
		made.reset(new (memory) Session(pool.context.get(), &processInfo, nullptr), false);
	}
	boost::thread other([&]() {
		callback(made, ExceptionPtr());
	});
	SessionPtr got = ticket.wait();
	other.join();
	EXPECT_EQ(made, got);
	// wait() hands the session over and keeps no reference in the ticket.
	EXPECT_EQ(nullptr, ticket.session);
	// Drops the test's own reference, so that the session is closed through the one that came out
	// of the ticket.
	made.reset();
	got->close(true, false);
}

TEST(TicketTest, AFailureIsRethrownInItsOwnType) {
	Ticket ticket;
	GetCallback callback = { Ticket::ticketCallback, &ticket };
	boost::thread other([&]() {
		// The original is a temporary on this thread, so a copy has to travel to the waiting one.
		callback(SessionPtr(), copyException(RequestQueueFullException(7)));
	});
	EXPECT_THROW(ticket.wait(), RequestQueueFullException);
	other.join();
}

} // namespace
