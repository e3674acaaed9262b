// StaticString: a non-owning view of bytes (pointer and length).
//
// The argument type of nearly every function that takes text. The view never
// owns, copies or frees its bytes: whoever made it must keep them alive and
// unchanged while it is used. The bytes need not be NUL-terminated and may
// contain NUL. A plain value type: copy it freely; any thread may use a view
// as long as the viewed bytes do not change.
#ifndef _CORVANE_STATIC_STRING_H_
#define _CORVANE_STATIC_STRING_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>

class StaticString {
private:
	// Never null: the empty view points at a static "".
	const char *content;
	std::size_t len;

public:
	static constexpr std::size_t npos = ~static_cast<std::size_t>(0);

	// 64-bit hash for standard unordered containers keyed by StaticString.
	// Consumes 8 bytes per step (native byte order), then the rest one signed
	// byte at a time: h = h * 33 + piece.
	struct Hash {
		std::size_t operator()(const StaticString &str) const {
			const char *data = str.content;
			std::size_t remaining = str.len;
			std::uint64_t result = 0;

			while (remaining >= sizeof(std::uint64_t)) {
				std::uint64_t word;
				std::memcpy(&word, data, sizeof(word));
				result = result * 33 + word;
				data += sizeof(word);
				remaining -= sizeof(word);
			}
			while (remaining > 0) {
				result = result * 33 + static_cast<std::uint64_t>(
					static_cast<std::int64_t>(static_cast<signed char>(*data)));
				data++;
				remaining--;
			}
			return static_cast<std::size_t>(result);
		}
	};

	// First occurrence of the needle in the haystack, or null. An empty needle
	// matches at the haystack's start.
	static const char *memmem(const char *haystack, std::size_t haystackLength,
		const char *needle, std::size_t needleLength)
	{
		if (needleLength == 0) {
			return haystack;
		}
		if (needleLength > haystackLength) {
			// The last possible match position would lie before the haystack.
			return nullptr;
		}

		const char *lastPossible = haystack + (haystackLength - needleLength);
		const char *cursor = haystack;
		std::size_t remaining = haystackLength;
		while (remaining > 0) {
			const char *hit = static_cast<const char *>(
				std::memchr(cursor, needle[0], remaining));
			if (hit == nullptr || hit > lastPossible) {
				return nullptr;
			}
			if (std::memcmp(hit, needle, needleLength) == 0) {
				return hit;
			}
			remaining -= (hit - cursor) + 1;
			cursor = hit + 1;
		}
		return nullptr;
	}

	StaticString()
		: content(""),
		  len(0)
		{ }

	// `data` must not be null.
	StaticString(const char *data)
		: content(data),
		  len(std::strlen(data))
		{ }

	StaticString(const char *data, std::size_t size)
		: content(data == nullptr ? "" : data),
		  len(data == nullptr ? 0 : size)
		{ }

	// Views `str`'s buffer, which must outlive the view.
	StaticString(const std::string &str)
		: content(str.data()),
		  len(str.size())
		{ }

	const char *data() const {
		return content;
	}

	std::size_t size() const {
		return len;
	}

	bool empty() const {
		return len == 0;
	}

	// No bounds check: `i` must be below size().
	char operator[](std::size_t i) const {
		return content[i];
	}

	bool operator==(const StaticString &other) const {
		return len == other.len && std::memcmp(content, other.content, len) == 0;
	}

	bool operator==(const char *other) const {
		return *this == StaticString(other);
	}

	bool operator==(const std::string &other) const {
		return *this == StaticString(other);
	}

	bool operator!=(const StaticString &other) const {
		return !(*this == other);
	}

	bool operator!=(const char *other) const {
		return !(*this == other);
	}

	bool operator!=(const std::string &other) const {
		return !(*this == other);
	}

	// Position of the first `c` at or after `start`, or npos.
	std::size_t find(char c, std::size_t start = 0) const {
		if (start >= len) {
			return npos;
		}
		const void *hit = std::memchr(content + start, c, len - start);
		if (hit == nullptr) {
			return npos;
		}
		return static_cast<const char *>(hit) - content;
	}

	// Position of the first occurrence of `needle` at or after `start`, or npos.
	std::size_t find(const StaticString &needle, std::size_t start = 0) const {
		if (start >= len) {
			return npos;
		}
		const char *hit = memmem(content + start, len - start,
			needle.content, needle.len);
		if (hit == nullptr) {
			return npos;
		}
		return hit - content;
	}

	// The view of at most `size` bytes starting `pos` bytes in. Throws
	// std::out_of_range when `pos` lies beyond the end.
	StaticString substr(std::size_t pos = 0, std::size_t size = npos) const {
		if (pos > len) {
			throw std::out_of_range("Argument 'pos' out of range");
		}
		if (size > len - pos) {
			size = len - pos;
		}
		return StaticString(content + pos, size);
	}

	std::string toString() const {
		return std::string(content, len);
	}

	operator std::string() const {
		return toString();
	}

	std::string operator+(const char *other) const {
		return *this + StaticString(other);
	}

	std::string operator+(const StaticString &other) const {
		std::string result;
		result.reserve(len + other.len);
		result.append(content, len);
		result.append(other.content, other.len);
		return result;
	}

	std::string operator+(const std::string &other) const {
		return *this + StaticString(other);
	}
};

inline bool
operator==(const std::string &left, const StaticString &right) {
	return right == left;
}

inline bool
operator!=(const std::string &left, const StaticString &right) {
	return right != left;
}

inline std::string
operator+(const char *left, const StaticString &right) {
	return StaticString(left) + right;
}

inline std::string
operator+(const std::string &left, const StaticString &right) {
	return StaticString(left) + right;
}

inline std::ostream &
operator<<(std::ostream &os, const StaticString &str) {
	os.write(str.data(), str.size());
	return os;
}

#endif /* _CORVANE_STATIC_STRING_H_ */
