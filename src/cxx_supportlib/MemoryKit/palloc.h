/*
 * Region pool: many small allocations carved one after another out of
 * equal-sized blocks, never freed one by one; the whole pool is destroyed (or
 * rewound for reuse) at once. Allocations too large for a block go on a
 * separate list and may be freed individually with cvn_pfree().
 *
 * Each HTTP request owns one of these, as do the request controller's
 * configurations and the application pool. A pool has no lock: it belongs to
 * one thread at a time (for a request, the event-loop thread of its server).
 *
 * Allocating functions return NULL when the system refuses memory; nothing is
 * thrown except by cvn_pstrdup(), whose callers have no way to check.
 */
#ifndef _CORVANE_MEMORY_KIT_PALLOC_H_
#define _CORVANE_MEMORY_KIT_PALLOC_H_

#include <cstddef>
#include <cstdint>
#include <StaticString.h>

typedef struct cvn_pool_s cvn_pool_t;
typedef struct cvn_pool_block_s cvn_pool_block_t;
typedef struct cvn_pool_large_s cvn_pool_large_t;

/** Sits at the start of every block of a pool, the first one included. */
struct cvn_pool_block_s {
	unsigned char *alloc_ptr;       // first free byte of the block
	unsigned char *block_end;       // one past the last byte of the block
	cvn_pool_block_t *next_block;   // NULL for the last block
	/** How often a new block had to be added while this block was on the
	 * search path; past 5 the block is no longer searched. */
	uint32_t failed_count;
};

/** An allocation too large for a block. The node itself lives in the pool. */
struct cvn_pool_large_s {
	cvn_pool_large_t *next;
	void *allocation;               // NULL once freed with cvn_pfree()
};

/** The pool record, at the start of the first block. */
struct cvn_pool_s {
	cvn_pool_block_t block;
	size_t small_limit;             // largest request served from blocks
	cvn_pool_block_t *current_block; // where searches for room begin
	cvn_pool_large_t *large_list;   // newest first
};

/** Requests above this size never come from a block, whatever the block size. */
#define CVN_POOL_MAX_SMALL_LIMIT 4095
#define CVN_POOL_ALIGNMENT 16


/**
 * Creates a pool whose blocks are `size` bytes each (a multiple of 8, larger
 * than the pool record). Returns NULL with errno set when memory cannot be
 * obtained.
 */
cvn_pool_t *cvn_create_pool(size_t size);

/** Releases the large allocations and every block. */
void cvn_destroy_pool(cvn_pool_t *pool);

/**
 * Releases the large allocations and rewinds every block. `size` must be the
 * size given at creation. Returns true when the pool is a single block, ready
 * for reuse; false when it had grown (it is rewound but keeps its blocks; the
 * request servers destroy such a pool rather than keep a big one around).
 */
bool cvn_reset_pool(cvn_pool_t *pool, size_t size);

/** `size` bytes aligned to 8, or NULL. */
void *cvn_palloc(cvn_pool_t *pool, size_t size);
/** `size` bytes without alignment (for text), or NULL. */
void *cvn_pnalloc(cvn_pool_t *pool, size_t size);
/** Like cvn_palloc(), with the bytes set to zero. */
void *cvn_pcalloc(cvn_pool_t *pool, size_t size);
/**
 * `size` bytes aligned to `alignment` (a power of two, at least the size of a
 * pointer), always as a large allocation. NULL with errno set on failure.
 */
void *cvn_pmemalign(cvn_pool_t *pool, size_t size, size_t alignment);

/**
 * Releases one large allocation. Returns false, doing nothing, when `p` is
 * not a (still live) large allocation of this pool.
 */
bool cvn_pfree(cvn_pool_t *pool, void *p);

/**
 * Copies the bytes of `str` into the pool followed by a NUL, and returns a
 * view over the copy with the source's length. Throws std::bad_alloc when the
 * pool cannot obtain memory.
 */
StaticString cvn_pstrdup(cvn_pool_t *pool, const StaticString &str);


#endif /* _CORVANE_MEMORY_KIT_PALLOC_H_ */
