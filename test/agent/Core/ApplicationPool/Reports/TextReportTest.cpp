// The text report: its exact form for an empty and a populated pool, with
// and without colours and details, and the option records' query flags.
#include "ReportsFixture.h"

using namespace std;
using namespace ReportsTests;

namespace {

const char EMPTY_POOL_TEXT[] =
	"{H}----------- General information -----------{R}\n"
	"Max pool size : 6\n"
	"App groups    : 0\n"
	"Processes     : 0\n"
	"Requests in top-level queue : 0\n"
	"\n"
	"{H}----------- Application groups -----------{R}\n";

const char ALPHA_TEXT[] =
	"alpha:\n"
	"  App root: {APP_ROOT}\n"
	"  (spawning 1 new process...)\n"
	"  Requests in queue: 0\n"
	"\n";

const char BETA_TEXT[] =
	"beta:\n"
	"  App root: {APP_ROOT}\n"
	"  (spawning 2 new processes...)\n"
	"  Requests in queue: 0\n"
	"\n";

const char GAMMA_TEXT[] =
	"gamma:\n"
	"  App root: {APP_ROOT}\n"
	"  (restarting...)\n"
	"  Requests in queue: 0\n"
	"  * PID: 1       Sessions: 0       Processed: 12345678   Uptime: 3d 4h 5m 6s\n"
	"    CPU: 0%      Memory  : 0M      Last used: 2d 1h 2m 3s ago\n"
	"  * PID: 2       Sessions: 3       Processed: 7       Uptime: 5m 0s\n"
	"    CPU: 12%     Memory  : 51M     Last used: 10s ago\n"
	"    Disabling...\n"
	"  * PID: 3       Sessions: 0       Processed: 0       Uptime: 1h 0m 0s\n"
	"    CPU: 0%      Memory  : 0M      Last used: 0s ago\n"
	"    DISABLED\n"
	"  * PID: 4       Sessions: 0       Processed: 0       Uptime: 59s\n"
	"    CPU: 0%      Memory  : 0M      Last used: 1m 1s ago\n"
	"    Shutting down...\n"
	"\n";

const char POPULATED_HEADER_TEXT[] =
	"----------- General information -----------\n"
	"Max pool size : 6\n"
	"App groups    : 3\n"
	"Processes     : 3\n"
	"Requests in top-level queue : 0\n"
	"\n"
	"----------- Application groups -----------\n";

} // namespace

TEST_F(ReportsTest, EmptyPoolTextWithAndWithoutColours) {
	pool->setMax(6);
	Pool::InspectOptions plain = Pool::InspectOptions::makeAuthorized();
	EXPECT_EQ(fill(EMPTY_POOL_TEXT, { { "H", "" }, { "R", "" } }), pool->inspect(plain));

	Pool::InspectOptions colored = Pool::InspectOptions::makeAuthorized();
	colored.colorize = true;
	EXPECT_EQ(fill(EMPTY_POOL_TEXT, { { "H", "\033[33m\033[44m\033[1m" }, { "R", "\033[0m" } }),
		pool->inspect(colored));
}

TEST_F(ReportsTest, PopulatedPoolTextShowsEveryStateWhole) {
	pool->setMax(6);
	createPopulation();
	PoolLock l(pool->syncher);
	stagePopulation();
	gammaProcesses[2]->processed = 0;
	gammaProcesses[3]->processed = 0;
	string text = pool->inspect(Pool::InspectOptions::makeAuthorized(), false);
	string expected = POPULATED_HEADER_TEXT;
	for (const string &name: groupOrder()) {
		expected += name == "alpha" ? ALPHA_TEXT : name == "beta" ? BETA_TEXT : GAMMA_TEXT;
	}
	unstagePopulation();
	l.unlock();
	EXPECT_EQ(fill(expected, { { "APP_ROOT", appRoot } }), text);
}

TEST_F(ReportsTest, TextWithoutDetailsListsNoWaiterUrlOrPassword) {
	pool->setMax(1);
	Checkout &first = getSession(quietOptions("alpha"));
	// The pool is full: a checkout for another group waits in the pool's
	// own queue.
	Checkout &waiting = get(quietOptions("beta"));
	Pool::InspectOptions options = Pool::InspectOptions::makeAuthorized();
	string text = pool->inspect(options);
	EXPECT_NE(string::npos, text.find("Requests in top-level queue : 1\n\n")) << text;
	EXPECT_EQ(string::npos, text.find("  0: beta")) << text;

	options.verbose = true;
	text = pool->inspect(options);
	EXPECT_NE(string::npos, text.find("Requests in top-level queue : 1\n  0: beta\n\n"))
		<< text;
	first.release();
	EXPECT_TRUE(waiting.waitCalled());
}

TEST(InspectOptionsTest, QueryFlagsAreTrueOnlyForTheValueTrue) {
	VariantMap query;
	query.set("colorize", "true");
	query.set("verbose", "1");
	Pool::InspectOptions inspect(query);
	EXPECT_TRUE(inspect.colorize);
	EXPECT_FALSE(inspect.verbose);
	EXPECT_EQ((uid_t) -1, inspect.uid);
	EXPECT_TRUE(inspect.apiKey.isEmpty());
	EXPECT_FALSE(inspect.maySeeSecrets);

	VariantMap secrets;
	secrets.set("secrets", "true");
	EXPECT_TRUE(Pool::ToXmlOptions(secrets).secrets);
	EXPECT_FALSE(Pool::ToXmlOptions(query).secrets);
	EXPECT_TRUE(Pool::ToJsonOptions(secrets).secrets);
	EXPECT_FALSE(Pool::ToJsonOptions(secrets).hasGroupFilter);

	// The core's own dumps see every group but no secret.
	EXPECT_TRUE(Pool::InspectOptions::makeAuthorized().apiKey.isSuper());
	EXPECT_FALSE(Pool::InspectOptions::makeAuthorized().maySeeSecrets);
	EXPECT_TRUE(Pool::ToXmlOptions::makeAuthorized().apiKey.isSuper());
	EXPECT_FALSE(Pool::ToXmlOptions::makeAuthorized().maySeeSecrets);
	EXPECT_EQ((uid_t) -1, Pool::ToXmlOptions::makeAuthorized().uid);
}
