// What the agents set up at start-up and these tests rely on: qel with
// interruptible system calls (so that stopping a thread breaks its sleep),
// libcurl's global state and an ignored SIGPIPE.
#include <gtest/gtest.h>
#include <csignal>
#include <curl/curl.h>
#include <qel/thread.h>

namespace {

class AgentEnvironment: public ::testing::Environment {
public:
	void SetUp() override {
		qel::initialize();
		qel::setup_syscall_interruption_support();
		curl_global_init(CURL_GLOBAL_ALL);
		signal(SIGPIPE, SIG_IGN);
	}

	void TearDown() override {
		curl_global_cleanup();
	}
};

const ::testing::Environment *const agentEnvironment =
	::testing::AddGlobalTestEnvironment(new AgentEnvironment());

} // namespace
