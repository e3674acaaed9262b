// Settings of a server kit context: the schema of its keys, their realised
// form and a prepared change between its two phases.
//
// A `Config` is owned by its `Context` and read on the context's loop thread;
// file-buffered channels keep a pointer to its `fileBufferedChannelConfig`,
// so a committed change swaps the contents in place instead of replacing the
// object.
#ifndef _CORVANE_SERVER_KIT_CONFIG_H_
#define _CORVANE_SERVER_KIT_CONFIG_H_

#include <boost/cstdint.hpp>
#include <memory>
#include <string>
#include <json/json.h>
#include <ConfigKit/ConfigKit.h>

namespace ServerKit {

// The keys of the schema below: the context's own names (embedding agents
// translate theirs).
extern const char FBC_BUFFER_DIR_KEY[];
extern const char FBC_THRESHOLD_KEY[];
extern const char FBC_DELAY_IN_FILE_MODE_SWITCHING_KEY[];
extern const char FBC_MAX_DISK_CHUNK_READ_SIZE_KEY[];
extern const char FBC_AUTO_TRUNCATE_FILE_KEY[];
extern const char FBC_AUTO_START_MOVER_KEY[];
extern const char MBUF_BLOCK_CHUNK_SIZE_KEY[];
extern const char SECURE_MODE_PASSWORD_KEY[];

class Schema: public ConfigKit::Schema {
public:
	Schema();

	// Stores the buffer directory as an absolute path, relative to the
	// current directory.
	static Json::Value normalize(const Json::Value &effectiveValues);
};

struct FileBufferedChannelConfig {
	std::string bufferDir;
	boost::uint32_t threshold;
	boost::uint32_t delayInFileModeSwitching;  // milliseconds
	boost::uint32_t maxDiskChunkReadSize;      // 0 = one mbuf block
	bool autoTruncateFile;
	bool autoStartMover;

	explicit FileBufferedChannelConfig(const ConfigKit::Store &store);
	void swap(FileBufferedChannelConfig &other);
};

struct Config {
	std::string secureModePassword;
	FileBufferedChannelConfig fileBufferedChannelConfig;

	explicit Config(const ConfigKit::Store &store);
	void swap(Config &other);
};

// A change prepared by `Context::prepareConfigChange`, waiting for its commit.
// After a commit it holds the old store and config, freed with it.
struct ConfigChangeRequest {
	std::unique_ptr<ConfigKit::Store> newStore;   // also set when the update had errors
	std::unique_ptr<Config> newConfig;            // only set when it had none
};

} // namespace ServerKit

#endif
