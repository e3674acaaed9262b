// StringPacker: makes a set of text views self-contained with exactly one
// allocation. The owner first announces every text (add), then allocates
// the shared array once (allocate), then copies the texts in the same order
// (copy), each followed by a NUL byte, and points its views at the copies.
// The array is reference-counted: copies of the owner share it, and it is
// freed with its last holder.
//
// Used by value types whose texts are views (spawn configuration, pool
// options) to become independent of the memory they were filled from, and
// by the wrapper registry to hold the texts of its built-in table.
// A builder for one thread; the resulting array may be shared by any number
// of threads (its reference count is atomic).
#ifndef _CORVANE_DATA_STRUCTURES_STRING_PACKER_H_
#define _CORVANE_DATA_STRUCTURES_STRING_PACKER_H_

#include <cassert>
#include <cstddef>
#include <cstring>
#include <boost/smart_ptr/make_shared_array.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include <StaticString.h>

typedef boost::shared_ptr<char[]> SharedCharArray;

class StringPacker {
private:
	std::size_t total;
	SharedCharArray storage;
	char *position;
	char *end;

public:
	StringPacker()
		: total(0),
		  position(nullptr),
		  end(nullptr)
		{ }

	// Counts the room for `text` and its NUL byte.
	void add(const StaticString &text) {
		total += text.size() + 1;
	}

	// The one allocation (control block and characters together). Throws
	// std::bad_alloc; nothing of the owner has changed by then.
	void allocate() {
		storage = boost::make_shared_noinit<char[]>(total);
		position = storage.get();
		end = position + total;
	}

	// Copies `text` and a NUL byte into the array; returns a view of the
	// copy (without the NUL). REQUIRES: allocate() was called and `text` was
	// added before it.
	StaticString copy(const StaticString &text) {
		assert(position != nullptr && text.size() < std::size_t(end - position));
		char *result = position;
		std::memcpy(result, text.data(), text.size());
		result[text.size()] = '\0';
		position += text.size() + 1;
		return StaticString(result, text.size());
	}

	// The packed array; hand it to the owner once every text is copied.
	const SharedCharArray &getStorage() const {
		return storage;
	}
};

#endif /* _CORVANE_DATA_STRUCTURES_STRING_PACKER_H_ */
