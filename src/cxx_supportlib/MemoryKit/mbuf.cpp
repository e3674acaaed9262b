// mbuf blocks, their pool and slices.
#include <MemoryKit/mbuf.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>

#include <qel/thread.h>
#include <LoggingKit/Logging.h>
#include <StaticString.h>
#include <StrIntTools/StrIntUtils.h>

namespace MemoryKit {


// A broken block invariant: report it with the block's debug text and end
// the process. The expression is stringified here, at the first macro level,
// so that the report shows it as written (STAILQ_NEXT and
// MBUF_BLOCK_MAGIC unexpanded).
#define MBUF_BLOCK_CHECK(block, expr) \
	do { \
		if (!(expr)) { \
			qel::trace_point mbufCheckTracePoint(__PRETTY_FUNCTION__, __FILE__, __LINE__, NULL); \
			std::ostringstream mbufCheckText; \
			mbufCheckText << "Assertion failed: " #expr "\n"; \
			mbuf_block_print(block, mbufCheckText); \
			P_BUG(mbufCheckText.str()); \
		} \
	} while (false)


namespace {

// Confirms that the bounds mbuf_block_get() has just set span the pool's full data area and are
// not empty. With a 4096-byte chunk and the 48-byte header the distance must be 4048.
void
checkHandedOutPooledBlock(struct mbuf_pool *pool, struct mbuf_block *mbuf_block) {
	MBUF_BLOCK_CHECK(mbuf_block, mbuf_block->end - mbuf_block->start == (int) pool->mbuf_block_offset);
	MBUF_BLOCK_CHECK(mbuf_block, mbuf_block->start < mbuf_block->end);
}

// Unlinks the head of the list, so the block returned last goes out first. The caller must have
// seen a non-empty list, and the counter has to agree with it. A block whose magic or zero
// refcount changed while it lay there ends the process.
struct mbuf_block *
takeFromFreeList(struct mbuf_pool *pool) {
	assert(pool->nfree_mbuf_blockq > 0);
	struct mbuf_block *mbuf_block = STAILQ_FIRST(&pool->free_mbuf_blockq);
	MBUF_BLOCK_CHECK(mbuf_block, mbuf_block->magic == MBUF_BLOCK_MAGIC);
	MBUF_BLOCK_CHECK(mbuf_block, mbuf_block->refcount == 0);
	STAILQ_REMOVE_HEAD(&pool->free_mbuf_blockq, next);
	// Taking, dropping and returning references all treat a non-NULL link as a block still on the
	// free list, so it has to be cleared on the way out.
	STAILQ_NEXT(mbuf_block, next) = NULL;
	pool->nfree_mbuf_blockq--;
	return mbuf_block;
}

// Leaves refcount, start and end unset: mbuf_block_get() writes them at every hand-out, for new
// and reused blocks alike. The pool's counters are the caller's business too.
struct mbuf_block *
allocatePooledBlock(struct mbuf_pool *pool) {
	// malloc's alignment (16 on our platforms) covers the header's 8.
	char *buf = static_cast<char *>(malloc(pool->mbuf_block_chunk_size));
	if (buf == NULL) {
		return NULL;
	}
	uintptr_t ptr = reinterpret_cast<uintptr_t>(buf + pool->mbuf_block_offset);
	assert(ptr % alignof(struct mbuf_block) == 0);
	struct mbuf_block *mbuf_block = reinterpret_cast<struct mbuf_block *>(ptr);
	mbuf_block->magic = MBUF_BLOCK_MAGIC;
	mbuf_block->pool = pool;
	STAILQ_NEXT(mbuf_block, next) = NULL;
	// Zero marks the block as pooled: mbuf_block_release() then sends it to the free list, and
	// mbuf_block_free() takes the size of the data area from the pool.
	mbuf_block->offset = 0;
	return mbuf_block;
}

// Rounds up to a multiple of 8: 5001 becomes 5008, while 5008 stays as it is.
inline size_t
roundUp8(size_t size) {
	return (size + 7) & ~size_t(7);
}

} // namespace


void
mbuf_pool_init(struct mbuf_pool *pool) {
	pool->nfree_mbuf_blockq = 0;
	pool->nactive_mbuf_blockq = 0;
	STAILQ_INIT(&pool->free_mbuf_blockq);
	// The header takes the last 48 bytes of the chunk, so 4096 gives 4048. The remainder must be a
	// multiple of 8 because the header starts at that distance from the chunk's beginning.
	size_t block_offset = pool->mbuf_block_chunk_size - sizeof(struct mbuf_block);
	assert((block_offset % alignof(struct mbuf_block)) == 0);
	pool->mbuf_block_offset = block_offset;
}

uint32_t
mbuf_pool_compact(struct mbuf_pool *pool) {
	// Read before the loop, which counts the field down to 0.
	uint32_t count = pool->nfree_mbuf_blockq;
	while (!STAILQ_EMPTY(&pool->free_mbuf_blockq)) {
		struct mbuf_block *mbuf_block = STAILQ_FIRST(&pool->free_mbuf_blockq);
		STAILQ_REMOVE_HEAD(&pool->free_mbuf_blockq, next);
		// mbuf_block_free() insists on a NULL link, and it leaves the counters alone, so the loop
		// adjusts nfree itself. Free blocks are not part of nactive, which therefore stays
		// unchanged.
		STAILQ_NEXT(mbuf_block, next) = NULL;
		mbuf_block_free(mbuf_block);
		pool->nfree_mbuf_blockq--;
	}
	assert(pool->nfree_mbuf_blockq == 0);
	return count;
}

void
mbuf_pool_deinit(struct mbuf_pool *pool) {
	mbuf_pool_compact(pool);
}

size_t
mbuf_pool_data_size(struct mbuf_pool *pool) {
	return pool->mbuf_block_offset;
}


struct mbuf_block *
mbuf_block_get(struct mbuf_pool *pool) {
	struct mbuf_block *mbuf_block;
	if (!STAILQ_EMPTY(&pool->free_mbuf_blockq)) {
		mbuf_block = takeFromFreeList(pool);
	} else {
		mbuf_block = allocatePooledBlock(pool);
		if (mbuf_block == NULL) {
			return NULL;
		}
	}

	mbuf_block->refcount = 1;
	pool->nactive_mbuf_blockq++;
	char *header = reinterpret_cast<char *>(mbuf_block);
	// The data lies directly in front of the header, so its start is found by stepping back from
	// the header, whose own address serves as the end.
	mbuf_block->start = header - pool->mbuf_block_offset;
	mbuf_block->end = header;
	checkHandedOutPooledBlock(pool, mbuf_block);
	return mbuf_block;
}

struct mbuf_block *
mbuf_block_new_standalone(struct mbuf_pool *pool, size_t size) {
	// The header records the data area in 32 bits and slices measure
	// lengths as int: a larger buffer cannot be described, which for the
	// caller is no different from not getting the memory.
	if (size > size_t(INT_MAX) - 8) {
		// Set by hand because malloc() is not reached. The largest size let through, 2147483639,
		// rounds up to 2147483640, which still fits both an int and the 32-bit offset field.
		errno = ENOMEM;
		return NULL;
	}
	// Sizes that are not a multiple of 8 are valid: only the allocation is
	// rounded up, so that the header behind the data stays aligned.
	size_t dataArea = roundUp8(size < pool->mbuf_block_offset ? pool->mbuf_block_offset : size);
	char *buf = static_cast<char *>(malloc(dataArea + sizeof(struct mbuf_block)));
	if (buf == NULL) {
		return NULL;
	}

	struct mbuf_block *mbuf_block = reinterpret_cast<struct mbuf_block *>(buf + dataArea);
	mbuf_block->pool = pool;
	mbuf_block->magic = MBUF_BLOCK_MAGIC;
	STAILQ_NEXT(mbuf_block, next) = NULL;
	mbuf_block->refcount = 1;
	mbuf_block->start = buf;
	// The end follows the requested size, not the rounded one: for size 5001 the header begins 7
	// bytes past it. The header can therefore not be used as the end here, unlike in a pooled
	// block.
	mbuf_block->end = buf + size;
	// Nonzero marks the block as standalone, and mbuf_block_free() steps back by this distance to
	// find the address malloc() returned.
	mbuf_block->offset = static_cast<uint32_t>(dataArea);
	pool->nactive_mbuf_blockq++;

	MBUF_BLOCK_CHECK(mbuf_block, mbuf_block->end - mbuf_block->start == (int) size);
	// A size of 0 ends the process here. mbuf_get_with_size() never passes 0 on, since it serves
	// small sizes from the pool.
	MBUF_BLOCK_CHECK(mbuf_block, mbuf_block->start < mbuf_block->end);
	return mbuf_block;
}

namespace {

// The invariants of a referenced block as one test, so that counting stays a
// few instructions; a broken one is reported by the functions below, which
// make the checks one by one as they have always been made.
inline bool
mbuf_block_is_sound_when_referenced(const struct mbuf_block *mbuf_block) {
	// A NULL link stands for "not on the free list", and the pool must count at least one active
	// block as long as this one is referenced.
	return __builtin_expect(mbuf_block->refcount > 0
		&& STAILQ_NEXT(mbuf_block, next) == NULL
		&& mbuf_block->magic == MBUF_BLOCK_MAGIC
		&& mbuf_block->pool->nactive_mbuf_blockq > 0, 1);
}

// The checks of the fast path again, one by one, so that the report
// names the invariant that broke.
void
mbuf_block_report_broken_ref(struct mbuf_block *mbuf_block) {
	MBUF_BLOCK_CHECK(mbuf_block, mbuf_block->refcount > 0);
	MBUF_BLOCK_CHECK(mbuf_block, STAILQ_NEXT(mbuf_block, next) == NULL);
	MBUF_BLOCK_CHECK(mbuf_block, mbuf_block->magic == MBUF_BLOCK_MAGIC);
	MBUF_BLOCK_CHECK(mbuf_block, mbuf_block->pool->nactive_mbuf_blockq > 0);
}

// Checks the same four invariants as the variant for taking a reference, but in another order, so
// when several are broken at once the two may name different ones.
void
mbuf_block_report_broken_unref(struct mbuf_block *mbuf_block) {
	MBUF_BLOCK_CHECK(mbuf_block, STAILQ_NEXT(mbuf_block, next) == NULL);
	MBUF_BLOCK_CHECK(mbuf_block, mbuf_block->magic == MBUF_BLOCK_MAGIC);
	MBUF_BLOCK_CHECK(mbuf_block, mbuf_block->refcount > 0);
	MBUF_BLOCK_CHECK(mbuf_block, mbuf_block->pool->nactive_mbuf_blockq > 0);
}

// The last reference went: back to the pool, or released.
void
mbuf_block_release(struct mbuf_block *mbuf_block) {
	// mbuf_block_put() lowers the active count itself, whereas mbuf_block_free() touches no
	// counter. The standalone branch must therefore do it, and before the header is gone.
	if (mbuf_block->offset == 0) {
		mbuf_block_put(mbuf_block);
	} else {
		mbuf_block->pool->nactive_mbuf_blockq--;
		mbuf_block_free(mbuf_block);
	}
}

} // namespace

// takeFieldsOf() calls this once it has found fewer than 2 references. Two slices of one block
// must hold one each; otherwise dropping the first would give the block away under the second.
void
detail::mbuf_block_report_shared_too_little(struct mbuf_block *mbuf_block) {
	MBUF_BLOCK_CHECK(mbuf_block, mbuf_block->refcount >= 2);
}

void
mbuf_block_ref(struct mbuf_block *mbuf_block) {
	if (!mbuf_block_is_sound_when_referenced(mbuf_block)) {
		mbuf_block_report_broken_ref(mbuf_block);
	}
	mbuf_block->refcount++;
}

// The block may be back in the pool or released when this returns, so a caller that gave up its
// own reference must not touch it again.
void
mbuf_block_unref(struct mbuf_block *mbuf_block) {
	if (!mbuf_block_is_sound_when_referenced(mbuf_block)) {
		mbuf_block_report_broken_unref(mbuf_block);
	}
	mbuf_block->refcount--;
	if (mbuf_block->refcount == 0) {
		mbuf_block_release(mbuf_block);
	}
}

void
mbuf_block_put(struct mbuf_block *mbuf_block) {
	MBUF_BLOCK_CHECK(mbuf_block, STAILQ_NEXT(mbuf_block, next) == NULL);
	MBUF_BLOCK_CHECK(mbuf_block, mbuf_block->magic == MBUF_BLOCK_MAGIC);
	MBUF_BLOCK_CHECK(mbuf_block, mbuf_block->refcount == 0);
	MBUF_BLOCK_CHECK(mbuf_block, mbuf_block->pool->nactive_mbuf_blockq > 0);
	MBUF_BLOCK_CHECK(mbuf_block, mbuf_block->offset == 0);
	// The data bytes are not cleared: the next mbuf_block_get() hands out this same block with its
	// old contents.
	struct mbuf_pool *pool = mbuf_block->pool;
	pool->nfree_mbuf_blockq++;
	pool->nactive_mbuf_blockq--;
	STAILQ_INSERT_HEAD(&pool->free_mbuf_blockq, mbuf_block, next);
}

void
mbuf_block_free(struct mbuf_block *mbuf_block) {
	MBUF_BLOCK_CHECK(mbuf_block, STAILQ_NEXT(mbuf_block, next) == NULL);
	MBUF_BLOCK_CHECK(mbuf_block, mbuf_block->magic == MBUF_BLOCK_MAGIC);
	// A pooled block's size is read from its pool, so the pool must still exist at this point.
	size_t dataArea = (mbuf_block->offset != 0)
		? mbuf_block->offset
		: mbuf_block->pool->mbuf_block_offset;
	free(reinterpret_cast<char *>(mbuf_block) - dataArea);
}

void
mbuf_block_print(struct mbuf_block *mbuf_block, std::ostream &stream) {
	struct mbuf_pool *pool = mbuf_block->pool;
	// Pointers are cast to void because a stream would print a char pointer as a C string. The
	// pool is dereferenced further down, so the block's pool pointer has to be valid even in a
	// failure report.
	stream << "mbuf_block: " << static_cast<const void *>(mbuf_block)
		<< "\nmbuf_block.magic: " << mbuf_block->magic
		<< "\nmbuf_block.next: " << static_cast<const void *>(STAILQ_NEXT(mbuf_block, next))
		<< "\nmbuf_block.start: " << static_cast<const void *>(mbuf_block->start)
		<< "\nmbuf_block.end: " << static_cast<const void *>(mbuf_block->end)
		<< "\nmbuf_block.contents: \""
		<< cEscapeString(StaticString(mbuf_block->start, mbuf_block->end - mbuf_block->start))
		<< "\""
		<< "\nmbuf_block.refcount: " << mbuf_block->refcount
		<< "\nmbuf_block.offset: " << mbuf_block->offset
		<< "\nmbuf_block.pool: " << static_cast<const void *>(pool)
		<< "\nmbuf_block.pool.nfree_mbuf_blockq: " << pool->nfree_mbuf_blockq
		<< "\nmbuf_block.pool.nactive_mbuf_blockq: " << pool->nactive_mbuf_blockq
		<< "\nmbuf_block.pool.mbuf_block_chunk_size: " << pool->mbuf_block_chunk_size
		<< "\nmbuf_block.pool.mbuf_block_offset: " << pool->mbuf_block_offset
		<< "\n";
}


void
mbuf::initializeWithoutBlock(const char *data, size_t size) {
	mbuf_block = NULL;
	// The cast only fits the bytes into the field shared with block slices; constant data must not
	// be written through such a view. A NULL pointer gives an empty slice whatever the size.
	start = const_cast<char *>(data);
	end = (data == NULL) ? NULL : start + size;
}

// Adds no reference: the count of 1 from the block's hand-out now belongs to this slice, and its
// destructor drops it. A count other than 1 means somebody else already shares the block.
mbuf::mbuf(struct mbuf_block *block, unsigned int offset, unsigned int length,
	block_ref_transfer_tag)
{
	mbuf_block = block;
	detail::clamp_slice(block->start, block->end, offset, length, &start, &end);
	MBUF_BLOCK_CHECK(mbuf_block, mbuf_block->refcount == 1);
}



// The block must already be referenced, since mbuf_block_ref() rejects a count of 0. Offset 4000
// with length 100 in a 4048-byte block yields the last 48 bytes.
mbuf
mbuf_block_subset(struct mbuf_block *block, unsigned int offset, unsigned int length) {
	mbuf result;
	result.mbuf_block = block;
	detail::clamp_slice(block->start, block->end, offset, length, &result.start, &result.end);
	mbuf_block_ref(block);
	return result;
}

mbuf
mbuf_get(struct mbuf_pool *pool) {
	struct mbuf_block *block = mbuf_block_get(pool);
	if (block == NULL) {
		return mbuf();
	}
	MBUF_BLOCK_CHECK(block, block->refcount == 1);
	return mbuf(block, 0, block->end - block->start, mbuf::block_ref_transfer_tag());
}

mbuf
mbuf_get_with_size(struct mbuf_pool *pool, size_t size) {
	struct mbuf_block *block;
	// With 4048 bytes per pooled block, 4048 is still pooled and 4049 becomes standalone.
	if (size <= pool->mbuf_block_offset) {
		block = mbuf_block_get(pool);
	} else {
		block = mbuf_block_new_standalone(pool, size);
	}
	if (block == NULL) {
		return mbuf();
	}
	MBUF_BLOCK_CHECK(block, block->refcount == 1);
	// The slice covers the requested size only, even if the pooled block is larger. The cast loses
	// nothing for a standalone block, whose size was limited to below INT_MAX.
	return mbuf(block, 0, static_cast<unsigned int>(size), mbuf::block_ref_transfer_tag());
}


} // namespace MemoryKit
