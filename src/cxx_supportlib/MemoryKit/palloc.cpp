// Region pool: bump allocation from a chain of equal-sized blocks, with a
// separate list for allocations too large for a block.
#include <MemoryKit/palloc.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

const unsigned int MAX_FAILED_COUNT = 4;   // a block failing more often is skipped
const unsigned int MAX_LARGE_NODE_LOOKUP = 5;

// Address arithmetic is done on integers: rounding up or stepping past the
// end must never form an out-of-range pointer.
inline uintptr_t
alignUp(uintptr_t address, uintptr_t alignment) {
	// Works for powers of two only: 13 with alignment 8 gives 20, and clearing the low three bits
	// leaves 16. An aligned address is unchanged.
	return (address + (alignment - 1)) & ~(alignment - 1);
}

void *
allocateBlock(size_t size) {
	void *result;
	int ret = posix_memalign(&result, CVN_POOL_ALIGNMENT, size);
	if (ret != 0) {
		// posix_memalign() reports failure through its return value and need not set errno, so it
		// is copied there for callers that expect malloc()'s behaviour.
		errno = ret;
		return NULL;
	}
	return result;
}

// The largest request served from blocks: what fits in the first block behind the pool header,
// capped by the constant. The size must exceed the header, or the subtraction would wrap.
size_t
smallLimitFor(size_t size) {
	size_t limit = size - sizeof(cvn_pool_t);
	return limit < CVN_POOL_MAX_SMALL_LIMIT ? limit : CVN_POOL_MAX_SMALL_LIMIT;
}

// The first block begins with the whole pool header, later ones with just a block record. Both
// addBlock() and cvn_reset_pool() rely on this to find where allocation starts.
unsigned char *
blockAreaStart(cvn_pool_t *pool, cvn_pool_block_t *block) {
	if (block == &pool->block) {
		return reinterpret_cast<unsigned char *>(pool) + sizeof(cvn_pool_t);
	} else {
		uintptr_t afterRecord = reinterpret_cast<uintptr_t>(block) + sizeof(cvn_pool_block_t);
		return reinterpret_cast<unsigned char *>(alignUp(afterRecord, 8));
	}
}

// Returns the start of `size` bytes in `block`, or NULL when it has no room.
unsigned char *
carve(cvn_pool_block_t *block, size_t size, bool align) {
	uintptr_t address = reinterpret_cast<uintptr_t>(block->alloc_ptr);
	if (align) {
		address = alignUp(address, 8);
	}
	uintptr_t end = reinterpret_cast<uintptr_t>(block->block_end);
	// Alignment can push the address past the end, so that is tested before the unsigned
	// subtraction could wrap. Comparing the remaining room with the size also avoids an
	// overflowing sum. From 1001, an aligned request for 16 bytes returns 1008 and leaves
	// alloc_ptr at 1024.
	if (address > end || end - address < size) {
		return NULL;
	}
	block->alloc_ptr = reinterpret_cast<unsigned char *>(address + size);
	return reinterpret_cast<unsigned char *>(address);
}

void *
addBlock(cvn_pool_t *pool, size_t size) {
	// The first block's extent is the size for every further block, so no separate field is
	// needed.
	size_t blockSize = pool->block.block_end - reinterpret_cast<unsigned char *>(pool);
	unsigned char *memory = static_cast<unsigned char *>(allocateBlock(blockSize));
	if (memory == NULL) {
		return NULL;
	}

	cvn_pool_block_t *newBlock = reinterpret_cast<cvn_pool_block_t *>(memory);
	newBlock->block_end = memory + blockSize;
	newBlock->next_block = NULL;
	newBlock->failed_count = 0;
	newBlock->alloc_ptr = blockAreaStart(pool, newBlock);
	// Carved before the block is linked, so a failure can release the memory without undoing
	// anything in the chain.
	unsigned char *result = carve(newBlock, size, true);
	if (result == NULL) {
		// Only reachable when a caller breaks the small_limit contract.
		free(memory);
		return NULL;
	}

	cvn_pool_block_t *block, *current = pool->current_block;
	for (block = pool->current_block; block->next_block != NULL; block = block->next_block) {
		// Each added block counts as one failure for every block walked past here. The old value
		// is compared, so counts 0 to 4 keep a block in use and the sixth failure, at 5, moves the
		// starting point beyond it. Room left in skipped blocks stays unused until a reset.
		if (block->failed_count++ > MAX_FAILED_COUNT) {
			current = block->next_block;
		}
	}
	block->next_block = newBlock;
	pool->current_block = current;
	return result;
}

// Tries the blocks from current_block onwards and adds a new one when none has room.
void *
allocateSmall(cvn_pool_t *pool, size_t size, bool align) {
	for (cvn_pool_block_t *block = pool->current_block; block != NULL; block = block->next_block) {
		unsigned char *result = carve(block, size, align);
		if (result != NULL) {
			return result;
		}
	}
	return addBlock(pool, size);
}

// Puts `memory` on the large list in a new node; releases it when the node
// cannot be allocated.
void *
addLargeNode(cvn_pool_t *pool, void *memory) {
	// The node lives in the pool itself, so it is not freed one by one but goes with the blocks.
	cvn_pool_large_t *node = static_cast<cvn_pool_large_t *>(
		cvn_palloc(pool, sizeof(cvn_pool_large_t)));
	if (node == NULL) {
		free(memory);
		return NULL;
	}
	node->allocation = memory;
	node->next = pool->large_list;
	pool->large_list = node;
	return memory;
}

