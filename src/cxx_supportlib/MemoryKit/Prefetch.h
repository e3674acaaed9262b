// Asks the CPU to bring memory into its cache ahead of use. Only a hint:
// any address may be given, also one that is freed or unmapped by the time
// the hint is taken.
#ifndef _CORVANE_MEMORY_KIT_PREFETCH_H_
#define _CORVANE_MEMORY_KIT_PREFETCH_H_

#include <cstddef>

namespace MemoryKit {

const size_t CACHE_LINE_SIZE = 64;

// Every cache line of the `size` bytes at `start`, for writing.
inline void
prefetchForWriting(const void *start, size_t size) {
	const char *p = static_cast<const char *>(start);
	for (const char *end = p + size; p < end; p += CACHE_LINE_SIZE) {
		__builtin_prefetch(p, 1);
	}
}

} // namespace MemoryKit

#endif
