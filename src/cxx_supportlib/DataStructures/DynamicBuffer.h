// DynamicBuffer: the owner of a malloc'ed scratch buffer whose size is known
// only at run time. Movable, not copyable; one thread at a time.
#ifndef _CORVANE_DYNAMIC_BUFFER_H_
#define _CORVANE_DYNAMIC_BUFFER_H_

#include <cstdlib>
#include <new>

struct DynamicBuffer {
	char *data;
	size_t size;

	DynamicBuffer()
		: data(nullptr),
		  size(0)
	{ }

	// Throws std::bad_alloc when the memory cannot be had.
	explicit DynamicBuffer(size_t _size)
		: size(_size)
	{
		data = (char *) malloc(_size);
		if (data == nullptr) {
			throw std::bad_alloc();
		}
	}

	~DynamicBuffer() {
		free(data);
	}

	DynamicBuffer(const DynamicBuffer &) = delete;
	DynamicBuffer &operator=(const DynamicBuffer &) = delete;

	DynamicBuffer &operator=(DynamicBuffer &&other) {
		if (this != &other) {
			free(data);
			data = other.data;
			size = other.size;
			other.data = nullptr;
			other.size = 0;
		}
		return *this;
	}
};

#endif
