// The analytics collector's passes with a fixed `ps` output: figures stored
// per process, unparsable output and failing system metrics changing no
// figure, and processes whose OS process vanished detached (never dummies
// or processes already detached).
#include "PoolFixture.h"

#include <csignal>
#include <sys/stat.h>

#include <Core/ApplicationPool/OsProcessHandle.h>
#include <Exceptions.h>
#include <PoolTestSupport.h>
#include <SystemTools/SystemTime.h>

using namespace PoolTests;
using namespace std;
using TestSupport::waitUntil;

namespace {

// Runs single passes of the analytics collector with the `ps` text and the outcome of the system
// metrics supplied by the test, so the figures are known beforehand. processesOf() fills a group,
// realCollectAnalytics() makes one pass, and metricsOf() reads back what was stored, while the log
// tells which way the pass went. One fixture keeps the dummy processes of the pool fixture; the
// other builds its pool over real children, which can be killed.
const char PS_HEADING[] = "  PID  PPID %CPU   RSS    VSZ  PGID   UID COMMAND\n";

// One line of `ps` output for `pid` with the given CPU share and RSS.
string
psLine(pid_t pid, int cpu, int rss) {
	// Follows the column order of PS_HEADING. For pid 42, CPU 12 and RSS 3000 the line is "42 1 12
	// 3000 90000 42 1000 app-42".
	return toString(pid) + " 1 " + toString(cpu) + " " + toString(rss)
		+ " 90000 " + toString(pid) + " 1000 app-" + toString(pid) + "\n";
}

ProcessMetricsCollector
fixedPs(const string &output) {
	ProcessMetricsCollector collector;
	collector.psOutput = output;
	// Turned off so that the figures come from the given text alone.
	collector.canMeasureRealMemory = false;
	return collector;
}

// Its message has to turn up in the log line the failing pass writes.
void
failingSystemMetrics(SystemMetrics &) {
	throw RuntimeException("Cannot parse information in /proc/meminfo");
}

// Leaves the record untouched; returning without an exception is what counts as success.
void
workingSystemMetrics(SystemMetrics &) { }

class AnalyticsTest: public PoolTest {
protected:
	vector<ProcessPtr> processesOf(const char *name, unsigned int count) {
		Options o = options(name);
		// The minimum makes the group spawn `count` processes, although only one session is asked
		// for.
		o.minProcesses = count;
		getSession(o).release();
		EXPECT_TRUE(settled(name, count));
		PoolLock l(pool->syncher);
		// The list is copied while the lock is held. The pointers in the copy keep the processes
		// usable by the test even after they were detached.
		return pool->getGroup(name)->enabledProcesses;
	}

	// Returns a copy made under the lock, so a later pass cannot change it while the test looks at
	// it.
	ProcessMetrics metricsOf(const ProcessPtr &process) {
		PoolLock l(pool->syncher);
		return process->metrics;
	}
};

// Processes are real children of the test (TestSupport::TestSpawner).
class RealProcessAnalyticsTest: public AnalyticsTest {
protected:
	std::shared_ptr<TestSupport::TestSpawnerFactory> factory;

	// Replaces the pool fixture's own setup. The order matters: the factory goes into the context
	// before finalize(), and the pool comes last because it is given a bare pointer to the
	// context, which therefore has to outlive it.
	void SetUp() override {
		kit.context->instanceDir = dir.path();
		mkdir(dir.file("apps.s").c_str(), 0700);
		factory = std::make_shared<TestSupport::TestSpawnerFactory>(kit.context.get());
		context.reset(new Context());
		context->spawningKitFactory = factory;
		context->finalize();
		pool = std::make_shared<Pool>(context.get());
		pool->initDebugging();
	}
};

} // namespace

