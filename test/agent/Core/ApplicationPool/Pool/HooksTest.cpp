// The attach, detach and queue-full hooks: what their scripts see, and that
// a slow script holds up no checkout.
#include "PoolFixture.h"

#include <Core/ApplicationPool/BackgroundHooks.h>

#include <sys/stat.h>

using namespace PoolTests;
using namespace std;

namespace {

// Declares the hook keys that configure() sets, plus a secret-flagged password whose value the
// tests search for in a script's environment.
class HookSchema: public ConfigKit::Schema {
public:
	HookSchema() {
		add("hook_attached_process", ConfigKit::STRING_TYPE, ConfigKit::OPTIONAL);
		add("hook_detached_process", ConfigKit::STRING_TYPE, ConfigKit::OPTIONAL);
		add("hook_queue_full_error", ConfigKit::STRING_TYPE, ConfigKit::OPTIONAL);
		add("api_password", ConfigKit::STRING_TYPE, ConfigKit::SECRET_FLAG);
		finalize();
	}
};

class HooksTest: public PoolTest {
protected:
	HookSchema schema;

	// The hook threads log after their script ended: they must be done
	// before the fixture's log goes.
	void TearDown() override {
		// The pool is destroyed first, so that the wait below also covers hooks started while it
		// goes down.
		PoolTest::TearDown();
		EXPECT_TRUE(waitForBackgroundHooks(10000));
	}

	// A script that saves its environment to `name`.env, waits for
	// `name`.release when `wait` is set, then creates `name`.done.
	string script(const string &name, bool wait = false) {
		string path = dir.file(name + ".sh");
		string base = dir.file(name);
		// The environment is written under a temporary name and then renamed, so a test that sees
		// `name`.env never reads a half-written file.
		string text = "#!/bin/sh\nenv > '" + base + ".env.tmp'\nmv '" + base + ".env.tmp' '"
			+ base + ".env'\n";
		if (wait) {
			text += "while [ ! -e '" + base + ".release' ]; do sleep 0.02; done\n";
		}
		text += "touch '" + base + ".done'\n";
		TestSupport::writeFile(path, text);
		chmod(path.c_str(), 0755);
		return path;
	}

	// The store is new on each call, so it carries only this one hook and none from an earlier
	// call. A failed assertion in here ends only this method, not the test that called it.
	void configure(const char *key, const string &value) {
		ConfigKit::Store store(schema);
		Json::Value values;
		values[key] = value;
		values["api_password"] = "s3cret-value";
		vector<ConfigKit::Error> errors;
		ASSERT_TRUE(store.update(values, errors));
		context->setAgentConfig(store);
	}

	bool exists(const string &name) {
		struct stat buf;
		return stat(dir.file(name).c_str(), &buf) == 0;
	}

	// Polls up to 1000 times, 10 ms apart, so about 10 s; the last check catches a file created
	// during the final sleep.
	bool appears(const string &name) {
		for (int i = 0; i < 1000 && !exists(name); i++) {
			qel::syscalls::usleep(10000);
		}
		return exists(name);
	}
};

} // namespace

TEST_F(HooksTest, AttachAndDetachHooksSeeThePidAndAppRootButNoSecret) {
	configure("hook_attached_process", script("attach"));
	Options o = options();
	// With a limit of one request, the release below is what leads to the detach hook.
	o.maxRequests = 1;
	Checkout &c = getSession(o);
	pid_t pid = c.pid();
	ASSERT_TRUE(appears("attach.done"));
	string env = TestSupport::readFile(dir.file("attach.env"));
	// The trailing newline makes the match exact: 12 does not match a PID of 123.
	EXPECT_NE(string::npos, env.find("CORVANE_PROCESS_PID=" + toString(pid) + "\n"));
	EXPECT_NE(string::npos, env.find("CORVANE_APP_ROOT=" + appRoot + "\n"));
	EXPECT_NE(string::npos, env.find("CORVANE_HOOK_NAME=attached_process\n"));
	EXPECT_EQ(string::npos, env.find("s3cret-value"));

	configure("hook_detached_process", script("detach"));
	c.release();
	ASSERT_TRUE(appears("detach.done"));
	env = TestSupport::readFile(dir.file("detach.env"));
	EXPECT_NE(string::npos, env.find("CORVANE_PROCESS_PID=" + toString(pid) + "\n"));
	EXPECT_NE(string::npos, env.find("CORVANE_HOOK_NAME=detached_process\n"));
	EXPECT_EQ(string::npos, env.find("s3cret-value"));
}

TEST_F(HooksTest, ASlowHookDelaysNoCheckout) {
	configure("hook_attached_process", script("slow", true));
	Checkout &c = getSession(options());
	ASSERT_TRUE(appears("slow.env"));
	// The script saves its environment before it waits, so slow.env without slow.done means it is
	// still running.
	EXPECT_FALSE(exists("slow.done"));
	// Another checkout and close while the script still runs.
	c.release();
	// The release file does not exist yet, so a checkout that waited for the script would time out
	// here.
	Checkout &again = getSession(options());
	EXPECT_FALSE(exists("slow.done"));
	TestSupport::writeFile(dir.file("slow.release"), "");
	EXPECT_TRUE(appears("slow.done"));
	(void) again;
}

TEST_F(HooksTest, AFullQueueRunsItsHook) {
	configure("hook_queue_full_error", script("full"));
	Options o = options();
	// The first checkout keeps the only process busy, the second fills the queue of one, and the
	// third is refused.
	o.maxProcesses = 1;
	o.maxRequestQueueSize = 1;
	getSession(o);
	get(o);
	Checkout &refused = get(o);
	// Checked without waiting: the refusal must arrive before asyncGet() returns.
	ASSERT_TRUE(refused.called());
	EXPECT_EQ("Request queue full (configured max. size: 1)", refused.errorMessage());
	ASSERT_TRUE(appears("full.done"));
	string env = TestSupport::readFile(dir.file("full.env"));
	EXPECT_NE(string::npos, env.find("CORVANE_HOOK_NAME=queue_full_error\n"));
}
