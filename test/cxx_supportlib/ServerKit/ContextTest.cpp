/*
 * Checks how server kit settings are validated, stored and put to use, first for Context and then
 * for the base server configuration. Changes go through two steps: a prepare call validates the
 * updates and fills a request object, and a commit call applies that request. The tests look at
 * the live values before and after the commit to show that preparing alone alters nothing. Tests
 * that initialise a context construct a BackgroundEventLoop just for its loop pointers and never
 * start it.
 */
#include "ChannelFixture.h"
#include <TestSupport.h>
#include <unistd.h>
#include <Exceptions.h>
#include <Utils.h>
#include <ServerKit/BaseServerConfig.h>
#include <ServerKit/Context.h>
#include <ServerKit/FileBufferedChannel.h>

using namespace ServerKit;

namespace {

// Contexts that are never initialised need no loop.
class ServerKitContextTest: public ::testing::Test {
protected:
	Schema schema;
};

} // namespace

TEST_F(ServerKitContextTest, Defaults) {
	Context context(schema);
	const FileBufferedChannelConfig &fbc = context.config.fileBufferedChannelConfig;
	EXPECT_EQ(131072u, fbc.threshold);
	EXPECT_EQ(0u, fbc.delayInFileModeSwitching);
	EXPECT_EQ(0u, fbc.maxDiskChunkReadSize);
	EXPECT_TRUE(fbc.autoTruncateFile);
	EXPECT_TRUE(fbc.autoStartMover);
	EXPECT_EQ(std::string(getSystemTempDir()), fbc.bufferDir);
	EXPECT_EQ("", context.config.secureModePassword);
	EXPECT_EQ(4096u, context.store["mbuf_block_chunk_size"].asUInt());
	// The lambda builds the configuration in place for a temporary context. Inspecting the store
	// must show the placeholder and not the password itself.
	EXPECT_EQ("[FILTERED]", Context(schema, []() {
		Json::Value config;
		config["secure_mode_password"] = "secret";
		return config;
	}()).store.inspect()["secure_mode_password"]["user_value"].asString());
}

// A relative directory is resolved against the working directory when the context is built, so a
// later change of directory does not move the buffer files.
TEST_F(ServerKitContextTest, RelativeBufferDirIsStoredAbsolute) {
	Json::Value config;
	config["file_buffered_channel_buffer_dir"] = "some/dir";
	Context context(schema, config);
	char cwd[PATH_MAX];
	ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
	EXPECT_EQ(std::string(cwd) + "/some/dir", context.config.fileBufferedChannelConfig.bufferDir);
}

// One context goes through three failing attempts, each fixing the previous complaint. This pins
// the order of the checks (libev, libuv, chunk size) and shows that a failed initialize() can be
// repeated. For the last one, 4100 - 48 = 4052, which leaves a remainder of 4 when divided by 8.
TEST_F(ServerKitContextTest, InitializeChecksLoopsAndChunkSize) {
	Json::Value config;
	config["mbuf_block_chunk_size"] = 4100;
	Context context(schema, config);
	try {
		context.initialize();
		FAIL();
	} catch (const RuntimeException &e) {
		EXPECT_STREQ("libev must be non-NULL", e.what());
	}

	BackgroundEventLoop bg(true, true);
	context.libev = bg.safe;
	try {
		context.initialize();
		FAIL();
	} catch (const RuntimeException &e) {
		EXPECT_STREQ("libuv must be non-NULL", e.what());
	}

	context.libuv = bg.libuvLoop;
	try {
		context.initialize();
		FAIL();
	} catch (const RuntimeException &e) {
		EXPECT_STREQ("mbuf_block_chunk_size(4100) - 48 must be a multiple of 8", e.what());
	}

	// Blocks without room for data after their header: none (a read into
	// one would look like the end of the stream) or a negative amount.
	for (unsigned int size : {0u, 40u, 48u}) {
		Json::Value small;
		small["mbuf_block_chunk_size"] = size;
		Context smallContext(schema, small);
		smallContext.libev = bg.safe;
		smallContext.libuv = bg.libuvLoop;
		try {
			smallContext.initialize();
			// Unlike FAIL(), this does not return from the test, so the remaining sizes are still
			// tried.
			ADD_FAILURE() << size;
		} catch (const RuntimeException &e) {
			EXPECT_EQ("mbuf_block_chunk_size(" + std::to_string(size)
				+ ") must be greater than 48", e.what());
		}
	}
}

TEST_F(ServerKitContextTest, StateReportOfAnInitialisedContext) {
	Context context(schema);
	BackgroundEventLoop bg(true, true);
	context.libev = bg.safe;
	context.libuv = bg.libuvLoop;
	context.initialize();
	{
		// Both blocks return to the pool at the end of this scope. Taking `c` afterwards reuses
		// one of them, which leaves 1 free and 1 active block.
		MemoryKit::mbuf a = MemoryKit::mbuf_get(&context.mbuf_pool);
		MemoryKit::mbuf b = MemoryKit::mbuf_get(&context.mbuf_pool);
	}
	MemoryKit::mbuf c = MemoryKit::mbuf_get(&context.mbuf_pool);
	Json::Value pool = context.inspectStateAsJson()["mbuf_pool"];
	EXPECT_EQ(1u, pool["free_blocks"].asUInt());
	EXPECT_EQ(1u, pool["active_blocks"].asUInt());
	EXPECT_EQ(4096u, pool["chunk_size"].asUInt());
	// The data area of a block: 4096 bytes less the 48 of the header.
	EXPECT_EQ(4048u, pool["offset"].asUInt());
	EXPECT_EQ(4096u, pool["spare_memory"]["bytes"].asUInt());
	EXPECT_EQ("4.0 KB", pool["active_memory"]["human_readable"].asString());
}

