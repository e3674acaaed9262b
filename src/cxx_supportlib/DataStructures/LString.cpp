// Linked strings over region pools and mbuf blocks.
#include <DataStructures/LString.h>

#include <cassert>
#include <cstring>
#include <new>

using namespace MemoryKit;

const LString::Part emptyLStringPart = { NULL, NULL, "", 0 };


namespace {

LString::Part *
sharedEmptyPart() {
	// Only ever compared against and read: appends link after a real tail.
	return const_cast<LString::Part *>(&emptyLStringPart);
}

// The memory comes back raw and no constructor runs, so the caller has to set every field itself.
template<typename T>
T *
allocateOrThrow(cvn_pool_t *pool) {
	T *result = static_cast<T *>(cvn_palloc(pool, sizeof(T)));
	if (result == NULL) {
		throw std::bad_alloc();
	}
	return result;
}

inline size_t
minSize(size_t a, size_t b) {
	return a < b ? a : b;
}

} // namespace


void
cvn_lstr_init(LString *str) {
	str->head = sharedEmptyPart();
	str->tail = sharedEmptyPart();
	str->size = 0;
}

LString *
cvn_lstr_create(cvn_pool_t *pool, const char *data, unsigned int size) {
	LString *result = allocateOrThrow<LString>(pool);
	cvn_lstr_init(result);
	cvn_lstr_append(result, pool, data, size);
	return result;
}

LString *
cvn_lstr_create(cvn_pool_t *pool, const StaticString &str) {
	return cvn_lstr_create(pool, str.data(), str.size());
}

void
_cvn_lstr_append_part(LString *str, LString::Part *part) {
	// An empty string's tail is the shared read-only part, so the first real part must replace it
	// instead of being linked after it.
	if (str->size == 0) {
		str->head = part;
	} else {
		str->tail->next = part;
	}
	str->tail = part;
	str->size += part->size;
	part->next = NULL;
}

void
cvn_lstr_append(LString *str, cvn_pool_t *pool, const mbuf &buffer,
	const char *data, unsigned int size)
{
	if (size == 0) {
		return;
	}
	assert(buffer.mbuf_block != NULL);
	assert(data >= buffer.start);
	assert(data + size <= buffer.end);

	LString::Part *part = allocateOrThrow<LString::Part>(pool);
	part->block = buffer.mbuf_block;
	part->data = data;
	part->size = size;
	// The reference is taken only after the allocation has succeeded; if that throws, no reference
	// is left without a part to drop it.
	mbuf_block_ref(buffer.mbuf_block);
	_cvn_lstr_append_part(str, part);
}

void
cvn_lstr_append(LString *str, cvn_pool_t *pool, const char *data, unsigned int size) {
	if (size == 0) {
		return;
	}
	LString::Part *part = allocateOrThrow<LString::Part>(pool);
	part->block = NULL;
	part->data = data;
	part->size = size;
	_cvn_lstr_append_part(str, part);
}

void
cvn_lstr_move_and_append(LString *from, cvn_pool_t *pool, LString *to) {
	(void) pool;
	// Moving a string onto itself would link its tail to its own head, and the reset at the end
	// would then lose all parts.
	if (from == to || from->size == 0) {
		return;
	}
	if (to->size == 0) {
		to->head = from->head;
		to->tail = from->tail;
		to->size = from->size;
	} else {
		to->tail->next = from->head;
		to->tail = from->tail;
		to->size += from->size;
	}
	// A plain reset, because the block references now belong to `to`. A later cvn_lstr_deinit() on
	// `from` finds no blocks, so each reference is still dropped once.
	cvn_lstr_init(from);
}

LString *
cvn_lstr_null_terminate(const LString *str, cvn_pool_t *pool) {
	// The cast makes the addition happen in size_t; in unsigned int the largest size plus 1 would
	// wrap to 0.
	char *copy = static_cast<char *>(cvn_pnalloc(pool, size_t(str->size) + 1));
	if (copy == NULL) {
		throw std::bad_alloc();
	}
	char *pos = copy;
	for (const LString::Part *part = str->head; part != NULL; part = part->next) {
		memcpy(pos, part->data, part->size);
		pos += part->size;
	}
	*pos = '\0';

	LString *result = allocateOrThrow<LString>(pool);
	cvn_lstr_init(result);
	// For an empty string this adds nothing and the result keeps the shared "" part, which is
	// NUL-terminated as well.
	cvn_lstr_append(result, pool, copy, str->size);
	return result;
}

const LString *
cvn_lstr_make_contiguous(const LString *str, cvn_pool_t *pool) {
	// The head is never null: an empty string has the shared part, whose `next` is NULL, and so is
	// returned as it is.
	if (str->head->next == NULL) {
		return str;
	} else {
		return cvn_lstr_null_terminate(str, pool);
	}
}

