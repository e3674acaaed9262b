#include <ServerKit/FileBufferedChannel.h>
#include <ServerKit/Context.h>
#include <ServerKit/Errors.h>
#include <boost/bind/bind.hpp>
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/random.h>
#include <string>
#include <FileDescriptor.h>
#include <ServerKit/Invariants.h>
#include <ServerKit/ByteSizeJson.h>

// Traces of one channel, prefixed with its address.
#define FBC_TRACE(expr) \
	P_DEBUG3("[FBC " << (void *) this << "] " << expr)
#define FBC_TRACE_OF(channel, expr) \
	P_DEBUG3("[FBC " << (void *) (channel) << "] " << expr)

namespace ServerKit {

using MemoryKit::mbuf;

bool FileBufferedChannel::unnamedBufferFiles = true;

// A named buffer file whose random name exists already is retried under
// another name this many times before the channel gives up.
static const unsigned int MAX_BUFFER_FILE_CREATION_ATTEMPTS = 10;


/****** Buffer file state and I/O request records ******/

struct FileBufferedChannel::InFileMode {
	uv_loop_t *libuv;
	int fd;
	ReadContext *readRequest;
	int writerState;
	FileIOContext *writerRequest;
	boost::int64_t readOffset;
	// Bytes moved into the file and not yet handed on; negative while the
	// reader has handed on, from memory, bytes that are still being moved.
	boost::int64_t written;
	// File creation: first an unnamed file, then random names.
	bool tryUnnamedFile;
	unsigned int namedFileAttempts;
	// The file could not be created or grow: the writer has stopped, and
	// the rest stays in memory until the reader has handed it on.
	bool cannotGrow;

	explicit InFileMode(uv_loop_t *_libuv)
		: libuv(_libuv),
		  fd(-1),
		  readRequest(nullptr),
		  writerState(WS_INACTIVE),
		  writerRequest(nullptr),
		  readOffset(0),
		  written(0),
		  tryUnnamedFile(FileBufferedChannel::unnamedBufferFiles),
		  namedFileAttempts(0),
		  cannotGrow(false)
		{ }

	~InFileMode() {
		SKIT_ASSERT_EQ(readRequest, 0);
		SKIT_ASSERT_EQ(writerRequest, 0);
		if (fd != -1) {
			closeFdInBackground();
		}
	}

	void closeFdInBackground();
};

struct FileBufferedChannel::FileIOContext {
	// The channel waiting for the completion; NULL once cancelled or handed
	// over to background clean-up.
	FileBufferedChannel *self;
	boost::shared_ptr<SafeLibev> libev;
	uv_loop_t *libuv;
	uv_fs_t req;
	// Only for naming the channel in log lines after `self` was cleared.
	FileBufferedChannel *channel;
	// Whether libuv holds the request now; only such a request can be
	// passed to uv_cancel.
	bool submitted;

	explicit FileIOContext(FileBufferedChannel *_channel)
		: self(_channel),
		  libev(_channel->context->libev),
		  libuv(_channel->context->libuv),
		  channel(_channel),
		  submitted(false)
	{
		memset(&req, 0, sizeof(req));
		req.data = this;
		req.result = -1;
	}

	virtual ~FileIOContext() { }

	bool isCanceled() const {
		return self == nullptr || req.result == UV_ECANCELED;
	}

	void cancel() {
		if (!isCanceled()) {
			if (submitted) {
				// A request that is already running completes normally
				// and is then recognised as cancelled.
				uv_cancel((uv_req_t *) &req);
			}
			self = nullptr;
		}
	}

	// Takes over a libuv call's result: on a failed submission, the
	// completion runs on the next loop iteration with that result, so the
	// failure takes the same road as a failed operation.
	void checkSubmission(int ret, void (*completion)(uv_fs_t *)) {
		if (ret == 0) {
			submitted = true;
		} else {
			req.result = ret;
			libev->runLater(boost::bind(completion, &req));
		}
	}

	// Called first by every completion.
	void completed() {
		uv_fs_req_cleanup(&req);
		submitted = false;
	}
};

struct FileBufferedChannel::FileCreationContext: public FileIOContext {
	std::string path;
	bool unnamed;  // `path` is the directory of an O_TMPFILE file

	FileCreationContext(FileBufferedChannel *_channel, bool _unnamed)
		: FileIOContext(_channel),
		  unnamed(_unnamed)
		{ }
};

struct FileBufferedChannel::MoveContext: public FileIOContext {
	std::shared_ptr<InFileMode> inFileMode;
	mbuf buffer;
	uv_buf_t uvBuffer;
	size_t written;

	MoveContext(FileBufferedChannel *_channel, const mbuf &_buffer)
		: FileIOContext(_channel),
		  inFileMode(_channel->inFileMode),
		  buffer(_buffer),
		  written(0)
		{ }
};

struct FileBufferedChannel::ReadContext: public FileIOContext {
	mbuf buffer;
	uv_buf_t uvBuffer;
	std::shared_ptr<InFileMode> inFileMode;

