/*
 * Decides whether controller threads are bound to processors, spreads them round-robin and pins a
 * thread to one processor.
 */
#include "Core/Lifecycle/CpuAffinity.h"

#include <sched.h>

namespace Core {

bool
cpuAffinityWanted(bool configured, unsigned int cpuCount) {
	return configured && cpuCount <= MAX_AFFINE_CPUS;
}

unsigned int
cpuForControllerThread(unsigned int threadIndex, unsigned int cpuCount) {
	// With 4 processors, threads 0 to 5 get processors 0, 1, 2, 3, 0, 1.
	return threadIndex % cpuCount;
}

int
bindThreadToCpu(pthread_t thread, unsigned int cpu) {
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	return pthread_setaffinity_np(thread, sizeof(set), &set);
}

} // namespace Core
