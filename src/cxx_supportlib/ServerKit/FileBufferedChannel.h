// A channel whose producer never waits: every fed buffer is accepted at once
// and queued, in memory while the queue is small and through an unnamed
// temporary buffer file once the bytes held in memory reach the configured
// threshold. A reader hands the queued data on, in feed order, to the
// channel's own `Channel` base (the underlying channel) whenever that is
// idle, so the consumer sees ordinary channel flow control.
//
// The owner sets the underlying channel's `dataCallback` and `hooks` and the
// two flushed callbacks; the underlying `consumedCallback` belongs to this
// class. Used only on the context's loop thread; buffer-file I/O runs on
// libuv's worker threads and completes on the loop thread. Callbacks may
// deinitialise the channel or put it in an error mode: everything that calls
// out checks `generation` and the mode afterwards.
#ifndef _CORVANE_SERVER_KIT_FILE_BUFFERED_CHANNEL_H_
#define _CORVANE_SERVER_KIT_FILE_BUFFERED_CHANNEL_H_

#include <boost/cstdint.hpp>
#include <deque>
#include <memory>
#include <utility>
#include <uv.h>
#include <json/json.h>
#include <MemoryKit/mbuf.h>
#include <ServerKit/Channel.h>
#include <ServerKit/Config.h>

namespace ServerKit {

class FileBufferedChannel: public Channel {
public:
	typedef void (*Callback)(FileBufferedChannel *channel);

	enum Mode {
		IN_MEMORY_MODE,
		IN_FILE_MODE,
		// The error modes: the first error wins and is reported once.
		ERROR,
		ERROR_WAITING  // waiting for the underlying channel to become idle
	};

	enum ReaderState {
		RS_INACTIVE,
		RS_FEEDING,
		RS_FEEDING_EOF,
		RS_WAITING_FOR_CHANNEL_IDLE,
		RS_READING_FROM_FILE,
		RS_TERMINATED
	};

	enum WriterState {
		WS_INACTIVE,
		WS_CREATING_FILE,
		WS_MOVING,
		WS_TERMINATED
	};

	static const unsigned int MAX_BUFFERS = 134217727;         // 2^27 - 1
	// Buffer files are created unnamed (O_TMPFILE) where the file system
	// allows, otherwise under a random name that is unlinked once open.
	// Tests set this to false to take the second road. Set it only while
	// no channel creates a file.
	static bool unnamedBufferFiles;
	static const boost::uint32_t MAX_MEMORY_BUFFERING = 4294967295u;

	struct InFileMode;
	struct FileIOContext;
	struct FileCreationContext;
	struct MoveContext;
	struct ReadContext;

	FileBufferedChannel();
	~FileBufferedChannel();

	// Also points `config` at the context's file-buffered channel settings
	// (once), so committed changes reach existing channels.
	void setContext(Context *context);

	// Queues `buffer` (empty = end of stream); dropped after the end, an
	// error, or once the consumer ended the underlying channel. Buffers
	// without an mbuf block are copied into pool blocks first: queued and
	// spilled bytes must not depend on the caller's memory.
	void feed(const MemoryKit::mbuf &buffer);
	void feedWithoutRefGuard(const MemoryKit::mbuf &buffer);
	// Reports `errcode` once to the consumer, now or as soon as the
	// underlying channel is idle. `file`/`line` name the caller in the trace.
	void feedError(int errcode, const char *file = nullptr, unsigned int line = 0);

	void reinitialize();
	// Back to the state of a new channel; the queue and any buffer file are
	// given up, outstanding file I/O is cancelled.
	void deinitialize();

	bool ended() const;
	bool endAcked() const {
		return Channel::state == EOF_OR_ERROR_ACKNOWLEDGED;
	}

	// Memory bytes only, also in in-file mode.
	bool passedThreshold() const {
		return bytesBuffered >= config->threshold;
	}

	boost::uint32_t getBytesBuffered() const {
		return bytesBuffered;
	}

	boost::uint64_t getBytesBufferedOnDisk() const;
	boost::uint64_t getTotalBytesBuffered() const {
		return bytesBuffered + getBytesBufferedOnDisk();
	}

	Mode getMode() const {
		return (Mode) mode;
	}

	// The error being reported; 0 outside the error modes. (The underlying
	// channel's own code is `Channel::errcode`.)
	int getErrcode() const {
		return errcode;
	}

