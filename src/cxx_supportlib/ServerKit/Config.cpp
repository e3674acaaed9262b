/*
 * Declares the settings a context accepts and turns a checked store into plain typed fields. The
 * schema constructor registers each key with its type and default, then a normalizer that rewrites
 * the buffer directory. The config constructors copy values out of the store once, so a later
 * change to the store reaches these fields only when a newly built config is swapped in.
 */
#include <ServerKit/Config.h>
#include <FileTools/PathManip.h>
#include <Utils.h>

namespace ServerKit {

const char FBC_BUFFER_DIR_KEY[] = "file_buffered_channel_buffer_dir";
const char FBC_THRESHOLD_KEY[] = "file_buffered_channel_threshold";
const char FBC_DELAY_IN_FILE_MODE_SWITCHING_KEY[] = "file_buffered_channel_delay_in_file_mode_switching";
const char FBC_MAX_DISK_CHUNK_READ_SIZE_KEY[] = "file_buffered_channel_max_disk_chunk_read_size";
const char FBC_AUTO_TRUNCATE_FILE_KEY[] = "file_buffered_channel_auto_truncate_file";
const char FBC_AUTO_START_MOVER_KEY[] = "file_buffered_channel_auto_start_mover";
const char MBUF_BLOCK_CHUNK_SIZE_KEY[] = "mbuf_block_chunk_size";
const char SECURE_MODE_PASSWORD_KEY[] = "secure_mode_password";

static Json::Value
getDefaultBufferDir(const ConfigKit::Store &store) {
	(void) store;
	return getSystemTempDir();
}

Schema::Schema() {
	using namespace ConfigKit;

	// The default comes from a function because the system's temporary directory is known only at
	// run time.
	addWithDynamicDefault(FBC_BUFFER_DIR_KEY, STRING_TYPE, CACHED_DEFAULT_FLAG,
		getDefaultBufferDir);
	add(FBC_THRESHOLD_KEY, UNSIGNED_INTEGER_TYPE, OPTIONAL, 1024 * 128);
	add(FBC_DELAY_IN_FILE_MODE_SWITCHING_KEY, UNSIGNED_INTEGER_TYPE, OPTIONAL, 0);
	add(FBC_MAX_DISK_CHUNK_READ_SIZE_KEY, UNSIGNED_INTEGER_TYPE, OPTIONAL, 0);
	add(FBC_AUTO_TRUNCATE_FILE_KEY, BOOLEAN_TYPE, OPTIONAL, true);
	add(FBC_AUTO_START_MOVER_KEY, BOOLEAN_TYPE, OPTIONAL, true);
	// Read-only because Context::initialize() copies it into the mbuf pool once; a later change
	// would not reach the pool.
	add(MBUF_BLOCK_CHUNK_SIZE_KEY, UNSIGNED_INTEGER_TYPE, READ_ONLY_FLAG, 4096);
	add(SECURE_MODE_PASSWORD_KEY, STRING_TYPE, SECRET_FLAG);

	addNormalizer(normalize);
	finalize();
}

Json::Value
Schema::normalize(const Json::Value &effectiveValues) {
	Json::Value updates(Json::objectValue);
	// Only the rewritten key is returned. In the working directory /srv/app, "buffers" becomes
	// "/srv/app/buffers".
	updates[FBC_BUFFER_DIR_KEY] = absolutizePath(
		effectiveValues[FBC_BUFFER_DIR_KEY].asString());
	return updates;
}

FileBufferedChannelConfig::FileBufferedChannelConfig(const ConfigKit::Store &store)
	: bufferDir(store[FBC_BUFFER_DIR_KEY].asString()),
	  threshold(store[FBC_THRESHOLD_KEY].asUInt()),
	  delayInFileModeSwitching(store[FBC_DELAY_IN_FILE_MODE_SWITCHING_KEY].asUInt()),
	  maxDiskChunkReadSize(store[FBC_MAX_DISK_CHUNK_READ_SIZE_KEY].asUInt()),
	  autoTruncateFile(store[FBC_AUTO_TRUNCATE_FILE_KEY].asBool()),
	  autoStartMover(store[FBC_AUTO_START_MOVER_KEY].asBool())
	{ }

// Must cover every field: one left out would keep its old value after a commit, while the store
// already reports the new one.
void
FileBufferedChannelConfig::swap(FileBufferedChannelConfig &other) {
	bufferDir.swap(other.bufferDir);
	std::swap(threshold, other.threshold);
	std::swap(delayInFileModeSwitching, other.delayInFileModeSwitching);
	std::swap(maxDiskChunkReadSize, other.maxDiskChunkReadSize);
	std::swap(autoTruncateFile, other.autoTruncateFile);
	std::swap(autoStartMover, other.autoStartMover);
}

Config::Config(const ConfigKit::Store &store)
	: secureModePassword(store[SECURE_MODE_PASSWORD_KEY].asString()),
	  fileBufferedChannelConfig(store)
	{ }

void
Config::swap(Config &other) {
	secureModePassword.swap(other.secureModePassword);
	fileBufferedChannelConfig.swap(other.fileBufferedChannelConfig);
}

} // namespace ServerKit
