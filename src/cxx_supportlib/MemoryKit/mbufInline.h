/*
 * The inline part of mbuf.h, which includes this file: slices are copied,
 * moved and assigned several times per request, so these are inline. The
 * reference counting itself stays out of line (inlined into every slice's
 * destructor it would grow the hot code more than it saves).
 */
#ifndef _CORVANE_MEMORY_KIT_MBUF_INLINE_H_
#define _CORVANE_MEMORY_KIT_MBUF_INLINE_H_

namespace MemoryKit {

namespace detail {

// Reports an assignment of a slice to another of the same block while the
// block has fewer references than the two slices hold; out of line.
void mbuf_block_report_shared_too_little(struct mbuf_block *mbuf_block);

// The slice [offset, offset + length) of [srcStart, srcEnd), clamped with
// integer arithmetic so that no pointer outside the source is ever formed.
inline void
clamp_slice(char *srcStart, char *srcEnd, size_t offset, size_t length,
	char **start, char **end)
{
	if (srcStart == NULL) {
		*start = *end = NULL;
		return;
	}
	size_t srcLength = srcEnd - srcStart;
	size_t begin = (offset < srcLength) ? offset : srcLength;
	size_t finish = (length < srcLength - begin) ? begin + length : srcLength;
	*start = srcStart + begin;
	*end = srcStart + finish;
}

} // namespace detail


inline void
mbuf::initializeFrom(const mbuf &other, size_t offset, size_t length) {
	mbuf_block = other.mbuf_block;
	detail::clamp_slice(other.start, other.end, offset, length, &start, &end);
	if (mbuf_block != NULL) {
		mbuf_block_ref(mbuf_block);
	}
}

// The common part of both assignments: drops the old reference and copies
// the fields, without adding a reference for them.
inline void
mbuf::takeFieldsOf(const mbuf &other) {
	if (mbuf_block != NULL) {
		if (__builtin_expect(mbuf_block == other.mbuf_block && mbuf_block->refcount < 2, 0)) {
			detail::mbuf_block_report_shared_too_little(mbuf_block);
		}
		mbuf_block_unref(mbuf_block);
	}
	mbuf_block = other.mbuf_block;
	start = other.start;
	end = other.end;
}

inline mbuf &
mbuf::operator=(const mbuf &other) {
	if (&other == this) {
		return *this;
	}
	takeFieldsOf(other);
	if (mbuf_block != NULL) {
		mbuf_block_ref(mbuf_block);
	}
	return *this;
}

inline mbuf &
mbuf::operator=(mbuf &&other) noexcept {
	if (&other == this) {
		return *this;
	}
	takeFieldsOf(other);
	other.mbuf_block = NULL;
	other.start = NULL;
	other.end = NULL;
	return *this;
}

} // namespace MemoryKit

#endif /* _CORVANE_MEMORY_KIT_MBUF_INLINE_H_ */
