/*
 * mbuf blocks and pool: the reference-counted, fixed-size buffers in which
 * data flows through the servers, and the slices (`mbuf`) through which code
 * holds them.
 *
 * An mbuf_pool belongs to one server-kit context and thus to one event-loop
 * thread; the pool, its blocks and every slice over them are used by that
 * thread only (counts are plain integers, nothing is locked). Other threads
 * reach a pool only by posting work to its loop.
 *
 * A pooled block is one chunk of `mbuf_block_chunk_size` bytes: the data area
 * first, the 48-byte block header at the end of the chunk. A standalone block
 * (for one oversized buffer) is laid out the same way. Slicing, copying and
 * passing an mbuf on only move references; a pooled block whose last
 * reference goes returns to its pool's free list (most recent first), a
 * standalone block is released.
 *
 * Every broken invariant is a "[BUG] " report with the block's debug text
 * that ends the process; there is no recovery path.
 */
#ifndef _CORVANE_MEMORY_KIT_MBUF_H_
#define _CORVANE_MEMORY_KIT_MBUF_H_

#include <sys/queue.h>
#include <cstddef>
#include <cstdint>
#include <ostream>

namespace MemoryKit {


#define MBUF_BLOCK_MAGIC 0xdeadbeef

struct mbuf_pool;

struct mbuf_block {
	uint32_t magic;                 // always MBUF_BLOCK_MAGIC
	STAILQ_ENTRY(mbuf_block) next;  // free-list link; NULL when not on the free list
	char *start;                    // first byte of the data area
	char *end;                      // one past the data; the header itself for a pooled block
	struct mbuf_pool *pool;
	uint32_t refcount;              // 0 only while on the free list
	/** 0 for a pooled block; for a standalone block the size of its data area
	 * (the distance from the allocation's start to this header). */
	uint32_t offset;
};

STAILQ_HEAD(mbuf_blockhdr, mbuf_block);

// The server kit relies on a 4048-byte data area in a 4096-byte chunk.
static_assert(sizeof(struct mbuf_block) == 48, "mbuf_block header must be 48 bytes");
static_assert(alignof(struct mbuf_block) == 8, "mbuf_block header must be 8-byte aligned");

struct mbuf_pool {
	uint32_t nfree_mbuf_blockq;      // blocks on the free list
	uint32_t nactive_mbuf_blockq;    // blocks handed out (pooled and standalone)
	struct mbuf_blockhdr free_mbuf_blockq;
	size_t mbuf_block_chunk_size;    // set by the owner before mbuf_pool_init()
	size_t mbuf_block_offset;        // data bytes per pooled block
};


/** Clears the counters and the free list; `mbuf_block_chunk_size` must be
 * set already (chunk size minus 48 must be a multiple of 8). */
void mbuf_pool_init(struct mbuf_pool *pool);
/** Releases every block on the free list; returns how many. */
uint32_t mbuf_pool_compact(struct mbuf_pool *pool);
/** Releases the free list. Blocks still referenced are not touched, and must
 * all have been returned before the pool's own memory goes. */
void mbuf_pool_deinit(struct mbuf_pool *pool);
/** Data bytes per pooled block. */
size_t mbuf_pool_data_size(struct mbuf_pool *pool);

/** A pooled block with refcount 1, or NULL when memory cannot be obtained. */
struct mbuf_block *mbuf_block_get(struct mbuf_pool *pool);
/** A standalone block with refcount 1 whose data is `size` bytes (any size
 * below 2 GiB), or NULL when memory cannot be obtained. */
struct mbuf_block *mbuf_block_new_standalone(struct mbuf_pool *pool, size_t size);
void mbuf_block_ref(struct mbuf_block *mbuf_block);
/** Drops one reference; the last one returns or releases the block. */
void mbuf_block_unref(struct mbuf_block *mbuf_block);
/** Returns a pooled block whose count reached 0 to the free list. */
void mbuf_block_put(struct mbuf_block *mbuf_block);
/** Releases a block's memory; changes no counter. */
void mbuf_block_free(struct mbuf_block *mbuf_block);
/** Writes the debug text of a block (one "label: value" line per field). */
void mbuf_block_print(struct mbuf_block *mbuf_block, std::ostream &stream);


/**
 * A slice [start, end) of a block that owns one reference to it, or, without
 * a block, an empty slice or a view of bytes it does not own. Sub-slices are
 * clamped into their source, never reaching outside it.
 */
class mbuf {
private:
	void initializeWithoutBlock(const char *data, size_t size);
	inline void initializeFrom(const mbuf &other, size_t offset, size_t length);
	inline void takeFieldsOf(const mbuf &other);

public:
	struct mbuf_block *mbuf_block;
	char *start;
	char *end;

	/** Used by mbuf_get() and mbuf_get_with_size(): takes over the block's
	 * first reference instead of adding one. */
	struct block_ref_transfer_tag {};
	mbuf(struct mbuf_block *block, unsigned int offset, unsigned int length,
		block_ref_transfer_tag);

	mbuf()
		: mbuf_block(NULL),
		  start(NULL),
		  end(NULL)
		{ }

	/** A view of `size` bytes at `data`: nothing is copied or counted, so the
	 * bytes must outlive every copy of this slice. */
	explicit mbuf(const char *data, unsigned int size) {
		initializeWithoutBlock(data, size);
	}

	mbuf(const mbuf &other) {
		initializeFrom(other, 0, other.size());
	}

	mbuf(const mbuf &other, unsigned int offset) {
		initializeFrom(other, offset, other.size());
	}

	mbuf(const mbuf &other, unsigned int offset, unsigned int length) {
		initializeFrom(other, offset, length);
	}

	mbuf(mbuf &&other) noexcept
		: mbuf_block(other.mbuf_block),
		  start(other.start),
		  end(other.end)
	{
		other.mbuf_block = NULL;
		other.start = NULL;
		other.end = NULL;
	}

	~mbuf() {
		if (mbuf_block != NULL) {
			mbuf_block_unref(mbuf_block);
		}
	}

	inline mbuf &operator=(const mbuf &other);
	inline mbuf &operator=(mbuf &&other) noexcept;

	size_t size() const {
		return end - start;
	}

	bool empty() const {
		return start == end;
	}
};

/** A slice of `length` bytes from `offset` of a block's data (clamped),
 * taking a new reference. */
mbuf mbuf_block_subset(struct mbuf_block *block, unsigned int offset, unsigned int length);

/** A slice over the whole data area of a pooled block; empty when no block
 * can be obtained. */
mbuf mbuf_get(struct mbuf_pool *pool);
/** A slice of `size` bytes: pooled when it fits a block, else standalone;
 * empty when no block can be obtained. */
mbuf mbuf_get_with_size(struct mbuf_pool *pool, size_t size);


} // namespace MemoryKit

#include <MemoryKit/mbufInline.h>

#endif /* _CORVANE_MEMORY_KIT_MBUF_H_ */
