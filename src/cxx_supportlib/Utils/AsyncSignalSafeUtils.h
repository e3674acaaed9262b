// Text helpers for code that runs where almost nothing is allowed: signal
// handlers (the abort handler) and child processes between fork and exec.
//
// Nothing here allocates, locks, uses the locale or touches global state;
// the only system call is write(). Messages are appended piece by piece into
// a caller-owned fixed buffer and written with a single write() call. Every
// function is reentrant.
//
// A "position" points into a character buffer; "end" points just past its
// last usable byte.
#ifndef _CORVANE_UTILS_ASYNC_SIGNAL_SAFE_UTILS_H_
#define _CORVANE_UTILS_ASYNC_SIGNAL_SAFE_UTILS_H_

#include <cstddef>
#include <type_traits>
#include <unistd.h>

namespace AsyncSignalSafeUtils {

inline std::size_t
strlen(const char *str) {
	std::size_t size = 0;
	while (str[size] != '\0') {
		size++;
	}
	return size;
}

// Front to back, one byte at a time.
inline void *
memcpy(void *dest, const void *src, std::size_t size) {
	char *d = static_cast<char *>(dest);
	const char *s = static_cast<const char *>(src);
	for (std::size_t i = 0; i < size; i++) {
		d[i] = s[i];
	}
	return dest;
}

// One write() call; a short write or an error is ignored: there is nobody
// left to report it to.
inline void
writeNoWarn(int fd, const void *data, std::size_t size) {
	if (::write(fd, data, size) == -1) {
		// Ignored on purpose.
	}
}

// Writes to standard error; a size of -1 means strlen(message).
inline void
printError(const char *message, std::size_t size = static_cast<std::size_t>(-1)) {
	if (size == static_cast<std::size_t>(-1)) {
		size = strlen(message);
	}
	writeNoWarn(2, message, size);
}

// Reverses the first `size` bytes in place; an empty string is left alone.
inline void
reverseString(char *str, std::size_t size) {
	if (size == 0 || str[0] == '\0') {
		return;
	}
	char *left = str;
	char *right = str + size - 1;
	while (left < right) {
		char tmp = *left;
		*left = *right;
		*right = tmp;
		left++;
		right--;
	}
}

// Appends what fits of `data` (size -1: strlen(data)) and returns the
// position after it, never beyond `end`. Writes no NUL.
inline char *
appendData(char *pos, const char *end, const char *data,
	std::size_t size = static_cast<std::size_t>(-1))
{
	if (size == static_cast<std::size_t>(-1)) {
		size = strlen(data);
	}
	std::size_t room = (pos < end) ? static_cast<std::size_t>(end - pos) : 0;
	std::size_t toCopy = (size < room) ? size : room;
	memcpy(pos, data, toCopy);
	return pos + toCopy;
}

// The text of common errno values, from a table of our own; `fallback` for
// any other value.
inline const char *
limitedStrerror(int errcode, const char *fallback) {
	switch (errcode) {
	case 1: return "Operation not permitted";           // EPERM
	case 2: return "No such file or directory";         // ENOENT
	case 3: return "Process does not exist";            // ESRCH
	case 5: return "Input/output error";                // EIO
	case 7: return "Argument list too long";            // E2BIG
	case 8: return "Exec format error";                 // ENOEXEC
	case 12: return "Cannot allocate memory";           // ENOMEM
	case 13: return "Permission denied";                // EACCES
	case 14: return "Bad address";                      // EFAULT
	case 20: return "Not a directory";                  // ENOTDIR
	case 21: return "Is a directory";                   // EISDIR
	case 22: return "Invalid argument";                 // EINVAL
	case 23: return "Too many open files in system";    // ENFILE
	case 24: return "Too many open files";              // EMFILE
	case 26: return "Text file busy";                   // ETXTBSY
	case 36: return "File name too long";               // ENAMETOOLONG
	case 40: return "Too many levels of symbolic links"; // ELOOP
	case 80: return "Accessing a corrupted shared library"; // ELIBBAD
	default: return fallback;
	}
}

// Writes `value` in base `radix` (lower-case digits, "-" before negative
// values) and a NUL into `output`, which holds `maxlen` bytes. Returns the
// number of characters before the NUL, or 0 when they do not fit.
template<typename IntegerType, int radix>
std::size_t
integerToOtherBase(IntegerType value, char *output, std::size_t maxlen) {
	static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
	typedef typename std::make_unsigned<IntegerType>::type Magnitude;

	if (maxlen < 2) {
		return 0;
	}
	bool negative = false;
	Magnitude remainder = static_cast<Magnitude>(value);
	if constexpr (std::is_signed<IntegerType>::value) {
		if (value < 0) {
			negative = true;
			// In the unsigned type, so that the most negative value has a
			// magnitude too.
			remainder = Magnitude(0) - remainder;
		}
	}

	// One digit, as most numbers in response heads are: no loop, nothing
	// to reverse.
	if (!negative && remainder < Magnitude(radix)) {
		output[0] = digits[remainder];
		output[1] = '\0';
		return 1;
	}

	std::size_t size = 0;
	do {
		output[size] = digits[remainder % radix];
		remainder /= radix;
		size++;
	} while (remainder != 0 && size < maxlen - 1);

	if (remainder != 0) {
		return 0;
	}
	if (negative) {
		if (size >= maxlen - 1) {
			return 0;
		}
		output[size] = '-';
		size++;
	}
	reverseString(output, size);
	output[size] = '\0';
	return size;
}

// Appends `value` at `pos`; returns the position after it (unchanged when
// it does not fit).
template<typename IntegerType, int radix>
char *
appendInteger(char *pos, const char *end, IntegerType value) {
	std::size_t room = (pos < end) ? static_cast<std::size_t>(end - pos) : 0;
	return pos + integerToOtherBase<IntegerType, radix>(value, pos, room);
}

} // namespace AsyncSignalSafeUtils

#endif /* _CORVANE_UTILS_ASYNC_SIGNAL_SAFE_UTILS_H_ */
