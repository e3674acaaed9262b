// Pool checkout benchmark, run by hand: checkout + close cycles per second
// and heap allocations per cycle, with the dummy spawn method (unlimited
// concurrency), over several numbers of groups and processes per group,
// on one thread and on one thread per CPU, for both routings, with the
// self-checks off and on. Prints one line per configuration.
//
//   ninja -C build corvane_pool_checkout_bench && build/bench/corvane_pool_checkout_bench [GROUPS...]
//
// With group counts as arguments only those rows run (the default is 1, 10,
// 100 and 1000 groups).
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>

#include <AllocationCounter.h>
#include <Core/ApplicationPool/Context.h>
#include <Core/ApplicationPool/Pool.h>
#include <Core/SpawningKit/Factory.h>
#include <SpawningKitTestContext.h>
#include <TestSupport.h>
#include <StrIntTools/StrIntUtils.h>
#include <SystemTools/SystemTime.h>
#include <qel/interruption.h>
#include <qel/syscalls.h>
#include <qel/thread.h>

using namespace ApplicationPool2;
using namespace std;

namespace {

const boost::uint64_t RUN_USEC = 300000;
// Configurations with more processes than this are left out (spawning
// them one group at a time takes longer than the measurement is worth).
const unsigned int MAX_TOTAL_PROCESSES = 8192;

void
keepSession(const SessionPtr &session, const ExceptionPtr &, void *userData) {
	*static_cast<SessionPtr *>(userData) = session;
}

struct Setup {
	unsigned int groups;
	unsigned int processes;
	unsigned int threads;
	bool oldRouting;
	bool selfChecks;
};

class Bench {
public:
	TestSupport::SpawningKitTestContext kit;
	TestSupport::TempDir appRoot;
	vector<string> names;

	Bench()
		: kit(true)
	{
		kit.debugSupport.dummyConcurrency = 0;
	}

	Options options(const string &name, unsigned int processes) {
		Options o;
		o.appRoot = appRoot.path();
		o.appGroupName = name;
		o.spawnMethod = "dummy";
		o.minProcesses = processes;
		return o;
	}

	void run(const Setup &s) {
		Context context(s.oldRouting);
		context.spawningKitFactory = make_shared<SpawningKit::Factory>(kit.context.get());
		context.finalize();
		PoolPtr pool = make_shared<Pool>(&context);
		pool->setMax(s.groups * s.processes);
		pool->enableSelfChecking(s.selfChecks);
		names.clear();
		for (unsigned int g = 0; g < s.groups; g++) {
			names.push_back("app" + toString(g));
			Ticket ticket;
			pool->get(options(names.back(), s.processes), &ticket)->close(true);
		}
		while (pool->getProcessCount() < s.groups * s.processes || pool->isSpawning()) {
			qel::syscalls::usleep(1000);
		}

		double allocations = measureAllocations(*pool, s);
		std::atomic<unsigned long long> cycles(0);
		vector<unique_ptr<qel::thread>> threads;
		for (unsigned int t = 0; t < s.threads; t++) {
			threads.emplace_back(new qel::thread([&, t]() {
				cycles += loop(*pool, s, t);
			}, "bench " + toString(t), 0));
		}
		for (unique_ptr<qel::thread> &thread: threads) {
			thread->join();
		}
		printf("groups %5u  processes/group %3u  threads %2u  %s routing  self-checks %-3s"
			"  %10.0f cycles/s  %5.1f allocations/cycle\n",
			s.groups, s.processes, s.threads, s.oldRouting ? "old" : "new",
			s.selfChecks ? "on" : "off",
			cycles.load() / (RUN_USEC / 1000000.0), allocations);
		pool->destroy();
	}

	unsigned long long loop(Pool &pool, const Setup &s, unsigned int seed) {
		vector<Options> requests;
		for (const string &name: names) {
			requests.push_back(options(name, s.processes));
		}
		unsigned long long count = 0;
		boost::uint64_t end = SystemTime::getMonotonicUsec() + RUN_USEC;
		unsigned int i = seed;
		while (SystemTime::getMonotonicUsec() < end) {
			for (int k = 0; k < 64; k++, i++) {
				cycle(pool, requests[i % requests.size()]);
				count++;
			}
		}
		return count;
	}

	static void cycle(Pool &pool, const Options &o) {
		SessionPtr session;
		GetCallback callback = { keepSession, &session };
		pool.asyncGet(o, callback);
		session->close(true);
	}

	double measureAllocations(Pool &pool, const Setup &s) {
		const unsigned int N = 1000;
		vector<Options> requests;
		for (const string &name: names) {
			requests.push_back(options(name, s.processes));
		}
		TestSupport::AllocationCounter counter;
		for (unsigned int i = 0; i < N; i++) {
			cycle(pool, requests[i % requests.size()]);
		}
		return counter.count() / (double) N;
	}
};

} // namespace

int
main(int argc, char *argv[]) {
	qel::initialize();
	qel::setup_syscall_interruption_support();
	SystemTime::initialize();
	Bench bench;
	unsigned int cpus = sysconf(_SC_NPROCESSORS_ONLN);
	vector<unsigned int> groupCounts = { 1u, 10u, 100u, 1000u };
	if (argc > 1) {
		groupCounts.clear();
		for (int i = 1; i < argc; i++) {
			groupCounts.push_back(stringToUint(argv[i]));
		}
	}
	for (unsigned int groups: groupCounts) {
		for (unsigned int processes: { 1u, 8u, 64u }) {
			if (groups * processes > MAX_TOTAL_PROCESSES) {
				printf("groups %5u  processes/group %3u  left out (over %u processes)\n",
					groups, processes, MAX_TOTAL_PROCESSES);
				continue;
			}
			for (unsigned int threads: { 1u, cpus }) {
				for (bool oldRouting: { false, true }) {
					for (bool selfChecks: { false, true }) {
						bench.run({ groups, processes, threads, oldRouting, selfChecks });
					}
				}
			}
		}
	}
	return 0;
}