	Callback getBuffersFlushedCallback() const {
		return buffersFlushedCallback;
	}

	Callback getDataFlushedCallback() const {
		return dataFlushedCallback;
	}

	// Completion of a background close; public for the closing helper.
	static void fdClosedInBackground(uv_fs_t *req);

	const char *getReaderStateString() const;
	const char *getWriterStateString() const;
	Json::Value inspectAsJson() const;

	// Called when the memory queue has become empty.
	Callback buffersFlushedCallback;
	// Called when the reader has handed on everything it can, or has
	// stopped for good.
	Callback dataFlushedCallback;
	// When the buffer file cannot be created or grow for lack of room
	// (ENOSPC, EDQUOT, EFBIG, EIO, or no descriptor left), the data stays in
	// memory instead of failing the channel: the file is given up once the
	// reader has handed everything on. Only for owners whose producer stops
	// at the memory threshold (passedThreshold()) and waits for the
	// buffers-flushed callback; otherwise memory would grow without bound.
	bool keepDataWhenFileCannotGrow;
	// Called once when the channel has failed (a buffer file that cannot be
	// created, written or read, or no memory), whether or not the consumer
	// has been told yet: an owner that holds the channel stopped learns of
	// the failure at once. It may deinitialise the channel.
	Callback failureCallback;

private:
	FileBufferedChannelConfig *config;
	unsigned int mode: 2;
	unsigned int readerState: 3;
	unsigned int nbuffers: 27;
	int errcode;
	boost::uint32_t bytesBuffered;
	MemoryKit::mbuf firstBuffer;
	std::deque<MemoryKit::mbuf> moreBuffers;
	std::shared_ptr<InFileMode> inFileMode;

	// Memory queue
	void feedBlockBuffer(const MemoryKit::mbuf &buffer);
	void feedPlainMemory(const MemoryKit::mbuf &buffer);
	void pushBuffer(const MemoryKit::mbuf &buffer);
	void popBuffer();
	MemoryKit::mbuf &peekBuffer() {
		return firstBuffer;
	}
	const MemoryKit::mbuf &peekLastBuffer() const;
	void clearBuffers(bool callBuffersFlushed);
	void callBuffersFlushedCallback();
	void callDataFlushedCallback();

	// Reader
	void readNext();
	void readNextWithoutRefGuard();
	bool readerMustStop(unsigned int origGeneration) const;
	void feedEofToChannel(unsigned int origGeneration);
	void continueAfterFeedingBuffer();
	void readNextWhenChannelIdle();
	void terminateReaderBecauseOfEOF();
	std::pair<MemoryKit::mbuf, bool> findBufferForReadProcessing();
	static void onChannelConsumed(Channel *channel, unsigned int size);
	void channelHasBecomeIdle();
	void channelEndedWhileWaitingForItToBecomeIdle();
	void cancelReader();

	// Errors
	void setError(int errcode, const char *file, unsigned int line);
	void feedErrorWhenChannelIdleOrEnded();
	void verifyInvariants() const;

	// Buffer file
	void switchToInFileMode();
	void switchToInMemoryMode();
	void createBufferFile();
	static void _bufferFileDoneDelaying(FileCreationContext *fcContext);
	void bufferFileDoneDelaying(FileCreationContext *fcContext);
	static void _bufferFileCreated(uv_fs_t *req);
	void bufferFileCreated(FileCreationContext *fcContext);
	bool retryBufferFileCreation(FileCreationContext *fcContext, int e);
	static void closeBufferFileInBackground(FileCreationContext *fcContext);
	static void unlinkBufferFileInBackground(FileCreationContext *fcContext);
	static void bufferFileUnlinked(uv_fs_t *req);
	void moveNextBufferToFile();
	void submitMove(MoveContext *moveContext, boost::int64_t offset);
	static void _bufferWrittenToFile(uv_fs_t *req);
	void bufferWrittenToFile(MoveContext *moveContext);
	void readNextChunkFromFile();
	static void _nextChunkDoneReading(uv_fs_t *req);
	void nextChunkDoneReading(ReadContext *readContext);
	void cancelWriter();
	bool stopWriterBecauseFileCannotGrow(int e);
};

} // namespace ServerKit

#endif
