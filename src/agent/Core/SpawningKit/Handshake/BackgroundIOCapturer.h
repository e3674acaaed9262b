// SpawningKit::BackgroundIOCapturer: reads the merged standard output and
// error of a starting process on a thread of its own, logs it line by line
// as application output, and keeps it for the error page of a failed spawn.
//
// What it keeps is bounded: at most MAX_KEPT_BYTES, the most recent ones;
// once bytes were dropped, getData() begins with one line that counts them
// (a looping application would otherwise fill the core's memory, and every
// byte kept is copied into the spawn error). Every line is logged anyway.
//
// A non-blocking descriptor is waited on (poll) rather than read in a busy
// loop.
//
// Owners hold it through BackgroundIOCapturerPtr and stop it before they
// let it go. getData() and isStopped() may be called from any thread; the
// other operations from the owner's thread.
#ifndef _CORVANE_SPAWNING_KIT_HANDSHAKE_BACKGROUND_IO_CAPTURER_H_
#define _CORVANE_SPAWNING_KIT_HANDSHAKE_BACKGROUND_IO_CAPTURER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <sys/types.h>
#include <boost/cstdint.hpp>
#include <boost/function.hpp>
#include <boost/thread/mutex.hpp>

#include <FileDescriptor.h>
#include <LoggingKit/AppLogFile.h>
#include <StaticString.h>

namespace qel {
	class thread;
}

namespace SpawningKit {

class BackgroundIOCapturer {
public:
	// Bytes of output kept at most (the dropped-bytes line comes on top).
	static constexpr size_t MAX_KEPT_BYTES = 256 * 1024;
	// Size of one read.
	static constexpr size_t READ_SIZE = 8192;

	// Starts nothing. `channelName` must be a static text. `appLogFile`
	// (empty: none) receives the lines only when it belongs to the
	// application's user `appUid`/`appGid` (LoggingKit/AppLogFile.h).
	BackgroundIOCapturer(const FileDescriptor &fd, pid_t pid,
		const std::string &appGroupName, const std::string &appLogFile,
		uid_t appUid = (uid_t) -1, gid_t appGid = (gid_t) -1,
		const StaticString &channelName = "output",
		const std::string &initialData = std::string());
	// Does what stop() does.
	~BackgroundIOCapturer();
	BackgroundIOCapturer(const BackgroundIOCapturer &) = delete;
	BackgroundIOCapturer &operator=(const BackgroundIOCapturer &) = delete;

	// Called once on the reading thread, without the lock held, when the
	// output ends (end of file or a read error), never after stop().
	// REQUIRES: before start().
	void setEndReachedCallback(const boost::function<void ()> &callback);

	// Starts the thread "Background I/O capturer" (64 KiB stack).
	// REQUIRES: not started yet.
	void start();
	// Interrupts the thread (also in a blocked read) and joins it; with
	// interruption disabled for the caller. Nothing when not running.
	void stop();

	// What was kept: the initial data and the output since, bounded as above.
	std::string getData() const;
	// True once the reading loop ended by itself.
	bool isStopped() const;

	// The first line of getData() once `dropped` bytes were dropped.
	static std::string droppedBytesMarker(boost::uint64_t dropped);

private:
	FileDescriptor fd;
	pid_t pid;
	std::string appGroupName;
	LoggingKit::AppLogFilePtr appLogFile;
	StaticString channelName;

	mutable boost::mutex syncher;
	// The most recent output; may grow to twice MAX_KEPT_BYTES before it is
	// trimmed, getData() shows at most the last MAX_KEPT_BYTES.
	std::string data;
	// Bytes dropped from the front, trimmed-but-held ones not counted.
	boost::uint64_t dropped;
	bool stopped;

	std::unique_ptr<qel::thread> thr;
	boost::function<void ()> endReachedCallback;

	void capture();
	void keep(const char *buf, size_t size);
	void logChunk(const char *buf, size_t size);
};

typedef std::shared_ptr<BackgroundIOCapturer> BackgroundIOCapturerPtr;

} // namespace SpawningKit

#endif
