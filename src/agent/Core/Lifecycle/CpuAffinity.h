// Binding the core's controller threads to processors ("--cpu-affine"):
// thread i (counted from 0) goes to processor i mod N. Any thread.
#ifndef _CORVANE_CORE_CPU_AFFINITY_H_
#define _CORVANE_CORE_CPU_AFFINITY_H_

#include <pthread.h>

namespace Core {

// Above this many processors no thread is bound (the CPU set is fixed-size).
const unsigned int MAX_AFFINE_CPUS = 1024;

// Whether to bind at all: asked for and at most MAX_AFFINE_CPUS processors.
bool cpuAffinityWanted(bool configured, unsigned int cpuCount);

// The processor (from 0) of controller thread `threadIndex` (from 0).
// REQUIRES: cpuCount > 0.
unsigned int cpuForControllerThread(unsigned int threadIndex, unsigned int cpuCount);

// Binds `thread` to processor `cpu` alone. Returns 0 or the error code.
int bindThreadToCpu(pthread_t thread, unsigned int cpu);

} // namespace Core

#endif
