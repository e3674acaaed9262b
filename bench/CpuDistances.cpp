// How far apart the machine's CPUs are right now: for every ordered pair
// (i, j), the round trip of one cache line between a thread pinned to i
// and one pinned to j (the best of a few rounds of bounces), in
// nanoseconds. Prints one line per CPU i: the round trips to every j, "-"
// for i itself.
//
// On a virtual machine whose virtual CPUs the host moves between its cores,
// the pairs that share a cache (about 100 ns here) and those that do not
// (about 500 ns) change from one minute to the next, and with them what
// every hand-off between two threads or processes costs.
//
//     corvane_cpu_distances [BOUNCES]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace {

const int ROUNDS = 3;

struct alignas(64) Line {
	std::atomic<int> turn{0};
};

void
pinTo(int cpu) {
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// The pinned peer answers every serve (1) with a return (0).
void
answer(Line &line, int cpu, int bounces) {
	pinTo(cpu);
	for (int i = 0; i < bounces; i++) {
		while (line.turn.load(std::memory_order_acquire) != 1) { }
		line.turn.store(0, std::memory_order_release);
	}
}

double
roundTripNsec(int from, int to, int bounces) {
	Line line;
	pinTo(from);
	std::thread peer(answer, std::ref(line), to, bounces * ROUNDS);
	double best = 0;
	for (int round = 0; round < ROUNDS; round++) {
		auto start = std::chrono::steady_clock::now();
		for (int i = 0; i < bounces; i++) {
			line.turn.store(1, std::memory_order_release);
			while (line.turn.load(std::memory_order_acquire) != 0) { }
		}
		std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
		double each = took.count() / bounces;
		if (round == 0 || each < best) {
			best = each;
		}
	}
	peer.join();
	return best;
}

} // namespace

int
main(int argc, char *argv[]) {
	int bounces = argc > 1 ? std::atoi(argv[1]) : 2000;
	if (bounces < 1) {
		std::fprintf(stderr, "usage: %s [BOUNCES]\n", argv[0]);
		return 2;
	}
	int cpus = (int) sysconf(_SC_NPROCESSORS_ONLN);
	for (int i = 0; i < cpus; i++) {
		for (int j = 0; j < cpus; j++) {
			if (i == j) {
				std::printf(" -");
			} else {
				std::printf(" %.0f", roundTripNsec(i, j, bounces));
			}
		}
		std::printf("\n");
	}
	return 0;
}
