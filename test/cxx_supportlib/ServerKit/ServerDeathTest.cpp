// Broken invariants of the base server end the process with their message.
#include "ServerFixture.h"
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

using namespace ServerKitTest;

namespace {

class ServerDeathTest: public ServerTest {
protected:
	std::unique_ptr<TestSupport::TmpdirInside> childTmpdir;

	void SetUp() override {
		// The loop thread must exist in the dying process too.
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		childTmpdir.reset(new TestSupport::TmpdirInside(dir));
		ServerTest::SetUp();
	}

	void TearDown() override {
		ServerTest::TearDown();
		childTmpdir.reset();
	}
};

} // namespace

TEST_F(ServerDeathTest, AFifthListenSocket) {
	startServer();
	onLoop([&]() {
		for (int i = 0; i < 3; i++) {
			server->listen(listenFd);
		}
	});
	EXPECT_DEATH(onLoop([&]() { server->listen(listenFd); }),
		"nEndpoints < SERVER_KIT_MAX_SERVER_ENDPOINTS");
}

TEST_F(ServerDeathTest, TheLastReferenceOfAnActiveClient) {
	startServer();
	acceptClients(1);
	EXPECT_DEATH(onLoop([&]() {
		EchoClient *client = findClient(1);
		server->unrefClient(client, __FILE__, __LINE__);
	}), "\\[BUG\\] Expected client->getConnState\\(\\) to be 2, got 1");
}

TEST_F(ServerDeathTest, DestroyingAServerThatDidNotShutDown) {
	startServer();
	EXPECT_DEATH(onLoop([&]() { server.reset(); }),
		"\\[BUG\\] Expected serverState to be 3, got 0");
}

// Such as an API server whose accounts cannot be read: nothing of it runs
// yet, so its end is no broken invariant.
TEST_F(ServerDeathTest, AServerWhoseConstructionFailedIsNoBug) {
	struct FailingServer: public EchoServer {
		explicit FailingServer(ServerKit::Context *context): EchoServer(context) {
			throw std::runtime_error("cannot read the accounts");
		}
	};
	std::string error;
	onLoop([&]() {
		try {
			FailingServer failing(context.get());
		} catch (const std::runtime_error &e) {
			error = e.what();
		}
	});
	EXPECT_EQ("cannot read the accounts", error);
}

TEST_F(ServerDeathTest, DroppingMoreReferencesThanTaken) {
	startServer();
	acceptClients(1);
	EXPECT_DEATH(onLoop([&]() {
		EchoClient *client = findClient(1);
		client->refcount = 0;
		server->unrefClient(client, __FILE__, __LINE__);
	}), "oldRefcount >= 1");
}
