// StringMap: a hash map from text to T that keeps its own copy of every key,
// for callers that look keys up by StaticString but cannot promise that the
// key's bytes outlive the entry. No key-length limit, no precomputed hash.
//
// No locking: the owner serialises access.
#ifndef _CORVANE_DATA_STRUCTURES_STRING_MAP_H_
#define _CORVANE_DATA_STRUCTURES_STRING_MAP_H_

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include <StaticString.h>

template<typename T>
class StringMap {
private:
	struct Entry {
		// The map's key views this copy, which lives in the same node and
		// therefore never moves.
		std::string key;
		std::pair<StaticString, T> value;
	};

	typedef std::unordered_map<StaticString, Entry, StaticString::Hash,
		std::equal_to<StaticString> > InternalMap;

	InternalMap store;

public:
	// Inserts or replaces. True when a new element was made.
	bool set(const StaticString &key, const T &value) {
		std::pair<typename InternalMap::iterator, bool> result =
			store.insert(std::make_pair(key, Entry()));
		Entry &entry = result.first->second;
		if (!result.second) {
			entry.value.second = value;
			return false;
		}

		try {
			entry.key.assign(key.data(), key.size());
			entry.value.second = value;
		} catch (...) {
			// The element still views the caller's bytes: it must not stay.
			store.erase(result.first);
			throw;
		}
		entry.value.first = StaticString(entry.key);
		// Same bytes, so the element's hash and position stay valid.
		const_cast<StaticString &>(result.first->first) = StaticString(entry.key);
		return true;
	}

	// The value for `key`, or `defaultValue` (for StaticString values: an
	// empty view) when absent.
	T get(const StaticString &key, const T &defaultValue = T()) const {
		typename InternalMap::const_iterator it = store.find(key);
		if (it == store.end()) {
			return defaultValue;
		}
		return it->second.value.second;
	}

	bool remove(const StaticString &key) {
		return store.erase(key) > 0;
	}

	std::size_t size() const {
		return store.size();
	}
};

#endif /* _CORVANE_DATA_STRUCTURES_STRING_MAP_H_ */
