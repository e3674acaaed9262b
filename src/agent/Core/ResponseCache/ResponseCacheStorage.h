// The fixed storage of the response cache: eight slots, each holding one
// small response (a head of at most 4096 bytes and a body of at most 32768
// bytes) under a key of at most 256 bytes, plus the four counters by which
// the turbocache judges the cache's usefulness.
//
// All memory is part of the object (about 300 KB), allocated once with the
// controller that owns it; nothing here allocates. Owned by one controller
// and used only on its event-loop thread; no locks.
#ifndef _CORVANE_CORE_RESPONSE_CACHE_STORAGE_H_
#define _CORVANE_CORE_RESPONSE_CACHE_STORAGE_H_

#include <ctime>
#include <string>
#include <boost/cstdint.hpp>
#include <DataStructures/HashedStaticString.h>
#include "Core/ResponseCache/ResponseCacheRules.h"

namespace Core {

class ResponseCacheStorage {
public:
	static const unsigned int MAX_ENTRIES = 8;
	static const unsigned int MAX_KEY_LENGTH = ResponseCacheRules::MAX_KEY_LENGTH;
	static const unsigned int MAX_HEADER_SIZE = 4096;
	static const unsigned int MAX_BODY_SIZE = 32768;

	enum CacheMissReason {
		NOT_FOUND,
		NOT_FRESH
	};

	// Kept apart from the bodies so that a lookup scans little memory.
	struct Header {
		bool valid;
		boost::uint16_t keySize;
		boost::uint32_t hash;
		// The response's Date (or the time of storing): for Age and eviction.
		time_t date;
	};

	struct Body {
		boost::uint16_t httpHeaderSize;
		boost::uint16_t httpBodySize;
		// Fresh while the current time is before it.
		time_t expiryDate;
		// Where the vary-cookie value starts in `key`; 0 when the key has
		// none. Log lines show that part as "[REDACTED]".
		boost::uint16_t keyCookieOffset;
		char key[MAX_KEY_LENGTH];
		// The stored head frames the (empty) body itself, as the fresh
		// answer did: a status without a body, or the application's own
		// "Content-Length: 0". A reply then adds no Content-Length.
		bool framedByHead;
		// The cacheable head as it was sent to the client, from the space
		// after the HTTP version on: a reply carries its own request's.
		char httpHeaderData[MAX_HEADER_SIZE];
		// The decoded body.
		char httpBodyData[MAX_BODY_SIZE];
	};

	// A slot, or no slot (both pointers null) with the reason of a miss.
	struct Entry {
		unsigned int index;
		Header *header;
		Body *body;
		CacheMissReason cacheMissReason;

		Entry()
			: index(0),
			  header(NULL),
			  body(NULL),
			  cacheMissReason(NOT_FOUND)
			{ }

		bool valid() const {
			return header != NULL;
		}
	};

	// Fetch attempts; fetches that found their key (fresh or not); store
	// attempts (the turbocache also counts ineligible responses here);
	// successful stores.
	boost::uint32_t fetches;
	boost::uint32_t hits;
	boost::uint32_t stores;
	boost::uint32_t storeSuccesses;

	ResponseCacheStorage();
	ResponseCacheStorage(const ResponseCacheStorage &) = delete;
	ResponseCacheStorage &operator=(const ResponseCacheStorage &) = delete;

	// "NOT_FOUND", "NOT_FRESH"; "UNKNOWN" for anything else.
	static const char *getCacheMissReasonString(int reason);

	// The valid slot holding `key`, or a NOT_FOUND miss.
	Entry lookup(const HashedStaticString &key);
	// The first invalid slot, else the valid one with the oldest date
	// (lowest index among equals).
	unsigned int lookupInvalidOrOldest() const;
	// The slot of `key` (an existing one, else the one lookupInvalidOrOldest
	// gives), made valid under that key. REQUIRES: key size <= MAX_KEY_LENGTH.
	Entry reserve(const HashedStaticString &key, unsigned int keyCookieOffset);
	// Makes the slot of `key`, when there is one, invalid.
	void invalidateKey(const HashedStaticString &key);

	// One line per slot: " #<i>: valid=<0|1>, hash=<h>, expiryDate=<t>,
	// keySize=<n>, key=\"<escaped key>\"" (cookie part redacted).
	std::string inspect() const;
	// The key C-escaped for a log line, the part from `cookieOffset` on
	// (when not 0) shown as "[REDACTED]".
	static std::string formatKeyForLog(const StaticString &key, unsigned int cookieOffset);

	void resetStatistics();
	// Marks every slot invalid; the bytes stay.
	void clear();

protected:
	Header headers[MAX_ENTRIES];
	Body bodies[MAX_ENTRIES];

	Entry entryAt(unsigned int index) {
		Entry entry;
		entry.index = index;
		entry.header = &headers[index];
		entry.body = &bodies[index];
		return entry;
	}
};

} // namespace Core

#endif
