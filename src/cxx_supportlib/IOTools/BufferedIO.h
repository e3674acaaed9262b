// A block-wise reader over a blocking stream descriptor.
//
// Reads in blocks and hands the bytes to an acceptor that decides how many
// belong to the current item (a line, the rest of the stream); what the
// acceptor does not take stays buffered for the next call, so line-oriented
// exchanges run over sockets and pipes without byte-by-byte reads and
// without losing what arrived together with a line.
//
// Used by one thread at a time. Copies share the descriptor but not the
// buffer, so only one copy may be read from. After an exception the stream
// is out of step for line reading: abandon the exchange.
#ifndef _CORVANE_IOTOOLS_BUFFERED_IO_H_
#define _CORVANE_IOTOOLS_BUFFERED_IO_H_

#include <functional>
#include <string>
#include <utility>
#include <FileDescriptor.h>

class BufferedIO {
public:
	// Given a byte range, returns how many bytes it consumed and whether the
	// item is complete. An incomplete result must consume the whole range;
	// no result may claim more than the range holds.
	typedef std::function<std::pair<unsigned int, bool>(const char *data, unsigned int size)>
		Acceptor;

private:
	FileDescriptor fd;
	std::string buffer;

	static void checkAcceptorResult(const std::pair<unsigned int, bool> &result,
		unsigned int size);

public:
	// The acceptor of readLine: appends up to and including the first
	// newline to `output`. Throws SecurityException "Line too long" when the
	// line would exceed `maxSize` bytes (newline included).
	static std::pair<unsigned int, bool> newlineFound(const char *data, unsigned int size,
		std::string *output, unsigned int maxSize);
	// The acceptor of readAll: appends everything, never complete.
	static std::pair<unsigned int, bool> eofReached(const char *data, unsigned int size,
		std::string *output);

	BufferedIO() { }
	explicit BufferedIO(const FileDescriptor &_fd)
		: fd(_fd)
		{ }

	FileDescriptor getFd() const {
		return fd;
	}

	// Feeds buffered bytes, then blocks read from the descriptor, to
	// `acceptor` until it reports a complete item or the stream ends.
	// Returns the number of bytes it consumed. Throws TimeoutException
	// "Read timeout", SystemException "read() failed", or RuntimeException
	// for an acceptor that breaks its contract.
	unsigned int readUntil(const Acceptor &acceptor, unsigned long long *timeout = nullptr);

	// One line including its newline; at end of stream whatever was read
	// (an incomplete line or ""). `maxSize` bounds the line, newline
	// included.
	std::string readLine(unsigned int maxSize = 1024, unsigned long long *timeout = nullptr);

	// The buffered bytes followed by everything up to the end of the stream.
	std::string readAll(unsigned long long *timeout = nullptr);
};

#endif /* _CORVANE_IOTOOLS_BUFFERED_IO_H_ */
