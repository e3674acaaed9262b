// ApplicationPool2::ApiKey: the credential that authorises administrative
// API calls for one application group. Every group gets a random key; its
// processes receive it as their connect password. The super key authorises
// everything; it exists only inside the agent and no text can produce it.
//
// A plain value of exactly SIZE characters without a terminating NUL, in one
// of three states: empty (first character NUL, the default), super (first
// character "!") or normal (16 characters from a-z, A-Z and 0-9).
// Comparisons take the same time whatever the characters, since the API
// servers compare every presented key with every group's key. Any thread may
// use a key; the keys of groups are read under the pool lock.
#ifndef _CORVANE_SHARED_API_KEY_H_
#define _CORVANE_SHARED_API_KEY_H_

#include <StaticString.h>

namespace ApplicationPool2 {

class ApiKey {
public:
	static constexpr unsigned int SIZE = 16;

	// The empty key: all SIZE characters NUL.
	ApiKey();

	// A normal key from its text. Throws ArgumentException "API keys must be
	// exactly 16 characters in length" or the character message of
	// validateNonSuperKeyValue(); a failed construction leaves nothing.
	explicit ApiKey(const StaticString &value);

	// Throws ArgumentException "API keys may only contain the characters
	// a-z, A-Z and 0-9." at the first other character.
	void validateNonSuperKeyValue(const StaticString &value) const;

	// The key that authorises everything.
	static ApiKey makeSuper();

	bool isSuper() const {
		return value[0] == '!';
	}

	bool isEmpty() const {
		return value[0] == '\0';
	}

	// "" for the empty key, "superkey" for the super key, else a view of the
	// 16 characters (not NUL-terminated; valid while this key lives).
	StaticString toStaticString() const;

	// True exactly when this is a normal key and `text` is its 16
	// characters. The empty and the super key equal no text.
	bool operator==(const StaticString &text) const;
	// True when all 16 characters are equal.
	bool operator==(const ApiKey &other) const;

	bool operator!=(const StaticString &text) const {
		return !operator==(text);
	}

	bool operator!=(const ApiKey &other) const {
		return !operator==(other);
	}

private:
	char value[SIZE];

	StaticString characters() const {
		return StaticString(value, SIZE);
	}
};

} // namespace ApplicationPool2

#endif /* _CORVANE_SHARED_API_KEY_H_ */
