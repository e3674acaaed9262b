// JenkinsHash and HashedStaticString.
//
// HashedStaticString is a StaticString that carries the 32-bit Jenkins
// one-at-a-time hash of its bytes, computed once when it is made, so that
// tables (StringKeyTable, header tables) can look the same key up many times
// without hashing it again. JenkinsHash is also fed piece by piece by parsers
// that see a name arrive in fragments; the result equals the hash of the
// whole name. Both are plain values owned by their holder; no shared state.
#ifndef _CORVANE_DATA_STRUCTURES_HASHED_STATIC_STRING_H_
#define _CORVANE_DATA_STRUCTURES_HASHED_STATIC_STRING_H_

#include <cstdint>
#include <string>

#include <StaticString.h>

// The published one-at-a-time hash. Each byte counts as a signed value
// (0x80-0xFF are -128..-1): stored hashes and the header parser depend on it.
class JenkinsHash {
private:
	std::uint32_t hash;

public:
	JenkinsHash()
		: hash(0)
		{ }

	// Feeding bytes in several calls gives the same state as one call.
	void update(const char *data, std::uint32_t size) {
		const char *end = data + size;
		while (data < end) {
			hash += static_cast<std::uint32_t>(
				static_cast<std::int32_t>(static_cast<signed char>(*data)));
			hash += hash << 10;
			hash ^= hash >> 6;
			data++;
		}
	}

	// Returns the result, which also replaces the state.
	std::uint32_t finalize() {
		hash += hash << 3;
		hash ^= hash >> 11;
		hash += hash << 15;
		return hash;
	}

	void reset() {
		hash = 0;
	}
};

class HashedStaticString: public StaticString {
private:
	std::uint32_t m_hash;

public:
	// Empty; hash 0, which is also the hash of zero bytes.
	HashedStaticString()
		: StaticString(),
		  m_hash(0)
		{ }

	HashedStaticString(const StaticString &str)
		: StaticString(str)
	{
		rehash();
	}

	HashedStaticString(const std::string &str)
		: StaticString(str)
	{
		rehash();
	}

	HashedStaticString(const char *str)
		: StaticString(str)
	{
		rehash();
	}

	HashedStaticString(const char *data, std::size_t size)
		: StaticString(data, size)
	{
		rehash();
	}

	// Trusts `hash`: for rebuilding a key from a stored hash.
	HashedStaticString(const char *data, std::size_t size, std::uint32_t hash)
		: StaticString(data, size),
		  m_hash(hash)
		{ }

	void rehash() {
		JenkinsHash jh;
		jh.update(data(), static_cast<std::uint32_t>(size()));
		m_hash = jh.finalize();
	}

	// Stores a hash computed elsewhere (for example when this view is pointed
	// at a copy of the same bytes).
	void setHash(std::uint32_t value) {
		m_hash = value;
	}

	std::uint32_t hash() const {
		return m_hash;
	}
};

#endif /* _CORVANE_DATA_STRUCTURES_HASHED_STATIC_STRING_H_ */
