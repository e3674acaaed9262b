// FastStringStream: an output stream that formats into an inline array and
// moves to the heap only when the text outgrows it, so that short texts (log
// lines above all) cost no allocation. Read the result in place with data()
// and size(); it is not NUL-terminated. One object belongs to one thread.
#ifndef _CORVANE_FAST_STRING_STREAM_H_
#define _CORVANE_FAST_STRING_STREAM_H_

#include <Utils/PowerOfTwo.h>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <streambuf>
#include <boost/cstdint.hpp>

// The stream buffer of FastStringStream; only its put area is used.
template<unsigned int staticCapacity = 1024>
class FastStdStringBuf: public std::streambuf {
private:
	// 0 while the inline array is in use, else the heap buffer's size.
	size_t dynamicCapacity;
	union {
		char staticBuffer[staticCapacity];
		char *dynamicBuffer;
	} u;

public:
	FastStdStringBuf(const FastStdStringBuf &) = delete;
	FastStdStringBuf &operator=(const FastStdStringBuf &) = delete;

	explicit FastStdStringBuf(boost::uint32_t initialCapacity = 0) {
		if (initialCapacity <= staticCapacity) {
			dynamicCapacity = 0;
			setp(u.staticBuffer, u.staticBuffer + staticCapacity);
		} else {
			dynamicCapacity = nextPowerOf2(initialCapacity);
			u.dynamicBuffer = (char *) malloc(dynamicCapacity);
			if (u.dynamicBuffer == nullptr) {
				throw std::bad_alloc();
			}
			setp(u.dynamicBuffer, u.dynamicBuffer + dynamicCapacity);
		}
	}

	virtual ~FastStdStringBuf() {
		if (dynamicCapacity != 0) {
			free(u.dynamicBuffer);
		}
	}

	// The smallest power of two not below `v`.
	static boost::uint32_t nextPowerOf2(boost::uint32_t v) {
		return ::nextPowerOf2(v);
	}

	// The characters written so far (valid until the next write).
	const char *data() const {
		return pbase();
	}

	size_t size() const {
		return pptr() - pbase();
	}

	size_t capacity() const {
		return dynamicCapacity == 0 ? staticCapacity : dynamicCapacity;
	}

	bool usingStaticBuffer() const {
		return dynamicCapacity == 0;
	}

protected:
	virtual int_type overflow(int_type c) {
		int n = (int) size();
		size_t newCapacity;
		char *newBuffer;

		if (dynamicCapacity == 0) {
			newCapacity = staticCapacity * 2;
			newBuffer = (char *) malloc(newCapacity);
			if (newBuffer == nullptr) {
				// The stream marks itself bad: the text is cut short.
				return traits_type::eof();
			}
			memcpy(newBuffer, u.staticBuffer, n);
		} else {
			newCapacity = dynamicCapacity * 2;
			newBuffer = (char *) realloc(u.dynamicBuffer, newCapacity);
			if (newBuffer == nullptr) {
				return traits_type::eof();
			}
		}

		u.dynamicBuffer = newBuffer;
		dynamicCapacity = newCapacity;
		setp(newBuffer, newBuffer + newCapacity);
		pbump(n);

		if (traits_type::eq_int_type(c, traits_type::eof())) {
			return 0;
		}
		*pptr() = traits_type::to_char_type(c);
		pbump(1);
		return c;
	}
};

template<unsigned int staticCapacity = 1024>
class FastStringStream: public FastStdStringBuf<staticCapacity>, public std::ostream {
public:
	explicit FastStringStream(boost::uint32_t initialCapacity = 0)
		: FastStdStringBuf<staticCapacity>(initialCapacity),
		  std::ostream(static_cast<FastStdStringBuf<staticCapacity> *>(this))
	{ }
};

#endif
