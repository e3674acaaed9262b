// The pool's analytics collector: a thread that measures every process of
// the pool and the machine on the system clock's 5-second marks, stores
// the figures for the reports, and detaches processes whose operating-system
// process disappeared without the pool noticing.
#include <chrono>
#include <boost/bind/bind.hpp>

#include <Core/ApplicationPool/CollectorSleepText.h>
#include <Core/ApplicationPool/Pool.h>
#include <Exceptions.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/StrIntUtils.h>
#include <SystemTools/SystemTime.h>

namespace ApplicationPool2 {

using namespace std;

namespace {

// Samples in two locked stretches: pids and the previous system metrics are copied out, the
// measuring runs without the pool lock, and the results go to whatever processes the groups hold
// by then. Around this, a loop sleeps between passes, logs tracable exceptions and carries on, and
// ends on interruption. The pass itself takes its collectors as parameters, so it can run with
// other sources of figures.
const boost::uint32_t COLLECTOR_STACK_SIZE = 256 * 1024;
const boost::uint64_t FIRST_SLEEP_USEC = 3000000;
// Passes fall on the multiples of this of the system clock.
const boost::uint64_t INTERVAL_USEC = 5000000;

void
logCollectorError(const qel::tracable_exception &e) {
	P_WARN("ERROR: " << e.what() << "\n  Backtrace:\n" << e.backtrace());
}

void
collectSystemMetricsWith(const SystemMetricsCollector *collector, SystemMetrics &metrics) {
	collector->collect(metrics);
}

} // namespace

// The thread gets its own reference through shared_from_this(), so the pool must already be owned
// by a shared pointer, and it stays alive until the thread ends.
void
Pool::initializeAnalyticsCollection() {
	interruptableThreads.create_thread(
		boost::bind(collectAnalytics, shared_from_this()),
		"Pool analytics collector",
		COLLECTOR_STACK_SIZE);
}

void
Pool::collectAnalytics(PoolPtr self) {
	try {
		qel::this_thread::sleep_for(chrono::microseconds(FIRST_SLEEP_USEC));
		while (!qel::this_thread::interruption_requested()) {
			try {
				self->realCollectAnalytics();
			} catch (const qel::thread_interrupted &) {
				// Handed to the outer handler, which ends the thread; destroy() joins it and
				// relies on that.
				throw;
			} catch (const qel::tracable_exception &e) {
				logCollectorError(e);
			}
			try {
				boost::uint64_t sleepTime = analyticsSleepTime();
				qel::this_thread::sleep_for(chrono::microseconds(sleepTime));
			} catch (const qel::thread_interrupted &) {
				throw;
			} catch (const qel::tracable_exception &e) {
				logCollectorError(e);
			}
		}
	} catch (const qel::thread_interrupted &) {
		P_DEBUG("Analytics collector thread interrupted");
	}
}

boost::uint64_t
Pool::analyticsSleepTime() {
	// Computed after the pass, so its duration does not shift the marks: a pass that ends at
	// 12,300,000 sleeps 2,700,000 and the next starts at 15,000,000. One that runs from 10 s to 16
	// s skips the 15 s mark and is followed by one at 20 s.
	boost::uint64_t sleepTime = timeToNextMultipleULL(INTERVAL_USEC, SystemTime::getUsec());
	P_DEBUG("Analytics collection done; next analytics collection in "
		<< sleepTimeText(sleepTime) << " sec");
	return sleepTime;
}

void
Pool::realCollectAnalytics() {
	realCollectAnalytics(ProcessMetricsCollector(),
		boost::bind(collectSystemMetricsWith, &systemMetricsCollector,
			boost::placeholders::_1));
}

void
Pool::realCollectAnalytics(const ProcessMetricsCollector &processMetricsCollector,
	const boost::function<void (SystemMetrics &)> &collectSystemMetrics)
{
	// An interruption during a pass is held back until the pass returns, so it cannot stop halfway
	// through storing or detaching; the sleep that follows then acts on it.
	qel::this_thread::disable_interruption di;
	qel::this_thread::disable_syscall_interruption dsi;
	P_DEBUG("Analytics collection time...");

	vector<pid_t> pids;
	SystemMetrics newSystemMetrics;
	{
		PoolLock l(syncher);
		pids.reserve(max);
		StringKeyTable<GroupPtr>::ConstIterator it(groups);
		while (*it != nullptr) {
			const Group *group = it.getValue().get();
			collectPids(group->enabledProcesses, pids);
			collectPids(group->disablingProcesses, pids);
			collectPids(group->disabledProcesses, pids);
			it.next();
		}
		// The collector computes rates against the previous sample.
		newSystemMetrics = systemMetrics;
	}

	P_DEBUG("Collecting process metrics");
	ProcessMetricMap allMetrics;
	try {
		allMetrics = processMetricsCollector.collect(pids);
	} catch (const ParseException &) {
		P_WARN("Unable to collect process metrics: cannot parse 'ps' output.");
		// Unlike a failure of the system metrics, this ends the pass: stored figures stay as they
		// were and vanished processes are not looked for until a later pass.
		return;
	}

	P_DEBUG("Collecting system metrics");
	bool systemMetricsCollected = true;
	try {
		collectSystemMetrics(newSystemMetrics);
	} catch (const RuntimeException &e) {
		P_WARN("Unable to collect system metrics: " << e.what());
		systemMetricsCollected = false;
	}

	// Without system metrics nothing measured is stored, but a vanished
	// process must still go: its capacity would otherwise stay taken.
	ProcessMetricMap nothing;
	const ProcessMetricMap &measured = systemMetricsCollected ? allMetrics : nothing;
	ActionList actions;
	ProcessList processesToDetach;
	// Groups and processes may have come or gone during the measuring, so the table is walked
	// afresh and results are matched by pid.
	PoolLock l(syncher);
	StringKeyTable<GroupPtr>::Iterator it(groups);
	while (*it != nullptr) {
		const Group *group = it.getValue().get();
		updateProcessMetrics(group->enabledProcesses, measured, processesToDetach);
		updateProcessMetrics(group->disablingProcesses, measured, processesToDetach);
		updateProcessMetrics(group->disabledProcesses, measured, processesToDetach);
		it.next();
	}
	if (systemMetricsCollected) {
		systemMetrics = newSystemMetrics;
	}
	// Detaching changes the groups' process lists, so it waits until the walk over them is done.
	for (const ProcessPtr &process: processesToDetach) {
		detachProcessUnlocked(process, actions);
	}
	processesToDetach.clear();
	l.unlock();
	runAllActions(actions);
	actions.clear();
}

void
Pool::collectPids(const ProcessList &processes, vector<pid_t> &pids) {
	for (const ProcessPtr &process: processes) {
		pids.push_back(process->getPid());
	}
}

void
Pool::updateProcessMetrics(const ProcessList &processes,
	const ProcessMetricMap &allMetrics, ProcessList &processesToDetach)
{
	for (const ProcessPtr &process: processes) {
		// A pid without figures does not prove that the process is gone: it may have joined after
		// the pids were gathered, or the map may be the empty one. The operating system is
		// therefore asked before the process is listed for detaching.
		ProcessMetricMap::const_iterator found = allMetrics.find(process->getPid());
		if (found != allMetrics.end()) {
			process->metrics = found->second;
		} else if (!process->isDummy() && !process->osProcessExists()) {
			P_WARN("Process " << process->inspect()
				<< " no longer exists! Detaching it from the pool.");
			processesToDetach.push_back(process);
		}
	}
}

} // namespace ApplicationPool2
