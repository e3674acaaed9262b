/*
 * Sets up the memory pools of one fuzz run, cuts the input into separate buffers and aborts the
 * process when a check fails or a block reference is left over.
 */
#include "FuzzSupport.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

FuzzMemory::FuzzMemory() {
	mbufPool = MemoryKit::mbuf_pool();
	mbufPool.mbuf_block_chunk_size = 4096;
	MemoryKit::mbuf_pool_init(&mbufPool);
	pool = cvn_create_pool(16384);
}

FuzzMemory::~FuzzMemory() {
	// Goes before the count is taken, so that references given up with this pool are not reported.
	cvn_destroy_pool(pool);
	fuzzCheck(mbufPool.nactive_mbuf_blockq == 0, "every block reference is dropped");
	MemoryKit::mbuf_pool_deinit(&mbufPool);
}

std::vector<MemoryKit::mbuf>
FuzzMemory::split(const uint8_t *data, size_t size) {
	std::vector<MemoryKit::mbuf> result;
	if (size == 0) {
		return result;
	}
	// Gives 0 to 16, where 0 means one piece: a first byte of 20 gives 3, so seven more bytes
	// become pieces of 3, 3 and 1. After a one-byte input nothing is left and the loop does not
	// run.
	size_t pieceSize = data[0] % 17;
	data++;
	size--;
	if (pieceSize == 0) {
		pieceSize = size;
	}
	for (size_t i = 0; i < size; i += pieceSize) {
		size_t n = size - i < pieceSize ? size - i : pieceSize;
		result.push_back(whole(data + i, n));
	}
	return result;
}

MemoryKit::mbuf
FuzzMemory::whole(const uint8_t *data, size_t size) {
	MemoryKit::mbuf buffer = MemoryKit::mbuf_get_with_size(&mbufPool, size);
	std::memcpy(buffer.start, data, size);
	return buffer;
}

void
fuzzCheck(bool condition, const char *what) {
	if (!condition) {
		std::fprintf(stderr, "Fuzz check failed: %s\n", what);
		std::abort();
	}
}