TEST_F(AnalyticsTest, MeasuredFiguresAreStoredAndDummiesNeverDetached) {
	vector<ProcessPtr> processes = processesOf("app", 2);
	pid_t measured = processes[0]->getPid();
	// The output lists one of the two processes, which leaves the other as a process that `ps` did
	// not report.
	pool->realCollectAnalytics(fixedPs(PS_HEADING + psLine(measured, 12, 3000)),
		workingSystemMetrics);

	ProcessMetrics metrics = metricsOf(processes[0]);
	EXPECT_TRUE(metrics.isValid());
	EXPECT_EQ(12, metrics.cpu);
	EXPECT_EQ(3000, metrics.rss);
	EXPECT_EQ("app-" + toString(measured), metrics.command);
	// The other dummy was not measured: kept as it was, not detached.
	EXPECT_FALSE(metricsOf(processes[1]).isValid());
	EXPECT_EQ(2u, pool->getProcessCount());
	EXPECT_FALSE(logContains("no longer exists"));
}

TEST_F(AnalyticsTest, UnparsableOutputChangesNothing) {
	vector<ProcessPtr> processes = processesOf("app", 1);
	pid_t pid = processes[0]->getPid();
	// A good pass first, so that there are figures the bad pass could wrongly overwrite or clear.
	pool->realCollectAnalytics(fixedPs(PS_HEADING + psLine(pid, 12, 3000)),
		workingSystemMetrics);
	pool->realCollectAnalytics(fixedPs(PS_HEADING + string("twelve 1 x\n")),
		workingSystemMetrics);
	EXPECT_TRUE(logContains("Unable to collect process metrics: cannot parse 'ps' output."));
	EXPECT_EQ(3000, metricsOf(processes[0]).rss);
}

TEST_F(AnalyticsTest, TheSleepReachesTheNextFiveSecondMark) {
	// 1.2 seconds past a multiple of 5 seconds.
	SystemTime::forceUsec(1700000000ull * 1000000 + 1200000);
	boost::uint64_t sleepTime = Pool::analyticsSleepTime();
	SystemTime::release();
	// 1700000000 is a multiple of 5, so the next mark is 5 seconds after it; 5 - 1.2 leaves 3.8
	// seconds, or 3800000 microseconds.
	EXPECT_EQ(3800000u, sleepTime);
	EXPECT_TRUE(logContains("Analytics collection done; next analytics collection in 3.800 sec"));
}

TEST_F(RealProcessAnalyticsTest, FailingSystemMetricsStillDetachAVanishedProcess) {
	vector<ProcessPtr> processes = processesOf("app", 2);
	pid_t vanished = processes[0]->getPid();
	pid_t alive = processes[1]->getPid();
	ASSERT_EQ(0, kill(vanished, SIGKILL));
	// A killed child stays a zombie until its parent collects it, and the signal takes a moment to
	// act, so the test waits for that state before the pass.
	ASSERT_TRUE(waitUntil([&]() { return isZombieProcess(processes[0]->getPid()); }, 5000));

	// Only the survivor is listed, with valid figures. The system metrics throw, and that must
	// stop the storing but not the search for vanished processes.
	pool->realCollectAnalytics(fixedPs(PS_HEADING + psLine(alive, 50, 7000)),
		failingSystemMetrics);
	EXPECT_TRUE(logContains("Unable to collect system metrics: "
		"Cannot parse information in /proc/meminfo"));
	EXPECT_TRUE(logContains("Process " + processes[0]->inspect()
		+ " no longer exists! Detaching it from the pool."));
	EXPECT_EQ(nullptr, pool->findProcessByPid(vanished));
	EXPECT_NE(nullptr, pool->findProcessByPid(alive));
	// The figures of that pass are not stored.
	EXPECT_FALSE(metricsOf(processes[1]).isValid());
}

TEST_F(RealProcessAnalyticsTest, ADetachedProcessIsLeftAlone) {
	vector<ProcessPtr> processes = processesOf("app", 1);
	// The open session keeps the detached process from finishing its shutdown, so it is still
	// around when the pass runs.
	Checkout &busy = getSession(options());
	ASSERT_TRUE(pool->detachProcess(processes[0]));
	ASSERT_EQ(0, kill(processes[0]->getPid(), SIGKILL));
	ASSERT_TRUE(waitUntil([&]() { return isZombieProcess(processes[0]->getPid()); }, 5000));

	// No process is listed and the child is dead, yet nothing may be logged, because the process
	// had left the pool before it was killed.
	pool->realCollectAnalytics(fixedPs(PS_HEADING), workingSystemMetrics);
	EXPECT_FALSE(logContains("no longer exists"));
	busy.release();
}
