/*
 * Builds, checks and compares keys. A key's state is read from its first character alone, so the
 * text check must keep the empty and super markers out of normal keys.
 */
#include "Shared/ApiKey.h"

#include <cassert>
#include <cstring>

#include <Exceptions.h>
#include <StrIntTools/StrIntUtils.h>

namespace ApplicationPool2 {

namespace {

const char SUPER_KEY_TEXT[] = "superkey";

bool
isKeyCharacter(char c) {
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // anonymous namespace

ApiKey::ApiKey() {
	// Every byte is set because comparing two keys covers all 16.
	std::memset(value, 0, SIZE);
}

ApiKey::ApiKey(const StaticString &text) {
	if (text.size() != SIZE) {
		throw ArgumentException("API keys must be exactly " + toString(SIZE)
			+ " characters in length");
	}
	validateNonSuperKeyValue(text);
	std::memcpy(value, text.data(), SIZE);
}

void
ApiKey::validateNonSuperKeyValue(const StaticString &text) const {
	for (size_t i = 0; i < text.size(); i++) {
		if (!isKeyCharacter(text[i])) {
			throw ArgumentException("API keys may only contain the characters a-z, A-Z and 0-9.");
		}
	}
}

ApiKey
ApiKey::makeSuper() {
	ApiKey key;
	// The other 15 characters stay NUL from the default constructor, so all super keys compare
	// equal.
	key.value[0] = '!';
	assert(key.isSuper());
	return key;
}

StaticString
ApiKey::toStaticString() const {
	if (isEmpty()) {
		return StaticString();
	} else if (isSuper()) {
		return StaticString(SUPER_KEY_TEXT, sizeof(SUPER_KEY_TEXT) - 1);
	} else {
		return characters();
	}
}

bool
ApiKey::operator==(const StaticString &text) const {
	// A text of NULs or "!" followed by NULs would otherwise match the
	// empty or the super key.
	bool comparable = !isEmpty() && !isSuper();
	// The comparison stands first so that `&&` cannot skip it for an empty or super key and
	// shorten the time taken.
	return constantTimeCompare(characters(), text) && comparable;
}

bool
ApiKey::operator==(const ApiKey &other) const {
	return constantTimeCompare(characters(), other.characters());
}

} // namespace ApplicationPool2