LString *
cvn_lstr_make_contiguous(LString *str, cvn_pool_t *pool) {
	if (str->head->next == NULL) {
		return str;
	} else {
		return cvn_lstr_null_terminate(str, pool);
	}
}

bool
cvn_lstr_cmp(const LString *str, const StaticString &other) {
	if (str == NULL || str->size != other.size()) {
		return false;
	}
	if (str->size == 0) {
		return true;
	}
	// Comparing the first and last bytes rejects many unequal strings without a walk. It needs the
	// size to be at least 1, hence the check before it.
	if (str->head->data[0] != other.data()[0]
	 || str->tail->data[str->tail->size - 1] != other.data()[other.size() - 1])
	{
		return false;
	}

	const char *pos = other.data();
	for (const LString::Part *part = str->head; part != NULL; part = part->next) {
		if (memcmp(part->data, pos, part->size) != 0) {
			return false;
		}
		pos += part->size;
	}
	return true;
}

bool
cvn_lstr_cmp(const LString *str, const StaticString &other, unsigned int n) {
	size_t limit = n;
	// With n = 10, "abc" and "abcd" give limit 4, which the size check below rejects, while "abc"
	// and "abc" give limit 3 and are compared whole. With n = 2 the limit stays 2 and "abc"
	// matches "abcd".
	if (str->size < limit && other.size() < limit) {
		limit = (str->size > other.size()) ? str->size : other.size();
	}
	if (limit == 0) {
		return true;
	}
	if (str->size < limit || other.size() < limit) {
		return false;
	}
	assert(str->size > 0 && other.size() > 0);

	if (str->head->data[0] != other.data()[0]) {
		return false;
	}
	// Only with a single part is the byte at limit - 1 sure to lie in the head.
	if (str->head->next == NULL && str->head->data[limit - 1] != other.data()[limit - 1]) {
		return false;
	}

	size_t compared = 0;
	for (const LString::Part *part = str->head; part != NULL && compared < limit; part = part->next) {
		size_t len = minSize(limit - compared, part->size);
		if (memcmp(part->data, other.data() + compared, len) != 0) {
			return false;
		}
		compared += len;
	}
	return true;
}

bool
cvn_lstr_cmp(const LString *a, const LString *b) {
	if (a->size != b->size) {
		return false;
	}
	if (a->size == 0) {
		return true;
	}
	if (a->head->data[0] != b->head->data[0]
	 || a->tail->data[a->tail->size - 1] != b->tail->data[b->tail->size - 1])
	{
		return false;
	}

	// a_end and b_end: how far the current part of each has been compared.
	const LString::Part *a_part = a->head, *b_part = b->head;
	const char *a_end = a_part->data, *b_end = b_part->data;
	// Each round compares the longest run that lies within one part on both sides. For "ab" +
	// "cde" against "abcd" + "e" the runs are "ab", "cd" and "e". Parts hold at least one byte, so
	// every round advances.
	for (;;) {
		size_t len = minSize(a_part->data + a_part->size - a_end,
			b_part->data + b_part->size - b_end);
		if (memcmp(a_end, b_end, len) != 0) {
			return false;
		}
		a_end += len;
		b_end += len;

		bool aUsedUp = a_end == a_part->data + a_part->size;
		bool bUsedUp = b_end == b_part->data + b_part->size;
		// The total sizes are equal, so when one string ends the other must end in the same round;
		// the assertions after the loop check this.
		if ((aUsedUp && a_part->next == NULL) || (bUsedUp && b_part->next == NULL)) {
			break;
		}
		if (aUsedUp) {
			a_part = a_part->next;
			a_end = a_part->data;
		}
		if (bUsedUp) {
			b_part = b_part->next;
			b_end = b_part->data;
		}
	}

	assert(a_end == a_part->data + a_part->size);
	assert(b_end == b_part->data + b_part->size);
	assert(a_part->next == NULL);
	assert(b_part->next == NULL);
	return true;
}

void
cvn_lstr_deinit(LString *str) {
	for (LString::Part *part = str->head; part != NULL; part = part->next) {
		if (part->block != NULL) {
			mbuf_block_unref(part->block);
		}
	}
	// After the reset a second call meets only the shared part and drops nothing twice.
	cvn_lstr_init(str);
}

char *
appendData(char *pos, const char *end, const LString *str) {
	// Copied by length against the room left, so that no position beyond
	// `end` is formed until the contractual result.
	size_t room = (pos < end) ? size_t(end - pos) : 0;
	size_t copied = 0;
	for (const LString::Part *part = str->head; part != NULL && copied < room; part = part->next) {
		size_t len = minSize(room - copied, part->size);
		memcpy(pos + copied, part->data, len);
		copied += len;
	}
	// With 5 bytes of room and a string of 8, 5 bytes are copied and pos + 8 is returned, 3 past
	// `end`. A chained call then has no room and copies nothing, but still adds its size.
	return pos + str->size;
}
