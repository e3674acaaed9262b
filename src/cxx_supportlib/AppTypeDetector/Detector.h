// AppTypeDetector::Detector: decides how the application in a directory is
// started: with the start command its Corvanefile.json declares, or with the
// loader of the first language of the wrapper registry whose default startup
// file exists in the root, or not at all (a null result).
//
// Parsed Corvanefile.json contents are cached per application root for the
// throttle rate; startup-file probes go through a stat cache with the same
// rate. The detector has no lock of its own: a detector shared between
// threads needs `configCacheMutex` (guards both config-cache tables) and
// `cstatMutex` (guards the stat cache, also the one the detector makes for
// itself when given none). The two are never held together. The registry must outlive the detector and its results.
#ifndef _CORVANE_APP_TYPE_DETECTOR_DETECTOR_H_
#define _CORVANE_APP_TYPE_DETECTOR_DETECTOR_H_

#include <ctime>
#include <string>
#include <boost/thread/mutex.hpp>

#include <StaticString.h>
#include <DataStructures/StringKeyTable.h>
#include <FileTools/CachedFileStat.h>
#include <AppTypeDetector/AppLocalConfig.h>
#include <WrapperRegistry/Registry.h>

namespace AppTypeDetector {

class Detector {
public:
	// Never both set. The entry points into the registry.
	struct Result {
		const WrapperRegistry::Entry *wrapperRegistryEntry;
		std::string appStartCommand;

		Result()
			: wrapperRegistryEntry(nullptr)
			{ }

		bool isNull() const {
			return wrapperRegistryEntry == nullptr && appStartCommand.empty();
		}
	};

	// The size of the buffer in which check() builds a probe path.
	static constexpr unsigned int PROBE_BUFFER_SIZE = 4128;
	// The longest document root that checkDocumentRoot() resolves.
	static constexpr unsigned int MAX_DOCUMENT_ROOT_SIZE = 4096;

	// Without `cstat` the detector makes its own, unlimited one and frees it
	// on destruction. Mutexes may be null (no locking).
	// REQUIRES: a finalized registry (assertion "_registry.isFinalized()").
	Detector(const WrapperRegistry::Registry &_registry, CachedFileStat *_cstat = nullptr,
		boost::mutex *_cstatMutex = nullptr, unsigned int _throttleRate = 1,
		boost::mutex *_configCacheMutex = nullptr);
	~Detector();
	Detector(const Detector &) = delete;
	Detector &operator=(const Detector &) = delete;

	// Seconds that stat results and cached configs stay valid, from now on.
	void setThrottleRate(unsigned int seconds);

	// The command declared in the root's Corvanefile.json, else the first
	// language (in the registry's iteration order) with a startup file in
	// the root, else a null result. Throws the errors of
	// parseAppLocalConfigFile(), FileSystemException "Cannot stat '<path>'"
	// and RuntimeException "Not enough buffer space".
	Result checkAppRoot(const StaticString &appRoot);

	// checkAppRoot() of the document root's parent directory, after
	// resolving one level of symbolic link of the document root when asked.
	// The root that was used goes to `*appRoot` when given (which may be the
	// string that holds `documentRoot`).
	Result checkDocumentRoot(const StaticString &documentRoot,
		bool resolveFirstSymlink = false, std::string *appRoot = nullptr);

private:
	typedef StringKeyTable<AppLocalConfig> ConfigTable;
	typedef StringKeyTable<time_t> TimeTable;

	const WrapperRegistry::Registry &registry;
	CachedFileStat *cstat;
	boost::mutex *cstatMutex;
	unsigned int throttleRate;
	bool ownsCstat;
	ConfigTable appLocalConfigCache;
	boost::mutex *configCacheMutex;
	TimeTable appLocalConfigCacheLastCheckedAt;

	bool check(char *buffer, const char *bufferEnd, const StaticString &appRoot,
		const StaticString &name);
	AppLocalConfig getAppLocalConfigFromCache(const StaticString &appRoot);
	Result findStartupFile(const StaticString &appRoot);
};

} // namespace AppTypeDetector

#endif /* _CORVANE_APP_TYPE_DETECTOR_DETECTOR_H_ */