	explicit ReadContext(FileBufferedChannel *_channel)
		: FileIOContext(_channel),
		  inFileMode(_channel->inFileMode)
		{ }
};

static std::string
channelLogPrefix(const void *channel) {
	char buf[64];
	snprintf(buf, sizeof(buf), "[FBC %p] ", channel);
	return buf;
}

// Closes `fd` on a libuv worker. Should that be impossible, closing it here
// is better than leaking it or aborting the process.
static void
closeFdInBackground(uv_loop_t *libuv, int fd, const std::string &logPrefix,
	const std::string &what, bool logClosed)
{
	const char *reason;
	std::string reasonText;
	uv_fs_t *req = new (std::nothrow) uv_fs_t;
	if (req == nullptr) {
		reason = "cannot allocate memory for necessary temporary data structure";
	} else {
		req->data = (void *) (uintptr_t) logClosed;
		int ret = uv_fs_close(libuv, req, fd, FileBufferedChannel::fdClosedInBackground);
		if (ret == 0) {
			return;
		}
		uv_fs_req_cleanup(req);
		delete req;
		reasonText = std::string("cannot initiate I/O operation: ") + uv_strerror(ret)
			+ " (errno=" + std::to_string(-ret) + ")";
		reason = reasonText.c_str();
	}
	P_CRIT(logPrefix << "Cannot close file descriptor for " << what << ": "
		<< reason << "; closing it synchronously");
	safelyClose(fd, true);
	if (logClosed) {
		P_LOG_FILE_DESCRIPTOR_CLOSE(fd);
	}
}

void
FileBufferedChannel::fdClosedInBackground(uv_fs_t *req) {
	if (req->data != nullptr) {
		P_LOG_FILE_DESCRIPTOR_CLOSE(req->file);
	}
	uv_fs_req_cleanup(req);
	delete req;
}

void
FileBufferedChannel::InFileMode::closeFdInBackground() {
	ServerKit::closeFdInBackground(libuv, fd, std::string(),
		"FileBufferedChannel temp file", true);
}


/****** Construction and lifecycle ******/

FileBufferedChannel::FileBufferedChannel()
	: buffersFlushedCallback(nullptr),
	  dataFlushedCallback(nullptr),
	  keepDataWhenFileCannotGrow(false),
	  failureCallback(nullptr),
	  config(nullptr),
	  mode(IN_MEMORY_MODE),
	  readerState(RS_INACTIVE),
	  nbuffers(0),
	  errcode(0),
	  bytesBuffered(0)
{
	Channel::consumedCallback = onChannelConsumed;
}

FileBufferedChannel::~FileBufferedChannel() {
	cancelReader();
	if (mode == IN_FILE_MODE) {
		cancelWriter();
	}
}

void
FileBufferedChannel::setContext(Context *_context) {
	Channel::setContext(_context);
	if (config == nullptr) {
		config = &_context->config.fileBufferedChannelConfig;
	}
}

void
FileBufferedChannel::reinitialize() {
	Channel::reinitialize();
	verifyInvariants();
}

void
FileBufferedChannel::deinitialize() {
	FBC_TRACE("Deinitialize");
	cancelReader();
	if (mode == IN_FILE_MODE) {
		cancelWriter();
	}
	clearBuffers(false);
	mode = IN_MEMORY_MODE;
	readerState = RS_INACTIVE;
	errcode = 0;
	inFileMode.reset();
	Channel::deinitialize();
}

bool
FileBufferedChannel::ended() const {
	return (nbuffers > 0 && peekLastBuffer().empty())
		|| mode >= ERROR
		|| Channel::ended();
}

boost::uint64_t
FileBufferedChannel::getBytesBufferedOnDisk() const {
	if (mode == IN_FILE_MODE && inFileMode->written >= 0) {
		return inFileMode->written;
	}
	return 0;
}


/****** Feeding and the memory queue ******/

void
FileBufferedChannel::feed(const mbuf &buffer) {
	RefGuard guard(hooks, this, __FILE__, __LINE__);
	feedWithoutRefGuard(buffer);
}

void
FileBufferedChannel::feedWithoutRefGuard(const mbuf &buffer) {
	FBC_TRACE("Feeding " << buffer.size() << " bytes");
	verifyInvariants();
	if (ended()) {
		FBC_TRACE("Feeding aborted: EOF or error detected");
		return;
	}
	if (buffer.mbuf_block == nullptr && !buffer.empty()) {
		feedPlainMemory(buffer);
	} else {
		feedBlockBuffer(buffer);
	}
}

void
FileBufferedChannel::feedPlainMemory(const mbuf &buffer) {
	unsigned int origGeneration = Channel::generation;
	const char *pos = buffer.start;

	while (pos < buffer.end) {
		mbuf block = MemoryKit::mbuf_get(&context->mbuf_pool);
		if (block.empty()) {
			setError(ENOMEM, __FILE__, __LINE__);
			return;
		}
		size_t size = std::min<size_t>(block.size(), buffer.end - pos);
		memcpy(block.start, pos, size);
		pos += size;
		feedBlockBuffer(mbuf(block, 0, (unsigned int) size));
		if (Channel::generation != origGeneration || ended()) {
			return;
		}
	}
}

void
FileBufferedChannel::feedBlockBuffer(const mbuf &buffer) {
	pushBuffer(buffer);
	if (mode == IN_MEMORY_MODE && passedThreshold()) {
		switchToInFileMode();
	} else if (mode == IN_FILE_MODE
		&& inFileMode->writerState == WS_INACTIVE
		&& config->autoStartMover)
	{
		moveNextBufferToFile();
	}
	if (readerState == RS_INACTIVE) {
		if (Channel::acceptingInput()) {
			readNextWithoutRefGuard();
		} else {
			readNextWhenChannelIdle();
		}
	}
}

void
FileBufferedChannel::pushBuffer(const mbuf &buffer) {
	assert((boost::uint64_t) bytesBuffered + buffer.size() <= MAX_MEMORY_BUFFERING);
	assert(nbuffers < MAX_BUFFERS);
	if (nbuffers == 0) {
		firstBuffer = buffer;
	} else {
		moreBuffers.push_back(buffer);
	}
	nbuffers++;
	bytesBuffered += buffer.size();
	FBC_TRACE("pushBuffer() completed: nbuffers = " << nbuffers
		<< ", bytesBuffered = " << bytesBuffered);
}

void
FileBufferedChannel::popBuffer() {
	assert(bytesBuffered >= firstBuffer.size());
	bytesBuffered -= firstBuffer.size();
	nbuffers--;
	FBC_TRACE("popBuffer() completed: nbuffers = " << nbuffers
		<< ", bytesBuffered = " << bytesBuffered);
	if (moreBuffers.empty()) {
		firstBuffer = mbuf();
		SKIT_ASSERT_EQ(nbuffers, 0);
		callBuffersFlushedCallback();
	} else {
		firstBuffer = std::move(moreBuffers.front());
		moreBuffers.pop_front();
	}
}

const mbuf &
FileBufferedChannel::peekLastBuffer() const {
	if (nbuffers >= 2) {
		return moreBuffers.back();
	}
	return firstBuffer;
}

void
FileBufferedChannel::clearBuffers(bool callBuffersFlushed) {
	unsigned int oldNbuffers = nbuffers;
	nbuffers = 0;
	bytesBuffered = 0;
	firstBuffer = mbuf();
	moreBuffers.clear();
	if (callBuffersFlushed && oldNbuffers != 0) {
		callBuffersFlushedCallback();
	}
}

void
FileBufferedChannel::callBuffersFlushedCallback() {
	if (buffersFlushedCallback != nullptr) {
		FBC_TRACE("Calling buffersFlushedCallback");
		buffersFlushedCallback(this);
	}
}

void
FileBufferedChannel::callDataFlushedCallback() {
	if (dataFlushedCallback != nullptr) {
		FBC_TRACE("Calling dataFlushedCallback");
		dataFlushedCallback(this);
	}
}


/****** Reader ******/

void
FileBufferedChannel::readNext() {
	RefGuard guard(hooks, this, __FILE__, __LINE__);
	readNextWithoutRefGuard();
}

// A callback deinitialised the channel or put it in an error mode.
bool
FileBufferedChannel::readerMustStop(unsigned int origGeneration) const {
	return Channel::generation != origGeneration || mode >= ERROR;
}

void
FileBufferedChannel::readNextWithoutRefGuard() {
	unsigned int origGeneration = Channel::generation;

	while (true) {
		FBC_TRACE("Reader: reading next");
		SKIT_ASSERT_EQ(Channel::state, 0);

		if (mode == IN_MEMORY_MODE) {
			if (nbuffers == 0) {
				FBC_TRACE("Reader: no more buffers. Transitioning to RS_INACTIVE");
				readerState = RS_INACTIVE;
				callDataFlushedCallback();
				return;
			} else if (firstBuffer.empty()) {
				feedEofToChannel(origGeneration);
				return;
			}

			mbuf buffer(firstBuffer);
			FBC_TRACE("Reader: found buffer, " << buffer.size() << " bytes");
			// Feeding already: the buffers-flushed callback that the pop
			// may run can feed again, and that feed must queue behind this
			// buffer instead of starting a second reader that overtakes it.
			readerState = RS_FEEDING;
			popBuffer();
			if (readerMustStop(origGeneration)) {
				return;
			}
			FBC_TRACE("Reader: feeding buffer, " << buffer.size() << " bytes");
			Channel::feedWithoutRefGuard(std::move(buffer));
		} else if (mode == IN_FILE_MODE) {
			if (inFileMode->written > 0) {
				// File data is older than everything still queued.
				readNextChunkFromFile();
				return;
			}

			std::pair<mbuf, bool> result = findBufferForReadProcessing();
			if (!result.second) {
				// A file that cannot grow is given up in any case: its
				// queued buffers are only released with it.
				if (config->autoTruncateFile || inFileMode->cannotGrow) {
					FBC_TRACE("Reader: no more buffers. Transitioning to RS_INACTIVE, truncating file");
					// Still running while the switch calls out: a feed from
					// the buffers-flushed callback only queues, and is
					// handed on below instead of by a second reader.
					readerState = RS_FEEDING;
					switchToInMemoryMode();
					if (readerMustStop(origGeneration)) {
						return;
					}
					if (nbuffers > 0) {
						continue;
					}
					readerState = RS_INACTIVE;
				} else {
					readerState = RS_INACTIVE;
					FBC_TRACE("Reader: no more buffers. Transitioning to RS_INACTIVE, "
						"not truncating file because config->autoTruncateFile is turned off");
				}
				callDataFlushedCallback();
				return;
			} else if (result.first.empty()) {
				feedEofToChannel(origGeneration);
				return;
			}

			// The buffer stays queued: the mover still has to write it.
			unsigned int size = result.first.size();
			FBC_TRACE("Reader: found buffer, " << size << " bytes");
			inFileMode->readOffset += size;
			inFileMode->written -= size;
			readerState = RS_FEEDING;
			FBC_TRACE("Reader: feeding buffer, " << size << " bytes");
			Channel::feedWithoutRefGuard(std::move(result.first));
		} else {
			P_BUG("Should never be reached");
		}

		if (readerMustStop(origGeneration)) {
			return;
		}
		SKIT_ASSERT_EQ(readerState, 1);
		if (!Channel::acceptingInput()) {
			continueAfterFeedingBuffer();
			return;
		}
	}
}

// The end mark stays queued, so that `ended()` stays true.
void
FileBufferedChannel::feedEofToChannel(unsigned int origGeneration) {
	FBC_TRACE("Reader: EOF encountered. Feeding EOF");
	readerState = RS_FEEDING_EOF;
	Channel::feedWithoutRefGuard(mbuf());
	if (readerMustStop(origGeneration)) {
		return;
	}
	SKIT_ASSERT_EQ(readerState, 2);
	FBC_TRACE("Reader: EOF fed. Transitioning to RS_TERMINATED");
	terminateReaderBecauseOfEOF();
}

// After a fed data buffer that the consumer did not take at once.
void
FileBufferedChannel::continueAfterFeedingBuffer() {
	if (Channel::acceptingInput()) {
		readNext();
	} else if (Channel::mayAcceptInputLater()) {
		readNextWhenChannelIdle();
	} else {
		FBC_TRACE("Reader: data callback no longer accepts further data");
		terminateReaderBecauseOfEOF();
	}
}

void
FileBufferedChannel::readNextWhenChannelIdle() {
	FBC_TRACE("Reader: waiting for underlying channel to become idle");
	readerState = RS_WAITING_FOR_CHANNEL_IDLE;
}

void
FileBufferedChannel::terminateReaderBecauseOfEOF() {
	readerState = RS_TERMINATED;
	callDataFlushedCallback();
}

// In in-file mode: the queued buffer that starts right after the bytes of the
// queue that the reader already handed on (-written of them).
std::pair<mbuf, bool>
FileBufferedChannel::findBufferForReadProcessing() {
	SKIT_ASSERT_EQ(mode, 1);
	if (nbuffers == 0) {
		return std::make_pair(mbuf(), false);
	}
	if (inFileMode->written == 0) {
		return std::make_pair(firstBuffer, true);
	}

	boost::uint32_t target = (boost::uint32_t) -inFileMode->written;
	boost::uint32_t sum = firstBuffer.size();
	for (const mbuf &buffer: moreBuffers) {
		if (sum == target || buffer.empty()) {
			return std::make_pair(buffer, true);
		}
		sum += buffer.size();
	}
	return std::make_pair(mbuf(), false);
}

void
FileBufferedChannel::onChannelConsumed(Channel *channel, unsigned int size) {
	(void) size;
	FileBufferedChannel *self = static_cast<FileBufferedChannel *>(channel);
	if (self->readerState == RS_WAITING_FOR_CHANNEL_IDLE) {
		if (self->Channel::acceptingInput()) {
			self->channelHasBecomeIdle();
		} else if (self->Channel::ended()) {
			self->channelEndedWhileWaitingForItToBecomeIdle();
		}
		// Otherwise the owner is no longer connected and the channel will
		// be deinitialised: keep waiting.
	} else if (self->mode == ERROR_WAITING) {
		self->feedErrorWhenChannelIdleOrEnded();
	}
}

void
FileBufferedChannel::channelHasBecomeIdle() {
	FBC_TRACE("Reader: underlying channel has become idle");
	readNext();
}

void
FileBufferedChannel::channelEndedWhileWaitingForItToBecomeIdle() {
	if (Channel::errcode != 0) {
		FBC_TRACE("Reader: error encountered while waiting for underlying channel to become idle");
	} else {
		FBC_TRACE("Reader: underlying channel ended while waiting for it to become idle");
	}
	terminateReaderBecauseOfEOF();
}

void
FileBufferedChannel::cancelReader() {
	if (readerState == RS_READING_FROM_FILE) {
		inFileMode->readRequest->cancel();
		inFileMode->readRequest = nullptr;
	}
}


/****** Errors ******/

void
FileBufferedChannel::feedError(int _errcode, const char *file, unsigned int line) {
	if (file == nullptr) {
		file = __FILE__;
		line = __LINE__;
	}
	setError(_errcode, file, line);
}

void
FileBufferedChannel::setError(int _errcode, const char *file, unsigned int line) {
	if (mode >= ERROR) {
		return;
	}

	P_LOG_AT(::LoggingKit::DEBUG3, file, line, "[FBC " << (void *) this << "] Setting error: errno="
		<< _errcode << " (" << getErrorDesc(_errcode) << ")");
	cancelReader();
	if (mode == IN_FILE_MODE) {
		cancelWriter();
	}
	readerState = RS_TERMINATED;
	errcode = _errcode;
	inFileMode.reset();
	unsigned int origGeneration = Channel::generation;
	if (Channel::acceptingInput()) {
		FBC_TRACE("Feeding error");
		mode = ERROR;
		Channel::feedError(_errcode);
	} else {
		FBC_TRACE("Waiting until underlying channel becomes idle for error feeding");
		mode = ERROR_WAITING;
	}
	if (failureCallback != nullptr && Channel::generation == origGeneration) {
		RefGuard guard(hooks, this, __FILE__, __LINE__);
		FBC_TRACE("Calling failureCallback");
		failureCallback(this);
	}
}

void
FileBufferedChannel::feedErrorWhenChannelIdleOrEnded() {
	assert(errcode != 0);
	if (Channel::acceptingInput()) {
		FBC_TRACE("Channel has become idle. Feeding error");
		Channel::feedError(errcode);
	} else {
		FBC_TRACE("Channel ended while trying to feed an error");
	}
}

void
FileBufferedChannel::verifyInvariants() const {
	if (mode >= ERROR) {
		SKIT_ASSERT_EQ(readerState, 5);
		SKIT_ASSERT_EQ(inFileMode, 0);
	}
	if (readerState == RS_WAITING_FOR_CHANNEL_IDLE) {
		assert(mode < ERROR);
	}
	if (readerState == RS_READING_FROM_FILE) {
		SKIT_ASSERT_EQ(mode, 1);
		assert(inFileMode->readRequest != NULL);
		assert(inFileMode->written > 0);
	}
	assert((errcode == 0) == (mode < ERROR));
	assert((inFileMode != NULL) == (mode == IN_FILE_MODE));
}


/****** State report ******/

const char *
FileBufferedChannel::getReaderStateString() const {
	switch (readerState) {
	case RS_INACTIVE:
		return "RS_INACTIVE";
	case RS_FEEDING:
		return "RS_FEEDING";
	case RS_FEEDING_EOF:
		return "RS_FEEDING_EOF";
	case RS_WAITING_FOR_CHANNEL_IDLE:
		return "RS_WAITING_FOR_CHANNEL_IDLE";
	case RS_READING_FROM_FILE:
		return "RS_READING_FROM_FILE";
	case RS_TERMINATED:
		return "RS_TERMINATED";
	default:
		P_BUG("Unknown readerState");
		return nullptr;
	}
}

const char *
FileBufferedChannel::getWriterStateString() const {
	switch (inFileMode->writerState) {
	case WS_INACTIVE:
		return "WS_INACTIVE";
	case WS_CREATING_FILE:
		return "WS_CREATING_FILE";
	case WS_MOVING:
		return "WS_MOVING";
	case WS_TERMINATED:
		return "WS_TERMINATED";
	default:
		P_BUG("Unknown writerState");
		return nullptr;
	}
}

Json::Value
FileBufferedChannel::inspectAsJson() const {
	static const char * const MODE_NAMES[] = {
		"IN_MEMORY_MODE", "IN_FILE_MODE", "ERROR", "ERROR_WAITING"
	};
	Json::Value doc = Channel::inspectAsJson();
	doc["mode"] = MODE_NAMES[mode];
	if (mode == IN_FILE_MODE) {
		doc["writer_state"] = getWriterStateString();
		doc["read_offset"] = byteSizeToJson(inFileMode->readOffset);
		doc["written"] = signedByteSizeToJson(inFileMode->written);
	}
	doc["reader_state"] = getReaderStateString();
	doc["nbuffers"] = (Json::UInt) nbuffers;
	doc["bytes_buffered"] = byteSizeToJson(bytesBuffered);
	return doc;
}

/****** Buffer file: creation ******/

void
FileBufferedChannel::switchToInFileMode() {
	SKIT_ASSERT_EQ(mode, 0);
	SKIT_ASSERT_EQ(inFileMode, 0);
	FBC_TRACE("Switching to in-file mode");
	mode = IN_FILE_MODE;
	inFileMode = std::make_shared<InFileMode>(context->libuv);
	createBufferFile();
}

// Unpredictable, so that nobody can prepare a file or link of that name.
static std::string
randomBufferFileName(const std::string &dir) {
	boost::uint64_t number = 0;
	while (getrandom(&number, sizeof(number), 0) != (ssize_t) sizeof(number)
		&& errno == EINTR)
	{ }
	return dir + "/buffer." + std::to_string(number);
}

static int
submitOpen(FileBufferedChannel::FileCreationContext *fcContext, uv_fs_cb completion) {
	int flags = fcContext->unnamed
		? (O_RDWR | O_TMPFILE)
		: (O_RDWR | O_CREAT | O_EXCL);
	return uv_fs_open(fcContext->libuv, &fcContext->req, fcContext->path.c_str(),
		flags, 0600, completion);
}

void
FileBufferedChannel::createBufferFile() {
	SKIT_ASSERT_EQ(mode, 1);
	SKIT_ASSERT_EQ(inFileMode->writerState, 0);
	SKIT_ASSERT_EQ(inFileMode->fd, -1);

	// An unnamed file never shows up in the directory; a named one shows up
	// only between its creation and its unlinking.
	FileCreationContext *fcContext = new FileCreationContext(this, inFileMode->tryUnnamedFile);
	if (fcContext->unnamed) {
		fcContext->path = config->bufferDir;
	} else {
		fcContext->path = randomBufferFileName(config->bufferDir);
	}
	inFileMode->writerState = WS_CREATING_FILE;
	inFileMode->writerRequest = fcContext;

	if (config->delayInFileModeSwitching == 0) {
		FBC_TRACE("Writer: creating file " << fcContext->path);
		fcContext->checkSubmission(submitOpen(fcContext, _bufferFileCreated),
			_bufferFileCreated);
	} else {
		FBC_TRACE("Writer: delaying in-file mode switching for "
			<< config->delayInFileModeSwitching << "ms");
		context->libev->runAfter(config->delayInFileModeSwitching,
			boost::bind(_bufferFileDoneDelaying, fcContext));
	}
}

void
FileBufferedChannel::_bufferFileDoneDelaying(FileCreationContext *fcContext) {
	if (fcContext->isCanceled()) {
		delete fcContext;
	} else {
		fcContext->self->bufferFileDoneDelaying(fcContext);
	}
}

void
FileBufferedChannel::bufferFileDoneDelaying(FileCreationContext *fcContext) {
	FBC_TRACE("Writer: done delaying in-file mode switching. Creating file: "
		<< fcContext->path);
	int ret = submitOpen(fcContext, _bufferFileCreated);
	if (ret == 0) {
		fcContext->submitted = true;
	} else {
		fcContext->req.result = ret;
		_bufferFileCreated(&fcContext->req);
	}
}

void
FileBufferedChannel::_bufferFileCreated(uv_fs_t *req) {
	FileCreationContext *fcContext = static_cast<FileCreationContext *>(
		static_cast<FileIOContext *>(req->data));
	fcContext->completed();

	if (!fcContext->isCanceled()) {
		fcContext->self->bufferFileCreated(fcContext);
	} else if (req->result < 0) {
		delete fcContext;
	} else {
		FBC_TRACE_OF(fcContext->channel, "Writer: creation of file " << fcContext->path
			<< " canceled. Deleting file in the background");
		closeBufferFileInBackground(fcContext);
		if (fcContext->unnamed) {
			delete fcContext;
		} else {
			unlinkBufferFileInBackground(fcContext);
		}
	}
}

void
FileBufferedChannel::bufferFileCreated(FileCreationContext *fcContext) {
	SKIT_ASSERT_EQ(inFileMode->writerState, 1);
	verifyInvariants();
	inFileMode->writerRequest = nullptr;

	if (fcContext->req.result < 0) {
		int e = (int) -fcContext->req.result;
		if (!retryBufferFileCreation(fcContext, e)) {
			delete fcContext;
			inFileMode->writerState = WS_TERMINATED;
			if (!stopWriterBecauseFileCannotGrow(e)) {
				setError(e, __FILE__, __LINE__);
			}
		}
		return;
	}

	int fd = (int) fcContext->req.result;
	if (fcContext->unnamed) {
		FBC_TRACE("Writer: unnamed file created in " << fcContext->path);
	} else {
		FBC_TRACE("Writer: file created. Deleting file in the background");
	}
	P_LOG_FILE_DESCRIPTOR_OPEN(fd);
	P_LOG_FILE_DESCRIPTOR_PURPOSE(fd, "FileBufferedChannel buffer file");
	inFileMode->fd = fd;
	if (fcContext->unnamed) {
		delete fcContext;
	} else {
		unlinkBufferFileInBackground(fcContext);
	}
	moveNextBufferToFile();
}

// Deletes `fcContext` and starts a new creation when the failure `e` allows
// another attempt.
bool
FileBufferedChannel::retryBufferFileCreation(FileCreationContext *fcContext, int e) {
	if (fcContext->unnamed) {
		if (e != EOPNOTSUPP && e != EISDIR && e != EINVAL) {
			return false;
		}
		FBC_TRACE("Writer: unnamed files not supported in " << fcContext->path
			<< ", creating a named file");
		inFileMode->tryUnnamedFile = false;
	} else {
		if (e != EEXIST || ++inFileMode->namedFileAttempts >= MAX_BUFFER_FILE_CREATION_ATTEMPTS) {
			return false;
		}
		FBC_TRACE("Writer: file already exists, retrying");
	}
	delete fcContext;
	inFileMode->writerState = WS_INACTIVE;
	createBufferFile();
	verifyInvariants();
	return true;
}

void
FileBufferedChannel::closeBufferFileInBackground(FileCreationContext *fcContext) {
	assert(fcContext->req.result >= 0);
	ServerKit::closeFdInBackground(fcContext->libuv, (int) fcContext->req.result,
		channelLogPrefix(fcContext->channel), fcContext->path, false);
}

void
FileBufferedChannel::unlinkBufferFileInBackground(FileCreationContext *fcContext) {
	fcContext->self = nullptr;
	uv_fs_t *req = new (std::nothrow) uv_fs_t;
	if (req == nullptr) {
		P_ERROR("[FBC " << (void *) fcContext->channel << "] Cannot delete "
			<< fcContext->path << ": cannot allocate memory for necessary temporary data structure");
		delete fcContext;
		return;
	}
	req->data = fcContext;
	int ret = uv_fs_unlink(fcContext->libuv, req, fcContext->path.c_str(), bufferFileUnlinked);
	if (ret != 0) {
		P_ERROR("[FBC " << (void *) fcContext->channel << "] Cannot delete "
			<< fcContext->path << ": cannot initiate I/O operation: "
			<< uv_strerror(ret) << " (errno=" << -ret << ")");
		uv_fs_req_cleanup(req);
		delete req;
		delete fcContext;
	}
}

void
FileBufferedChannel::bufferFileUnlinked(uv_fs_t *req) {
	FileCreationContext *fcContext = static_cast<FileCreationContext *>(req->data);
	assert(fcContext->self == NULL);
	if (req->result == 0) {
		FBC_TRACE_OF(fcContext->channel, "Writer: file " << fcContext->path << " deleted");
	} else if (req->result != UV_ECANCELED) {
		FBC_TRACE_OF(fcContext->channel, "Writer: failed to delete " << fcContext->path
			<< ": " << uv_strerror((int) req->result) << " (errno=" << -req->result << ")");
	}
	uv_fs_req_cleanup(req);
	delete req;
	delete fcContext;
}


/****** Buffer file: the mover ******/

void
FileBufferedChannel::moveNextBufferToFile() {
	SKIT_ASSERT_EQ(mode, 1);
	assert(inFileMode->fd != -1);
	verifyInvariants();

	if (nbuffers == 0) {
		FBC_TRACE("Writer: no more buffers. Transitioning to WS_INACTIVE");
		inFileMode->writerState = WS_INACTIVE;
	} else if (peekBuffer().empty()) {
		// The end mark stays queued for the reader.
		FBC_TRACE("Writer: EOF encountered. Transitioning to WS_TERMINATED");
		inFileMode->writerState = WS_TERMINATED;
	} else {
		FBC_TRACE("Writer: moving next buffer to file: " << peekBuffer().size() << " bytes");
		// A shared slice: the bytes stay valid whatever happens to the queue.
		MoveContext *moveContext = new MoveContext(this, peekBuffer());
		moveContext->uvBuffer = uv_buf_init(moveContext->buffer.start,
			moveContext->buffer.size());
		inFileMode->writerState = WS_MOVING;
		inFileMode->writerRequest = moveContext;
		submitMove(moveContext, inFileMode->readOffset + inFileMode->written);
		verifyInvariants();
	}
}

// `readOffset + written` is the number of bytes moved so far, whether or not
// the reader has meanwhile handed the buffer on from memory, so the file
// holds the moved buffers back to back.
void
FileBufferedChannel::submitMove(MoveContext *moveContext, boost::int64_t offset) {
	moveContext->checkSubmission(
		uv_fs_write(context->libuv, &moveContext->req, inFileMode->fd,
			&moveContext->uvBuffer, 1, offset, _bufferWrittenToFile),
		_bufferWrittenToFile);
}

void
FileBufferedChannel::_bufferWrittenToFile(uv_fs_t *req) {
	MoveContext *moveContext = static_cast<MoveContext *>(
		static_cast<FileIOContext *>(req->data));
	moveContext->completed();
	if (moveContext->isCanceled()) {
		delete moveContext;
	} else {
		moveContext->self->bufferWrittenToFile(moveContext);
	}
}

void
FileBufferedChannel::bufferWrittenToFile(MoveContext *moveContext) {
	SKIT_ASSERT_EQ(mode, 1);
	SKIT_ASSERT_EQ(inFileMode->writerState, 2);
	assert(!peekBuffer().empty());
	verifyInvariants();

	if (moveContext->req.result < 0) {
		FBC_TRACE("Writer: file write failed");
		int e = (int) -moveContext->req.result;
		delete moveContext;
		inFileMode->writerRequest = nullptr;
		inFileMode->writerState = WS_TERMINATED;
		// The buffer that failed stays queued; what went to the file
		// before it is read back first.
		if (!stopWriterBecauseFileCannotGrow(e)) {
			setError(e, __FILE__, __LINE__);
		}
		return;
	}

	moveContext->written += moveContext->req.result;
	assert(moveContext->written <= moveContext->buffer.size());

	if (moveContext->written == moveContext->buffer.size()) {
		RefGuard guard(hooks, this, __FILE__, __LINE__);
		unsigned int origGeneration = Channel::generation;
		FBC_TRACE("Writer: move complete");
		assert(peekBuffer().size() == moveContext->buffer.size());
		inFileMode->written += moveContext->buffer.size();
		popBuffer();
		if (readerMustStop(origGeneration) || moveContext->isCanceled()) {
			// Whoever deinitialised the channel, set the error or gave
			// the file up (the reader may have caught up from inside the
			// callback) has already cancelled this request.
			delete moveContext;
			return;
		}
		inFileMode->writerRequest = nullptr;
		delete moveContext;
		moveNextBufferToFile();
	} else {
		FBC_TRACE("Writer: move incomplete, proceeding with writing rest of buffer");
		moveContext->uvBuffer = uv_buf_init(moveContext->buffer.start + moveContext->written,
			moveContext->buffer.size() - moveContext->written);
		submitMove(moveContext, inFileMode->readOffset + inFileMode->written
			+ moveContext->written);
		verifyInvariants();
	}
}


/****** Buffer file: reading back ******/

void
FileBufferedChannel::readNextChunkFromFile() {
	assert(inFileMode->written > 0);
	boost::int64_t size = std::min<boost::int64_t>(inFileMode->written,
		MemoryKit::mbuf_pool_data_size(&context->mbuf_pool));
	if (config->maxDiskChunkReadSize != 0 && config->maxDiskChunkReadSize < size) {
		size = config->maxDiskChunkReadSize;
	}
	FBC_TRACE("Reader: reading next chunk from file, " << size << " bytes");
	verifyInvariants();

	mbuf block = MemoryKit::mbuf_get(&context->mbuf_pool);
	if (block.empty()) {
		readerState = RS_TERMINATED;
		setError(ENOMEM, __FILE__, __LINE__);
		return;
	}
	ReadContext *readContext = new ReadContext(this);
	readContext->buffer = std::move(block);
	readContext->uvBuffer = uv_buf_init(readContext->buffer.start, (unsigned int) size);
	readerState = RS_READING_FROM_FILE;
	inFileMode->readRequest = readContext;
	readContext->checkSubmission(
		uv_fs_read(context->libuv, &readContext->req, inFileMode->fd,
			&readContext->uvBuffer, 1, inFileMode->readOffset, _nextChunkDoneReading),
		_nextChunkDoneReading);
	verifyInvariants();
}

void
FileBufferedChannel::_nextChunkDoneReading(uv_fs_t *req) {
	ReadContext *readContext = static_cast<ReadContext *>(
		static_cast<FileIOContext *>(req->data));
	readContext->completed();
	if (readContext->isCanceled()) {
		delete readContext;
	} else {
		readContext->self->nextChunkDoneReading(readContext);
	}
}

void
FileBufferedChannel::nextChunkDoneReading(ReadContext *readContext) {
	RefGuard guard(hooks, this, __FILE__, __LINE__);
	FBC_TRACE("Reader: done reading chunk");
	SKIT_ASSERT_EQ(readerState, 4);
	verifyInvariants();

	mbuf buffer(std::move(readContext->buffer));
	ssize_t result = readContext->req.result;
	delete readContext;
	inFileMode->readRequest = nullptr;

	if (result <= 0) {
		// Our private file cannot come up short while bytes are still owed:
		// never hand that on as the end of the stream.
		readerState = RS_TERMINATED;
		setError(result < 0 ? (int) -result : EIO, __FILE__, __LINE__);
		return;
	}

	unsigned int origGeneration = Channel::generation;
	assert(result <= inFileMode->written);
	if (!Channel::acceptingInput()) {
		// The owner stopped the channel meanwhile. Nothing was advanced:
		// read the chunk again once the channel is idle.
		readNextWhenChannelIdle();
		return;
	}
	inFileMode->readOffset += result;
	inFileMode->written -= result;
	FBC_TRACE("Reader: feeding buffer, " << result << " bytes");
	readerState = RS_FEEDING;
	Channel::feedWithoutRefGuard(mbuf(buffer, 0, (unsigned int) result));
	if (!readerMustStop(origGeneration)) {
		SKIT_ASSERT_EQ(readerState, 1);
		verifyInvariants();
		continueAfterFeedingBuffer();
	}
}


/****** Buffer file: giving it up ******/

void
FileBufferedChannel::switchToInMemoryMode() {
	SKIT_ASSERT_EQ(mode, 1);
	assert(inFileMode->written <= 0);
	FBC_TRACE("Recreating file, switching to in-memory mode");
	cancelWriter();
	mode = IN_MEMORY_MODE;
	inFileMode.reset();
	// Everything still queued has already been handed on.
	clearBuffers(true);
}

// After the writer terminated on `e`: true when the channel goes on with the
// data in memory instead of failing.
bool
FileBufferedChannel::stopWriterBecauseFileCannotGrow(int e) {
	if (!keepDataWhenFileCannotGrow) {
		return false;
	}
	switch (e) {
	case ENOSPC:
	case EDQUOT:
	case EFBIG:
	case EIO:
	case EMFILE:
	case ENFILE:
		break;
	default:
		return false;
	}
	P_DEBUG("[FBC " << (void *) this << "] The buffer file cannot grow: "
		<< getErrorDesc(e) << " (errno=" << e << "); keeping the data in memory");
	inFileMode->cannotGrow = true;
	return true;
}

void
FileBufferedChannel::cancelWriter() {
	SKIT_ASSERT_EQ(mode, 1);
	switch (inFileMode->writerState) {
	case WS_CREATING_FILE:
	case WS_MOVING:
		inFileMode->writerRequest->cancel();
		inFileMode->writerRequest = nullptr;
		inFileMode->writerState = WS_INACTIVE;
		break;
	default:
		break;
	}
}

} // namespace ServerKit
