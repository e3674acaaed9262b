/*
 * Replaces the global operator new and delete by malloc and free and counts each call of new for
 * the calling thread. An AllocationCounter only remembers the count at its construction and
 * subtracts it later, so nested counters do not disturb each other.
 */
#include <AllocationCounter.h>
#include <cstdlib>
#include <new>

namespace {

// Per thread; constant-initialised, so reading it never allocates.
thread_local unsigned long allocationCount = 0;

void *
countedAllocate(std::size_t size) {
	// Counted before malloc is tried, so a failed allocation counts too.
	allocationCount++;
	// malloc(0) may return null, which would pass for a failure here; asking for one byte avoids
	// that.
	void *result = std::malloc(size == 0 ? 1 : size);
	if (result == nullptr) {
		throw std::bad_alloc();
	}
	return result;
}

void *
countedAllocateNoThrow(std::size_t size) noexcept {
	allocationCount++;
	return std::malloc(size == 0 ? 1 : size);
}

} // namespace

namespace TestSupport {

AllocationCounter::AllocationCounter()
	: start(allocationCount)
	{ }

AllocationCounter::~AllocationCounter() { }

unsigned long
AllocationCounter::count() const {
	// If the thread's count was 5 at construction and is 8 now, the result is 3.
	return allocationCount - start;
}

} // namespace TestSupport

// The replaceable global allocation functions (aligned forms excepted: they
// keep the library's own pair).
void *operator new(std::size_t size) { return countedAllocate(size); }
void *operator new[](std::size_t size) { return countedAllocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
	return countedAllocateNoThrow(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
	return countedAllocateNoThrow(size);
}
// Memory from the forms above comes from malloc, so each matching delete has to hand it to free.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
