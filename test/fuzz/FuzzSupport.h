// Shared pieces of the fuzz targets: memory pools whose leaks end the run,
// and the way an input is cut into received buffers.
#ifndef _CORVANE_FUZZ_SUPPORT_H_
#define _CORVANE_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <vector>
#include <MemoryKit/mbuf.h>
#include <MemoryKit/palloc.h>

class FuzzMemory {
public:
	MemoryKit::mbuf_pool mbufPool;
	cvn_pool_t *pool;

	FuzzMemory();
	// Aborts when a block reference was not dropped.
	~FuzzMemory();

	// The input after its first byte, cut into buffers whose sizes follow
	// from that byte (1 to 16 bytes, or all at once), each in its own block.
	std::vector<MemoryKit::mbuf> split(const uint8_t *data, size_t size);
	// `data` in one buffer of its own (not empty).
	MemoryKit::mbuf whole(const uint8_t *data, size_t size);
};

// Aborts with a message when `condition` does not hold: a finding.
void fuzzCheck(bool condition, const char *what);

#endif
