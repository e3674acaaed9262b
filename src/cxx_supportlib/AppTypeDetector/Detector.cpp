/*
 * Finds out how to start the application in a directory. A document root is first reduced to its
 * parent directory; a start command declared there wins, and otherwise the registry's startup
 * files are probed in order. Declarations are cached in two tables, one for the content and one
 * for the time of the check, which are filled and cleared together under one lock.
 */
#include <AppTypeDetector/Detector.h>

#include <cassert>
#include <cstring>
#include <boost/thread/locks.hpp>

#include <Exceptions.h>
#include <FileTools/FileManip.h>
#include <FileTools/PathManip.h>
#include <SystemTools/SystemTime.h>

namespace AppTypeDetector {

namespace {

const unsigned int INITIAL_CELLS = 16;
const unsigned int INITIAL_KEY_STORAGE = 240;
// The tables refuse keys the table cannot hold and abort beyond about 24,000
// entries; a long-lived detector forgets its cache well before that.
const unsigned int MAX_CACHED_ROOTS = 16384;

bool
cacheable(const StaticString &appRoot) {
	return !appRoot.empty() && appRoot.size() <= StringKeyTable<time_t>::MAX_KEY_LENGTH;
}

// Without a mutex the returned lock is empty and its destructor does nothing, so callers need no
// separate path.
boost::unique_lock<boost::mutex>
lockIfGiven(boost::mutex *mutex) {
	return (mutex == nullptr)
		? boost::unique_lock<boost::mutex>()
		: boost::unique_lock<boost::mutex>(*mutex);
}

} // anonymous namespace

Detector::Detector(const WrapperRegistry::Registry &_registry, CachedFileStat *_cstat,
	boost::mutex *_cstatMutex, unsigned int _throttleRate,
	boost::mutex *_configCacheMutex)
	: registry(_registry),
	  cstat(_cstat),
	  cstatMutex(_cstatMutex),
	  throttleRate(_throttleRate),
	  ownsCstat(false),
	  appLocalConfigCache(INITIAL_CELLS, INITIAL_KEY_STORAGE),
	  configCacheMutex(_configCacheMutex),
	  appLocalConfigCacheLastCheckedAt(INITIAL_CELLS, INITIAL_KEY_STORAGE)
{
	// The registry is kept by reference and iterated later, so it must be complete by now.
	assert(_registry.isFinalized());
	if (cstat == nullptr) {
		cstat = new CachedFileStat(0);
		ownsCstat = true;
	}
}

Detector::~Detector() {
	if (ownsCstat) {
		delete cstat;
	}
}

// Cached entries store when they were checked, not when they expire, so a new rate also applies to
// entries already present.
void
Detector::setThrottleRate(unsigned int seconds) {
	throttleRate = seconds;
}

bool
Detector::check(char *buffer, const char *bufferEnd, const StaticString &appRoot,
	const StaticString &name)
{
	// For "/app" and "app.js" this is 4 + 1 + 6 = 11 characters, and the terminator makes 12
	// bytes.
	size_t pathSize = appRoot.size() + 1 + name.size();
	if (pathSize + 1 > static_cast<size_t>(bufferEnd - buffer)) {
		throw RuntimeException("Not enough buffer space");
	}
	char *pos = buffer;
	std::memcpy(pos, appRoot.data(), appRoot.size());
	pos += appRoot.size();
	*pos++ = '/';
	std::memcpy(pos, name.data(), name.size());
	pos[name.size()] = '\0';

	// A directory (".meteor") or any other kind of file counts.
	return getFileType(StaticString(buffer, pathSize), cstat, cstatMutex, throttleRate)
		!= FILE_TYPE_NONEXISTENT;
}

AppLocalConfig
Detector::getAppLocalConfigFromCache(const StaticString &appRoot) {
	// Taken before the file is read, so the time spent parsing counts towards the entry's age.
	time_t now = SystemTime::get();
	if (!cacheable(appRoot)) {
		return parseAppLocalConfigFile(appRoot);
	}

	// Held through the parse as well, so threads sharing the mutex wait instead of reading the
	// same file twice. It also protects the entries that the lookups point to until they are
	// copied.
	boost::unique_lock<boost::mutex> lock = lockIfGiven(configCacheMutex);
	const time_t *lastCheckedAt;
	const AppLocalConfig *cached;
	// With a rate of 1 and a check at second 100, second 100 is a hit and second 101 reads again.
	// A rate of 0 reads the file on each call.
	if (appLocalConfigCacheLastCheckedAt.lookup(appRoot, &lastCheckedAt)
		&& appLocalConfigCache.lookup(appRoot, &cached)
		&& now < *lastCheckedAt + static_cast<time_t>(throttleRate))
	{
		return *cached;
	}

	// Parse first: a failure leaves both tables as they were.
	AppLocalConfig config = parseAppLocalConfigFile(appRoot);
	// Refreshing a root already present adds no entry, so only a new root empties the full tables.
	if (appLocalConfigCache.size() >= MAX_CACHED_ROOTS && !appLocalConfigCache.contains(appRoot)) {
		appLocalConfigCache.clear();
		appLocalConfigCacheLastCheckedAt.clear();
	}
	appLocalConfigCache.insert(appRoot, config, true);
	appLocalConfigCacheLastCheckedAt.insert(appRoot, now, true);
	return config;
}

// The first existing file ends the search, so the registry's order decides when a directory holds
// startup files of several languages.
Detector::Result
Detector::findStartupFile(const StaticString &appRoot) {
	char buffer[PROBE_BUFFER_SIZE];
	const char *bufferEnd = buffer + PROBE_BUFFER_SIZE - 1;
	Result result;
	for (WrapperRegistry::Registry::ConstIterator it = registry.getIterator();
		*it != nullptr; it.next())
	{
		const WrapperRegistry::Entry &entry = it.getValue();
		for (const StaticString &file: entry.defaultStartupFiles) {
			if (check(buffer, bufferEnd, appRoot, file)) {
				result.wrapperRegistryEntry = &entry;
				return result;
			}
		}
	}
	return result;
}

Detector::Result
Detector::checkAppRoot(const StaticString &appRoot) {
	// The config-cache lock is released before any probe.
	AppLocalConfig config = getAppLocalConfigFromCache(appRoot);
	// A declared command skips the probes; an empty one counts as not declared.
	if (!config.appStartCommand.empty()) {
		Result result;
		result.appStartCommand = config.appStartCommand;
		return result;
	}
	return findStartupFile(appRoot);
}

Detector::Result
Detector::checkDocumentRoot(const StaticString &documentRoot, bool resolveFirstSymlink,
	std::string *appRoot)
{
	// Declared out here because the root chosen below is a view into it and must stay valid until
	// the final call.
	std::string resolved;
	StaticString root;
	if (resolveFirstSymlink) {
		if (documentRoot.size() > MAX_DOCUMENT_ROOT_SIZE) {
			throw RuntimeException("Not enough buffer space");
		}
		resolved = resolveSymlink(documentRoot);
		root = extractDirNameStatic(resolved);
	} else {
		// For "/srv/foo/public" the root is "/srv/foo".
		root = extractDirNameStatic(documentRoot);
	}
	if (appRoot != nullptr) {
		// `root` may view the very string that is overwritten (a caller's
		// document root stored in *appRoot): go on with the stored copy.
		*appRoot = root.toString();
		root = *appRoot;
	}
	return checkAppRoot(root);
}

} // namespace AppTypeDetector
