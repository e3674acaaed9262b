/*
 * Keeps stat() results in a list ordered by recency, next to a map from each name to its list
 * position. A lookup finds or creates the entry, puts it at the front, lets it refresh itself if
 * its result is too old, and copies out the stored data. The C functions pass the same object
 * around as a void pointer and report exceptions through errno.
 */
#include <FileTools/CachedFileStat.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <boost/make_shared.hpp>

#include <Exceptions.h>
#include <SystemTools/SystemTime.h>
#include <qel/syscalls.h>
#include <qel/interruption.h>
#include <qel/tracable_exception.h>

CachedFileStat::Entry::Entry(const StaticString &_filename)
	: lastResult(-1),
	  lastErrno(0),
	  lastTime(0),
	  filename(_filename.data(), _filename.size())
{
	memset(&info, 0, sizeof(info));
}

bool
CachedFileStat::Entry::expired(time_t lastTime, unsigned int throttleRate, time_t &now) {
	now = SystemTime::get();
	// The unsigned cast turns a negative age into a huge one: with a last time of 100 and a clock
	// at 95, -5 becomes 4294967291. A rate of 0 is met by any age, so it disables caching.
	return (unsigned int) (now - lastTime) >= throttleRate;
}

int
CachedFileStat::Entry::refresh(unsigned int throttleRate) {
	time_t now;
	if (expired(lastTime, throttleRate, now)) {
		lastResult = qel::syscalls::stat(filename.c_str(), &info);
		lastErrno = errno;
		// Set only after stat() has returned, so an exception leaves the old time and the next
		// lookup tries again.
		lastTime = now;
	} else {
		errno = lastErrno;
	}
	return lastResult;
}

CachedFileStat::CachedFileStat(unsigned int _maxSize)
	: maxSize(_maxSize)
	{ }

int
CachedFileStat::stat(const StaticString &filename, struct stat *buffer, unsigned int throttleRate) {
	EntryList::iterator it = cache.get(filename, entries.end());
	if (it == entries.end()) {
		if (maxSize != 0 && entries.size() >= maxSize) {
			const EntryPtr &oldest = entries.back();
			// The name is read through a reference into the list, so the map must drop it before
			// pop_back() destroys that element.
			cache.remove(oldest->filename);
			entries.pop_back();
		}
		entries.push_front(boost::make_shared<Entry>(filename));
		it = entries.begin();
		cache.set(filename, it);
	} else {
		// splice() keeps the node, so the iterator in `cache` stays valid.
		entries.splice(entries.begin(), entries, it);
	}

	const EntryPtr &entry = *it;
	int result = entry->refresh(throttleRate);
	int e = errno;
	*buffer = entry->info;
	errno = e;
	return result;
}


extern "C" {

void *
hc_cached_file_stat_new(unsigned int max_size) {
	try {
		return new CachedFileStat(max_size);
	} catch (...) {
		return nullptr;
	}
}

void
hc_cached_file_stat_free(void *cstat) {
	delete static_cast<CachedFileStat *>(cstat);
}

int
hc_cached_file_stat_perform(void *cstat, const char *filename,
	struct stat *buf, unsigned int throttle_rate)
{
	try {
		return static_cast<CachedFileStat *>(cstat)->stat(filename, buf, throttle_rate);
	} catch (const TimeRetrievalException &e) {
		errno = e.code();
		return -1;
	} catch (const qel::thread_interrupted &) {
		errno = EINTR;
		return -1;
	} catch (const std::bad_alloc &) {
		errno = ENOMEM;
		return -1;
	} catch (...) {
		// Nothing may unwind into C code.
		errno = EIO;
		return -1;
	}
}

} // extern "C"
