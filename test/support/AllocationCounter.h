// AllocationCounter: counts the heap allocations (calls of the global
// operator new, every form) that the calling thread makes while the counter
// lives, so that a test can show that an operation allocates exactly as
// often as promised. Counters nest; other threads are not counted.
//
// The executables that link AllocationCounter.cpp (see test/CMakeLists.txt)
// replace the global operator new and delete with thin wrappers around
// malloc and free for this.
#ifndef _CORVANE_TEST_ALLOCATION_COUNTER_H_
#define _CORVANE_TEST_ALLOCATION_COUNTER_H_

namespace TestSupport {

class AllocationCounter {
public:
	AllocationCounter();
	~AllocationCounter();
	AllocationCounter(const AllocationCounter &) = delete;
	AllocationCounter &operator=(const AllocationCounter &) = delete;

	// Allocations since construction.
	unsigned long count() const;

private:
	unsigned long start;
};

} // namespace TestSupport

#endif
