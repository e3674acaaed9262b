// Accept statistics, compaction and the JSON state of the base server.
#include "ServerFixture.h"
#include <unistd.h>

using namespace ServerKitTest;

// Replaces the server's clock and calls the timer callback by hand, so the averages can be checked
// against exact times without waiting.
TEST_F(ServerTest, AcceptRateAveragesFollowTheLoopClock) {
	startServer();
	// Captured by reference by the forced clock, so assigning to it moves the server's time. It is
	// a multiple of 5, which puts the first two updates on the timer's grid.
	double now = 1000000000.0;
	onLoop([&]() {
		server->forcedClock = [&now]() { return now; };
		// Without this, the first interval would run from the real start time to the forced time
		// instead of lasting 5 seconds.
		server->lastStatisticsUpdateTime = now;
		Json::Value speed = server->inspectStateAsJson()["client_accept_speed"];
		// No average exists before the first update, and null tells this apart from a rate of 0.
		EXPECT_TRUE(speed["1m"]["value"].isNull());
		EXPECT_EQ("minute", speed["1m"]["per"].asString());
		EXPECT_EQ("1 minute", speed["1m"]["averaged_over"].asString());
		EXPECT_TRUE(speed["1h"]["value"].isNull());
		EXPECT_EQ("1 hour", speed["1h"]["averaged_over"].asString());
	});
	connectClients(10);
	waitUntil([&]() { return server->totalClientsAccepted == 10; });

	struct Update {
		double at;
		double expected1m;
		double expected1h;
		double nextTimerRepeat;
	};
	// The ten clients fall into the first interval and none follow, so the averages then only
	// decay, the one over a minute faster than the one over an hour. The last update comes at 12.5
	// seconds; the next multiple of 5 is 15, hence a repeat of 2.5. The times are computed before
	// the loop changes `now`.
	const Update updates[] = {
		// 10 clients in 5 seconds: 2 per second, 120 per minute.
		{now + 5, 120, 120, 5},
		{now + 10, 93.49, 119.5, 5},
		// Off the 5-second grid: the timer realigns to it.
		{now + 12.5, 72.84, 119.01, 2.5}
	};
	for (const Update &update: updates) {
		// `now` still holds the previous update's time here, so the trace shows the step: 5, 5 and
		// 2.5.
		SCOPED_TRACE(update.at - now);
		onLoop([&]() {
			now = update.at;
			server->onStatisticsUpdateTimeout(&server->statisticsUpdateWatcher, EV_TIMER);
			Json::Value speed = server->inspectStateAsJson()["client_accept_speed"];
			EXPECT_NEAR(update.expected1m, speed["1m"]["value"].asDouble(), 0.01);
			EXPECT_NEAR(update.expected1h, speed["1h"]["value"].asDouble(), 0.01);
			EXPECT_DOUBLE_EQ(update.nextTimerRepeat, server->statisticsUpdateWatcher.repeat);
			EXPECT_EQ(update.at, server->lastStatisticsUpdateTime);
			// The total is remembered with each update, so the ten clients aren't counted again in
			// the next interval.
			EXPECT_EQ(10u, server->lastTotalClientsAccepted);
		});
	}
}

TEST_F(ServerTest, TheStatisticsTimerStartsWithInitialize) {
	startServer();
	onLoop([&]() {
		ASSERT_TRUE(ev_is_active(&server->statisticsUpdateWatcher));
		// The tolerance covers the real time that passes between the start of the timer and this
		// check.
		EXPECT_NEAR(5.0, ev_timer_remaining(bg->safe->getLoop(),
			&server->statisticsUpdateWatcher), 0.5);
	});
}

TEST_F(ServerTest, StateDocuments) {
	startServer();
	int fd = connectClient();
	EXPECT_EQ("abc", echo(fd, "abc"));
	onLoop([&]() {
		Json::Value doc = server->inspectStateAsJson();
		EXPECT_TRUE(doc.isMember("mbuf_pool"));
		EXPECT_EQ((Json::UInt) getpid(), doc["pid"].asUInt());
		EXPECT_EQ("ACTIVE", doc["server_state"].asString());
		EXPECT_EQ(0u, doc["free_client_count"].asUInt());
		EXPECT_EQ(1u, doc["active_client_count"].asUInt());
		EXPECT_EQ(0u, doc["disconnected_client_count"].asUInt());
		EXPECT_TRUE(doc["disconnected_clients"].isObject());
		EXPECT_TRUE(doc["disconnected_clients"].empty());
		EXPECT_EQ(1u, doc["peak_active_client_count"].asUInt());
		EXPECT_EQ(1u, doc["total_clients_accepted"].asUInt64());
		EXPECT_EQ(3u, doc["total_bytes_consumed"].asUInt64());

		// Clients are keyed by name in the document.
		ASSERT_EQ(std::vector<std::string>({"1"}), doc["active_clients"].getMemberNames());
		Json::Value client = doc["active_clients"]["1"];
		EXPECT_EQ("ACTIVE", client["connection_state"].asString());
		EXPECT_EQ("1", client["name"].asString());
		EXPECT_EQ(1u, client["number"].asUInt());
		// Only the server's own reference exists at this point.
		EXPECT_EQ(1, client["refcount"].asInt());
		EXPECT_TRUE(client["output_channel_state"].isObject());

		EchoClient *c = findClient(1);
		// Keeps the client in the disconnected list long enough to be inspected. Otherwise the
		// disconnect would release it at once.
		EchoServer::ClientRef ref(c, __FILE__, __LINE__);
		server->disconnect(&c);
		doc = server->inspectStateAsJson();
		EXPECT_TRUE(doc["active_clients"].empty());
		EXPECT_EQ("DISCONNECTED",
			doc["disconnected_clients"]["1"]["connection_state"].asString());

		Json::Value config = server->inspectConfig();
		EXPECT_EQ(32, config["accept_burst_count"]["effective_value"].asInt());
		EXPECT_TRUE(config.isMember("client_freelist_limit"));
	});
}

// The names are looked up by number, so this also fixes the numeric order of the states. The last
// index of each loop lies just past the known states and must give "UNKNOWN".
TEST_F(ServerTest, StateNames) {
	const char *names[] = {"ACTIVE", "TOO_MANY_FDS", "SHUTTING_DOWN",
		"FINISHED_SHUTDOWN", "UNKNOWN"};
	for (unsigned int i = 0; i < 5; i++) {
		EXPECT_STREQ(names[i], ServerKit::getServerStateString(i));
	}
	const char *connStates[] = {"IN_FREELIST", "ACTIVE", "DISCONNECTED", "UNKNOWN"};
	for (unsigned int i = 0; i < 4; i++) {
		EXPECT_STREQ(connStates[i], ServerKit::BaseClient::getConnStateString(i));
	}
}

TEST_F(ServerTest, CompactFreesTheSpareClients) {
	captureLog("notice");
	Json::Value config;
	config["min_spare_clients"] = 3;
	startServer(config);
	onLoop([&]() {
		server->createSpareClients();
		// The message is logged at the level passed in, which has to match the captured level for
		// the last check to find it.
		server->compact(LoggingKit::NOTICE);
		EXPECT_EQ(0u, server->freeClientCount);
		EXPECT_TRUE(STAILQ_EMPTY(&server->freeClients));
	});
	EXPECT_EQ(3u, EchoClient::destroyed);
	EXPECT_NE(std::string::npos, logText().find("[Server] Freed 3 spare client objects\n"));
}
