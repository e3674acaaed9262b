/*
 * Checks which processor a controller thread is given, when binding is wanted at all, and the
 * binding itself, which is tried on the test's own thread and undone afterwards.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include "Core/Lifecycle/CpuAffinity.h"

using namespace Core;

TEST(CpuAffinityTest, ThreadsGoRoundTheProcessors) {
	struct Case { unsigned int cpus; std::vector<unsigned int> expected; };
	const Case cases[] = {
		{ 2, { 0, 1, 0 } },
		{ 1, { 0, 0, 0 } },
		{ 4, { 0, 1, 2 } },
	};
	for (const Case &c: cases) {
		for (unsigned int i = 0; i < c.expected.size(); i++) {
			EXPECT_EQ(c.expected[i], cpuForControllerThread(i, c.cpus))
				<< c.cpus << " CPUs, thread index " << i;
		}
	}
}

TEST(CpuAffinityTest, WantedOnlyWhenAskedAndTheSetFits) {
	EXPECT_TRUE(cpuAffinityWanted(true, 2));
	EXPECT_TRUE(cpuAffinityWanted(true, MAX_AFFINE_CPUS));
	EXPECT_FALSE(cpuAffinityWanted(true, MAX_AFFINE_CPUS + 1));
	EXPECT_FALSE(cpuAffinityWanted(false, 2));
}

TEST(CpuAffinityTest, BindsTheThreadToOneProcessor) {
	cpu_set_t original;
	ASSERT_EQ(0, pthread_getaffinity_np(pthread_self(), sizeof(original), &original));
	unsigned int cpu = 0;
	// The process may be confined to a set without processor 0, so the first processor it is
	// allowed to use is taken.
	while (!CPU_ISSET(cpu, &original)) {
		cpu++;
	}
	ASSERT_EQ(0, bindThreadToCpu(pthread_self(), cpu));
	cpu_set_t now;
	ASSERT_EQ(0, pthread_getaffinity_np(pthread_self(), sizeof(now), &now));
	EXPECT_EQ(1, CPU_COUNT(&now));
	EXPECT_TRUE(CPU_ISSET(cpu, &now));
	// Put back before the last check, so that later tests in this process do not run pinned to one
	// processor.
	EXPECT_EQ(0, pthread_setaffinity_np(pthread_self(), sizeof(original), &original));
	// A processor that does not exist is refused with its error code.
	EXPECT_EQ(EINVAL, bindThreadToCpu(pthread_self(), MAX_AFFINE_CPUS - 1));
}
