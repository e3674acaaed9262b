/*
 * A stat() cache: remembers the result of stat() per file name, repeats the
 * real call for a name at most once every `throttleRate` seconds and keeps at
 * most `maxSize` names, forgetting the least recently used.
 *
 * A CachedFileStat has no lock of its own: one thread at a time. Callers that
 * share one pass the mutex that guards it to getFileType() (FileManip.h).
 *
 * The C functions at the end give the web-server module the same cache; they
 * never let an exception out.
 */
#ifndef _CORVANE_FILE_TOOLS_CACHED_FILE_STAT_H_
#define _CORVANE_FILE_TOOLS_CACHED_FILE_STAT_H_

#include <sys/types.h>
#include <sys/stat.h>

#ifdef __cplusplus

#include <ctime>
#include <list>
#include <string>
#include <boost/shared_ptr.hpp>

#include <StaticString.h>
#include <DataStructures/StringMap.h>

class CachedFileStat {
public:
	struct Entry {
		// Result and errno of the last real stat(); -1 and 0 before the first.
		int lastResult;
		int lastErrno;
		// When the last real stat() ran; 0 so that the first lookup runs it.
		time_t lastTime;
		struct stat info;
		std::string filename;

		explicit Entry(const StaticString &filename);

		// Whether `throttleRate` seconds have passed since `lastTime`; stores
		// the current time in `now`. A clock that went backwards counts as
		// expired. Throws TimeRetrievalException.
		static bool expired(time_t lastTime, unsigned int throttleRate, time_t &now);

		// Performs the real stat() when expired, else repeats the cached
		// errno. Returns the (cached) result. Lets thread interruption and
		// TimeRetrievalException through.
		int refresh(unsigned int throttleRate);
	};

	typedef boost::shared_ptr<Entry> EntryPtr;
	typedef std::list<EntryPtr> EntryList;

	// `maxSize` 0 means unlimited.
	explicit CachedFileStat(unsigned int maxSize = 0);

	// Like stat(2): returns 0 or -1 with errno set, and fills `buffer` with the
	// entry's last result (also on failure). Lets thread interruption and
	// TimeRetrievalException through.
	int stat(const StaticString &filename, struct stat *buffer, unsigned int throttleRate = 0);

	// Number of names currently remembered.
	size_t size() const { return entries.size(); }

private:
	unsigned int maxSize;
	// Most recently used first.
	EntryList entries;
	// Always holds the same names as `entries`.
	StringMap<EntryList::iterator> cache;
};

#endif /* __cplusplus */

#ifdef __cplusplus
extern "C" {
#endif

/* Returns a new cache, or NULL when it cannot be allocated. */
void *hc_cached_file_stat_new(unsigned int max_size);
/* Destroys a cache; NULL is ignored. */
void hc_cached_file_stat_free(void *cstat);
/* CachedFileStat::stat(). When the clock cannot be read, errno is that
 * error; when the thread is interrupted, EINTR; on lack of memory, ENOMEM;
 * in each case the result is -1. */
int hc_cached_file_stat_perform(void *cstat, const char *filename,
	struct stat *buf, unsigned int throttle_rate);

#ifdef __cplusplus
}
#endif

#endif /* _CORVANE_FILE_TOOLS_CACHED_FILE_STAT_H_ */
