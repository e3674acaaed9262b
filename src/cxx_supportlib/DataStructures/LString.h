/*
 * Linked strings: a text held in pieces without copying, as a request head
 * arrives split over several reads. Each part points either into an mbuf
 * block, whose reference the part owns, or into plain memory that outlives
 * the string.
 *
 * Records and parts are allocated in a region pool that belongs to the
 * request and are never freed one by one. Only the block references must be
 * dropped, with cvn_lstr_deinit(), exactly once for every string that
 * received block parts; otherwise those blocks never return to their pool.
 *
 * No locking: a string, its pool and the blocks it references belong to one
 * event-loop thread. A broken precondition is a failed assertion; a pool
 * that cannot supply memory makes the allocating operations throw
 * std::bad_alloc, leaving the string unchanged.
 */
#ifndef _CORVANE_DATA_STRUCTURES_LSTRING_H_
#define _CORVANE_DATA_STRUCTURES_LSTRING_H_

#include <StaticString.h>
#include <MemoryKit/mbuf.h>
#include <MemoryKit/palloc.h>


struct LString {
	struct Part {
		Part *next;                      // NULL for the last part
		MemoryKit::mbuf_block *block;    // owned reference, or NULL for plain memory
		const char *data;
		unsigned int size;               // at least 1, except in emptyLStringPart
	};

	/** Both point at emptyLStringPart while the string is empty. */
	Part *head;
	Part *tail;
	unsigned int size;
};

/** The one part of every empty string: no successor, no block, "" with size
 * 0. Read-only: nothing ever links after it or writes to it. */
extern const LString::Part emptyLStringPart;


/** Makes `str` the empty string; does not drop references. */
void cvn_lstr_init(LString *str);

/** A new string in the pool over `size` bytes at `data` (not copied). */
LString *cvn_lstr_create(cvn_pool_t *pool, const char *data, unsigned int size);
LString *cvn_lstr_create(cvn_pool_t *pool, const StaticString &str);

/**
 * Appends a part over `data`/`size`, which must lie within `buffer` (a slice
 * with a block); the part takes a reference to the block. Zero bytes append
 * nothing and take no reference.
 */
void cvn_lstr_append(LString *str, cvn_pool_t *pool, const MemoryKit::mbuf &buffer,
	const char *data, unsigned int size);
/** Appends a part over plain memory that outlives the string. */
void cvn_lstr_append(LString *str, cvn_pool_t *pool, const char *data, unsigned int size);
/** Links a prepared part (size at least 1) at the end of `str`. */
void _cvn_lstr_append_part(LString *str, LString::Part *part);

/** Moves all parts of `from`, with their block references, to the end of
 * `to`, and makes `from` empty. Nothing happens when they are the same
 * string. The pool is not used. */
void cvn_lstr_move_and_append(LString *from, cvn_pool_t *pool, LString *to);

/** A new single-part string in the pool holding a copy of `str`'s bytes
 * followed by a NUL (not counted in its size); `str` is unchanged. */
LString *cvn_lstr_null_terminate(const LString *str, cvn_pool_t *pool);

/** `str` itself when it has at most one part (then not NUL-terminated in
 * general), otherwise cvn_lstr_null_terminate(str, pool). */
const LString *cvn_lstr_make_contiguous(const LString *str, cvn_pool_t *pool);
LString *cvn_lstr_make_contiguous(LString *str, cvn_pool_t *pool);

/** Whether `str` (which may be NULL, then never equal) equals `other`. */
bool cvn_lstr_cmp(const LString *str, const StaticString &other);
/** Whether the first `n` bytes of `str` and `other` are equal. When both are
 * shorter than `n` they must be entirely equal. */
bool cvn_lstr_cmp(const LString *str, const StaticString &other, unsigned int n);
/** Whether two strings are equal. */
bool cvn_lstr_cmp(const LString *a, const LString *b);

/** Drops the block reference of every part that has one and makes `str`
 * empty. The parts stay in the pool. */
void cvn_lstr_deinit(LString *str);

/**
 * Copies the parts into [pos, end) as far as they fit and returns `pos`
 * advanced by the string's full size, also when not everything fitted, so
 * that a caller chaining appends detects the shortage by comparing with
 * `end`.
 */
char *appendData(char *pos, const char *end, const LString *str);


#endif /* _CORVANE_DATA_STRUCTURES_LSTRING_H_ */
