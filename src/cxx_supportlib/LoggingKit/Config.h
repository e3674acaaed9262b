// The logging configuration: its schema (the logging keys), the realised form
// that log statements read (ConfigRealization) and the change request of the
// two-phase configuration change. Owned by LoggingKit::Context.
#ifndef _CORVANE_LOGGING_KIT_CONFIG_H_
#define _CORVANE_LOGGING_KIT_CONFIG_H_

#include <string>
#include <vector>
#include <memory>
#include <json/json.h>
#include <ConfigKit/ConfigKit.h>
#include <LoggingKit/Logging.h>

namespace LoggingKit {

// The keys "level", "target", "file_descriptor_log_target",
// "redirect_stderr", "app_output_log_level", "buffer_logs" and
// "disable_log_prefix". A target is null (none), a path string, the object
// {"stderr": true}, {"path": ...}, or {"path": ..., "fd": n} for a descriptor
// that is already open.
class Schema: public ConfigKit::Schema {
public:
	Schema();
};

// {"stderr": true}
Json::Value createStderrTarget();
// A copy of the target without its "fd" member, for inspect output.
Json::Value filterTargetFd(const Json::Value &value);
void validateLogLevel(const std::string &key, const ConfigKit::Store &store,
	std::vector<ConfigKit::Error> &errors);
void validateTarget(const std::string &key, const ConfigKit::Store &store,
	std::vector<ConfigKit::Error> &errors);
// Level names for digits; absolute paths for targets.
Json::Value normalizeConfig(const Json::Value &effectiveValues);


// The realised logging settings. Built (with its target files opened) by a
// prepare, published and finalized at commit, read without a lock by every
// log statement, and destroyed by the context's collector long after it was
// replaced. Never changed once published.
struct ConfigRealization {
	Level level;
	Level appOutputLogLevel;
	TargetType targetType;
	TargetType fileDescriptorLogTargetType;
	int targetFd;
	bool saveLog;
	int fileDescriptorLogTargetFd;
	FdClosePolicy targetFdClosePolicy;
	FdClosePolicy fileDescriptorLogTargetFdClosePolicy;
	bool finalized;
	bool disableLogPrefix;

	// Descriptors given by number ("fd"), which the realisation does not
	// write to (it writes to its own duplicates). Owned once committed,
	// until a later commit hands them on to a realisation that uses the
	// same numbers; -1 when none.
	int givenTargetFd;
	int givenFileDescriptorLogTargetFd;

	// Throws FileSystemException "Cannot open <path> for writing" when a
	// target file cannot be opened; nothing stays open then.
	explicit ConfigRealization(const ConfigKit::Store &store);
	~ConfigRealization();

	// Run at commit while `oldRealization` (may be null) is still the
	// published one: redirects stderr when configured and queues the old
	// realisation for destruction.
	void apply(const ConfigKit::Store &store, ConfigRealization *oldRealization);
	void finalize();

private:
	ConfigRealization(const ConfigRealization &) = delete;
	ConfigRealization &operator=(const ConfigRealization &) = delete;

	void takeOverGivenFds(ConfigRealization *oldRealization);
};

struct ConfigChangeRequest {
	std::unique_ptr<ConfigKit::Store> config;
	std::unique_ptr<ConfigRealization> configRlz;
};

} // namespace LoggingKit

#endif /* _CORVANE_LOGGING_KIT_CONFIG_H_ */