// Alignment needs no flag here, as malloc() already aligns for ordinary types.
void *
allocateLarge(cvn_pool_t *pool, size_t size) {
	void *memory = malloc(size);
	if (memory == NULL) {
		return NULL;
	}

	unsigned int n = 0;
	for (cvn_pool_large_t *node = pool->large_list;
	     node != NULL && n < MAX_LARGE_NODE_LOOKUP;
	     node = node->next, n++)
	{
		if (node->allocation == NULL) {
			node->allocation = memory;
			return memory;
		}
	}

	return addLargeNode(pool, memory);
}

// Leaves the nodes linked and clears their pointers, so that a second pass would free nothing
// twice.
void
freeLargeAllocations(cvn_pool_t *pool) {
	for (cvn_pool_large_t *node = pool->large_list; node != NULL; node = node->next) {
		free(node->allocation);
		node->allocation = NULL;
	}
}

void *
allocate(cvn_pool_t *pool, size_t size, bool align) {
	if (size <= pool->small_limit) {
		return allocateSmall(pool, size, align);
	} else {
		return allocateLarge(pool, size);
	}
}

} // namespace


// The pool header sits at the start of its own first block, so a single allocation holds both. The
// size includes the header and must be larger than it.
cvn_pool_t *
cvn_create_pool(size_t size) {
	assert(size > sizeof(cvn_pool_t));
	assert(size % 8 == 0);
	cvn_pool_t *pool = static_cast<cvn_pool_t *>(allocateBlock(size));
	if (pool == NULL) {
		return NULL;
	}
	unsigned char *start = reinterpret_cast<unsigned char *>(pool);
	pool->block.alloc_ptr = start + sizeof(cvn_pool_t);
	pool->block.block_end = start + size;
	pool->block.next_block = NULL;
	pool->block.failed_count = 0;
	pool->small_limit = smallLimitFor(size);
	pool->current_block = &pool->block;
	pool->large_list = NULL;
	return pool;
}

void
cvn_destroy_pool(cvn_pool_t *pool) {
	// Must come first: the list nodes are stored in the blocks released below.
	freeLargeAllocations(pool);
	cvn_pool_block_t *block = pool->block.next_block;
	while (block != NULL) {
		cvn_pool_block_t *next = block->next_block;
		free(block);
		block = next;
	}
	// Last, because the chain hangs off this header and the first block is the same allocation.
	free(pool);
}

bool
cvn_reset_pool(cvn_pool_t *pool, size_t size) {
	freeLargeAllocations(pool);
	// The nodes lie in memory that is about to be handed out again, so the list must be dropped as
	// a whole.
	pool->large_list = NULL;
	pool->current_block = &pool->block;

	// With several blocks all are kept at their present size, the size argument is ignored and
	// false is returned. Only a pool of one block takes on the new size, which must not exceed the
	// memory allocated for it.
	if (pool->block.next_block != NULL) {
		for (cvn_pool_block_t *block = &pool->block; block != NULL; block = block->next_block) {
			block->failed_count = 0;
			block->alloc_ptr = blockAreaStart(pool, block);
		}
		return false;
	} else {
		unsigned char *start = reinterpret_cast<unsigned char *>(pool);
		pool->block.alloc_ptr = start + sizeof(cvn_pool_t);
		pool->block.block_end = start + size;
		pool->block.failed_count = 0;
		pool->small_limit = smallLimitFor(size);
		return true;
	}
}

void *
cvn_palloc(cvn_pool_t *pool, size_t size) {
	return allocate(pool, size, true);
}

// Skips the rounding to 8, so small results may start at any address; meant for bytes such as
// text.
void *
cvn_pnalloc(cvn_pool_t *pool, size_t size) {
	return allocate(pool, size, false);
}

void *
cvn_pcalloc(cvn_pool_t *pool, size_t size) {
	void *result = cvn_palloc(pool, size);
	if (result != NULL) {
		memset(result, 0, size);
	}
	return result;
}

// Always gets its own allocation and list node, however small the size. The alignment must be a
// power of two and a multiple of the pointer size, or posix_memalign() fails with EINVAL.
void *
cvn_pmemalign(cvn_pool_t *pool, size_t size, size_t alignment) {
	void *memory;
	int ret = posix_memalign(&memory, alignment, size);
	if (ret != 0) {
		errno = ret;
		return NULL;
	}

	return addLargeNode(pool, memory);
}

// Finds only allocations on the large list; for memory carved from a block it returns false and
// changes nothing.
bool
cvn_pfree(cvn_pool_t *pool, void *p) {
	if (p == NULL) {
		// Freed nodes hold NULL; that must not count as a match.
		return false;
	}
	// Holding the address of the link rather than the previous node lets the head be unlinked like
	// any other node.
	cvn_pool_large_t **link = &pool->large_list;
	while (*link != NULL) {
		cvn_pool_large_t *node = *link;
		if (node->allocation == p) {
			free(node->allocation);
			node->allocation = NULL;
			*link = node->next;
			return true;
		}
		link = &node->next;
	}
	return false;
}

// Copies by length, so embedded NUL bytes survive. The terminator is stored but not counted: "abc"
// takes 4 bytes and returns size 3. Failure throws here, while the allocation functions return
// NULL.
StaticString
cvn_pstrdup(cvn_pool_t *pool, const StaticString &str) {
	char *copy = static_cast<char *>(cvn_pnalloc(pool, str.size() + 1));
	if (copy == NULL) {
		throw std::bad_alloc();
	}
	memcpy(copy, str.data(), str.size());
	copy[str.size()] = '\0';
	return StaticString(copy, str.size());
}