// The channel buffers nothing, so it is below the default threshold of 131072 but counts as past a
// threshold of 0. It is never told of the change, so the new answer shows that it reads the
// setting through its context. The read-only chunk size in the same update is ignored without
// making the request fail.
TEST_F(ServerKitContextTest, ConfigChangeReachesExistingChannels) {
	Context context(schema);
	FileBufferedChannel channel;
	channel.setContext(&context);
	ASSERT_FALSE(channel.passedThreshold());

	Json::Value updates;
	updates["file_buffered_channel_threshold"] = 0;
	updates["mbuf_block_chunk_size"] = 8192;
	std::vector<ConfigKit::Error> errors;
	Context::ConfigChangeRequest req;
	ASSERT_TRUE(context.prepareConfigChange(updates, errors, req));
	// Nothing in use changes before the commit.
	EXPECT_FALSE(channel.passedThreshold());
	context.commitConfigChange(req);
	EXPECT_TRUE(channel.passedThreshold());
	EXPECT_EQ(0u, context.store["file_buffered_channel_threshold"].asUInt());
	// Read-only after the initial configuration.
	EXPECT_EQ(4096u, context.store["mbuf_block_chunk_size"].asUInt());
}

TEST_F(ServerKitContextTest, InvalidConfigChangeChangesNothing) {
	Context context(schema);
	Json::Value updates;
	updates["file_buffered_channel_threshold"] = -1;
	std::vector<ConfigKit::Error> errors;
	ServerKit::ConfigChangeRequest req;
	EXPECT_FALSE(context.prepareConfigChange(updates, errors, req));
	EXPECT_FALSE(errors.empty());
	// A rejected request is partly filled: the new store exists but the new configuration does
	// not. The return value, not newStore, tells whether the request may be committed.
	EXPECT_NE(nullptr, req.newStore);
	EXPECT_EQ(nullptr, req.newConfig);
	EXPECT_EQ(131072u, context.config.fileBufferedChannelConfig.threshold);
}


namespace {

// The base server schema is completed by a derived schema.
class TestServerSchema: public BaseServerSchema {
public:
	TestServerSchema()
		: BaseServerSchema(true)
	{
		finalize();
	}
};

} // namespace

TEST(ServerKitBaseServerConfigTest, Defaults) {
	TestServerSchema schema;
	ConfigKit::Store store(schema);
	BaseServerConfigRealization rlz(store);
	EXPECT_EQ(32u, rlz.acceptBurstCount);
	EXPECT_TRUE(rlz.startReadingAfterAccept);
	EXPECT_EQ(0u, rlz.minSpareClients);
	EXPECT_EQ(0u, rlz.clientFreelistLimit);
}

// The cases sit on both sides of each limit: 127 is the most that 7 bits can hold and 4095 the
// most that 12 bits can hold. A burst count of 0 is refused as well, although it would fit.
TEST(ServerKitBaseServerConfigTest, ValuesThePackedFieldsCannotHoldAreRejected) {
	TestServerSchema schema;
	struct Case { const char *key; int value; bool valid; };
	const Case cases[] = {
		{ "accept_burst_count", 0, false },
		{ "accept_burst_count", 1, true },
		{ "accept_burst_count", 127, true },
		{ "accept_burst_count", 128, false },
		{ "min_spare_clients", 4095, true },
		{ "min_spare_clients", 4096, false },
		{ "client_freelist_limit", 4095, true },
		{ "client_freelist_limit", 100000, false },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.key) + "=" + std::to_string(c.value));
		// Every case starts from default values, so a value committed by one case cannot affect
		// the next.
		ConfigKit::Store store(schema);
		BaseServerConfigRealization rlz(store);
		Json::Value updates;
		updates[c.key] = c.value;
		std::vector<ConfigKit::Error> errors;
		BaseServerConfigChangeRequest req;
		EXPECT_EQ(c.valid, prepareBaseServerConfigChange(store, updates, errors, req));
		if (c.valid) {
			commitBaseServerConfigChange(store, rlz, req);
			EXPECT_EQ((unsigned int) c.value, store[c.key].asUInt());
		} else {
			// Must stop the test on a mismatch, since the next line reads errors[0].
			ASSERT_EQ(1u, errors.size());
			EXPECT_NE(std::string::npos, errors[0].getMessage().find("must be between"));
			EXPECT_EQ(nullptr, req.newConfigRlz);
		}
	}
}

// The commit exchanges contents between `rlz` and the request: `rlz` keeps its address and gets
// the limit of 100, while the request ends up holding the previous values, hence the limit of 0 at
// the end. Settings that are not in the update, such as the burst count of 32, carry over.
TEST(ServerKitBaseServerConfigTest, CommitSwapsInTheNewRealization) {
	TestServerSchema schema;
	ConfigKit::Store store(schema);
	BaseServerConfigRealization rlz(store);
	Json::Value updates;
	updates["client_freelist_limit"] = 100;
	updates["start_reading_after_accept"] = false;
	std::vector<ConfigKit::Error> errors;
	BaseServerConfigChangeRequest req;
	ASSERT_TRUE(prepareBaseServerConfigChange(store, updates, errors, req));
	EXPECT_EQ(0u, rlz.clientFreelistLimit);
	commitBaseServerConfigChange(store, rlz, req);
	EXPECT_EQ(100u, rlz.clientFreelistLimit);
	EXPECT_FALSE(rlz.startReadingAfterAccept);
	EXPECT_EQ(32u, rlz.acceptBurstCount);
	EXPECT_EQ(0u, req.newConfigRlz->clientFreelistLimit);
}
