/*
 * Keeps the slots as two parallel arrays, where headers[i] and bodies[i] belong to one entry. The
 * `valid` flag alone decides whether a slot counts; invalidating clears it and leaves the bytes.
 * To store, reserve() picks the slot and writes its key, and the caller then has to fill in date,
 * expiry, sizes and data. An Entry only points into the arrays, so a later reserve() may reuse the
 * slot it names.
 */
#include "Core/ResponseCache/ResponseCacheStorage.h"

#include <cstring>
#include <StrIntTools/StrIntUtils.h>

namespace Core {

static const char REDACTED[] = "[REDACTED]";

ResponseCacheStorage::ResponseCacheStorage()
	: fetches(0),
	  hits(0),
	  stores(0),
	  storeSuccesses(0)
{
	// Makes every slot invalid with keySize 0, so inspect() reads none of the key bytes, which are
	// not initialised here.
	std::memset(headers, 0, sizeof(headers));
	for (unsigned int i = 0; i < MAX_ENTRIES; i++) {
		bodies[i].httpHeaderSize = 0;
		bodies[i].httpBodySize = 0;
		bodies[i].expiryDate = 0;
		bodies[i].keyCookieOffset = 0;
		bodies[i].framedByHead = false;
	}
}

const char *
ResponseCacheStorage::getCacheMissReasonString(int reason) {
	switch (reason) {
	case NOT_FOUND:
		return "NOT_FOUND";
	case NOT_FRESH:
		return "NOT_FRESH";
	default:
		return "UNKNOWN";
	}
}

ResponseCacheStorage::Entry
ResponseCacheStorage::lookup(const HashedStaticString &key) {
	for (unsigned int i = 0; i < MAX_ENTRIES; i++) {
		const Header &header = headers[i];
		// The cheap checks come first; memcmp decides, since different keys can share a hash.
		if (header.valid && header.hash == key.hash() && header.keySize == key.size()
			&& std::memcmp(bodies[i].key, key.data(), key.size()) == 0)
		{
			return entryAt(i);
		}
	}
	return Entry();
}

unsigned int
ResponseCacheStorage::lookupInvalidOrOldest() const {
	unsigned int oldest = 0;
	for (unsigned int i = 0; i < MAX_ENTRIES; i++) {
		if (!headers[i].valid) {
			return i;
		}
		// The strict comparison keeps the lowest index on a tie: dates 50, 20, 20 select slot 1.
		if (headers[i].date < headers[oldest].date) {
			oldest = i;
		}
	}
	return oldest;
}

ResponseCacheStorage::Entry
ResponseCacheStorage::reserve(const HashedStaticString &key, unsigned int keyCookieOffset) {
	// Looking first keeps a key in at most one valid slot; invalidateKey clears only the first
	// match.
	Entry entry = lookup(key);
	if (!entry.valid()) {
		entry = entryAt(lookupInvalidOrOldest());
		entry.header->valid = true;
		entry.header->hash = key.hash();
		entry.header->keySize = key.size();
		std::memcpy(entry.body->key, key.data(), key.size());
	}
	entry.body->keyCookieOffset = keyCookieOffset;
	return entry;
}

void
ResponseCacheStorage::invalidateKey(const HashedStaticString &key) {
	Entry entry = lookup(key);
	if (entry.valid()) {
		entry.header->valid = false;
	}
}

std::string
ResponseCacheStorage::formatKeyForLog(const StaticString &key, unsigned int cookieOffset) {
	// 0 can mean "no cookie" because a key starts with its scheme letter.
	if (cookieOffset == 0 || cookieOffset > key.size()) {
		return cEscapeString(key);
	}
	return cEscapeString(key.substr(0, cookieOffset)) + REDACTED;
}

std::string
ResponseCacheStorage::inspect() const {
	std::string result;
	// Invalid slots are listed too, with the last key they held.
	for (unsigned int i = 0; i < MAX_ENTRIES; i++) {
		const Header &header = headers[i];
		const Body &body = bodies[i];
		result.append(" #" + toString(i)
			+ ": valid=" + (header.valid ? "1" : "0")
			+ ", hash=" + toString(header.hash)
			+ ", expiryDate=" + toString((long long) body.expiryDate)
			+ ", keySize=" + toString(header.keySize)
			+ ", key=\""
			+ formatKeyForLog(StaticString(body.key, header.keySize), body.keyCookieOffset)
			+ "\"\n");
	}
	return result;
}

void
ResponseCacheStorage::resetStatistics() {
	fetches = 0;
	hits = 0;
	stores = 0;
	storeSuccesses = 0;
}

void
ResponseCacheStorage::clear() {
	for (unsigned int i = 0; i < MAX_ENTRIES; i++) {
		headers[i].valid = false;
	}
}

} // namespace Core
