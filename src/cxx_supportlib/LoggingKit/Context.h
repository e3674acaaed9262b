// The process-wide logging context, reached through LoggingKit::context.
//
// It holds the logging configuration (a ConfigKit::Store over
// LoggingKit::Schema) and publishes its realised form, which the lock-free
// log statements read. A change is prepared beside the active settings (files
// are opened then) and committed by swapping in the new realisation under
// `syncher`. Replaced realisations may still be in use by statements on other
// threads, so a collector thread destroys them only after a grace period (300
// seconds by default). The context also owns the per-application-group store
// of application output (LoggingKit/AppOutput.h), under the same mutex.
//
// Lock order: `syncher` before `gcSyncher`; the collector never takes
// `syncher`. Log statements take neither.
#ifndef _CORVANE_LOGGING_KIT_CONTEXT_H_
#define _CORVANE_LOGGING_KIT_CONTEXT_H_

#include <atomic>
#include <deque>
#include <string>
#include <utility>
#include <vector>
#include <boost/circular_buffer.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <json/json.h>
#include <ConfigKit/ConfigKit.h>
#include <DataStructures/HashedStaticString.h>
#include <DataStructures/StringKeyTable.h>
#include <LoggingKit/Logging.h>
#include <LoggingKit/Config.h>

namespace qel {
	class thread;
}

namespace LoggingKit {

class Context {
public:
	typedef LoggingKit::ConfigChangeRequest ConfigChangeRequest;

	// One buffered line of application output.
	struct TimestampedLog {
		// Wall-clock microseconds of saving.
		unsigned long long timestamp;
		// The process id, in decimal.
		std::string sourceId;
		// Without prefix and newline.
		std::string lineText;
	};

	static const unsigned int APP_GROUP_LOG_CAPACITY = 1000;
	static const unsigned int WATCH_FILE_LOG_CAPACITY = 200;

	struct AppGroupLog {
		// Oldest first; capacity APP_GROUP_LOG_CAPACITY once in the store
		// (empty table cells allocate nothing).
		boost::circular_buffer<TimestampedLog> pidLog;
		// Watched file path to its last WATCH_FILE_LOG_CAPACITY lines.
		StringKeyTable< boost::circular_buffer<std::string> > watchFileLog;

		AppGroupLog()
			: pidLog(0),
			  watchFileLog(0, 0)
			{ }
	};

	static const unsigned long long DEFAULT_GC_GRACE_USEC = 300000000ull;

private:
	Schema schema;
	mutable boost::mutex syncher;
	ConfigKit::Store config;
	std::atomic<ConfigRealization *> configRlz;
	StringKeyTable<AppGroupLog> logStore;

	mutable boost::mutex gcSyncher;
	boost::condition_variable gcCond;
	boost::scoped_ptr<qel::thread> gcThread;
	std::deque< std::pair<ConfigRealization *, unsigned long long> > oldConfigs;
	bool gcShuttingDown;
	const unsigned long long gcGraceUsec;

	Context(const Context &) = delete;
	Context &operator=(const Context &) = delete;

	void gcThreadMain();
	AppGroupLog &findOrCreateAppGroupLog(const HashedStaticString &appGroupName);

public:
	// `initialConfig` is in the embedding schema's key names, which
	// `translator` renames to the logging keys. Throws ArgumentException
	// "Invalid initial configuration: ..." or, when a target file cannot be
	// opened, FileSystemException. `gcGraceUsec` is how long replaced
	// realisations live on.
	Context(const Json::Value &initialConfig, const ConfigKit::Translator &translator,
		unsigned long long gcGraceUsec = DEFAULT_GC_GRACE_USEC);
	// Only when no other thread can log any more. Closes everything at once.
	~Context();

	// The active realisation; lock-free.
	ConfigRealization *getConfigRealization() const {
		return configRlz.load(std::memory_order_acquire);
	}

	// Changes nothing in use. Returns false with `errors` for invalid
	// updates; throws FileSystemException when a target cannot be opened.
	bool prepareConfigChange(const Json::Value &updates,
		std::vector<ConfigKit::Error> &errors, ConfigChangeRequest &request);
	// Must follow a successful prepare with the same request. The request
	// keeps the previous store. When this is the installed context, its new
	// level is published for the statements' inline test.
	void commitConfigChange(ConfigChangeRequest &request) noexcept;

	ConfigKit::Store getConfig() const;
	Json::Value inspectConfig() const;

	// Queues a replaced realisation for destruction gcGraceUsec after
	// `monotonicNow` (SystemTime, GRAN_1SEC).
	void freeOldConfigRlzLater(ConfigRealization *realization,
		unsigned long long monotonicNow);
	// The number of replaced realisations not yet destroyed.
	unsigned int getOldConfigRlzCount() const;

	// The application output store; see LoggingKit/AppOutput.h. Group
	// names and paths that are empty or longer than 255 bytes are skipped.
	void saveNewLog(const HashedStaticString &appGroupName, const char *sourceId,
		unsigned int sourceLen, const char *line, unsigned int lineLen);
	void saveMonitoredFileLog(const HashedStaticString &appGroupName, const char *path,
		unsigned int pathLen, const char *content, unsigned int contentLen);
	Json::Value convertLog() const;
};

// Creates the context and stores it in LoggingKit::context; on failure the
// exception propagates and no context is stored. Once per process.
void initialize(const Json::Value &initialConfig,
	const ConfigKit::Translator &translator = ConfigKit::DummyTranslator());
// Destroys the context, if any. Only when no other thread can log any more.
void shutdown();

} // namespace LoggingKit

#endif /* _CORVANE_LOGGING_KIT_CONTEXT_H_ */
