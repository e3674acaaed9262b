/*
 * Splits a byte stream into items by letting an acceptor function say how much of each block it
 * wants. readLine and readAll differ only in the acceptor they pass to readUntil, which offers
 * leftover bytes first and then reads new blocks. Bytes beyond a completed item go back into the
 * buffer, so successive calls must use the same object.
 */
#include <IOTools/BufferedIO.h>

#include <cerrno>
#include <cstring>

#include <Exceptions.h>
#include <IOTools/TimedIO.h>
#include <qel/syscalls.h>

namespace {

const unsigned int READ_BLOCK_SIZE = 8192;

} // namespace


// For 10 bytes, (10,false) and (4,true) pass, while (4,false) and (11,true) throw. The upper bound
// also keeps the unsigned subtraction in readUntil from wrapping.
void
BufferedIO::checkAcceptorResult(const std::pair<unsigned int, bool> &result, unsigned int size) {
	if (!result.second && result.first < size) {
		throw RuntimeException("Acceptor function cannot return (x,false) where x "
			"is smaller than the input size");
	} else if (result.first > size) {
		throw RuntimeException("Acceptor function cannot return a larger accept "
			"count than the input size");
	}
}

// For "ab\ncd" it accepts 3 bytes and leaves "cd" to the caller. The limit counts what earlier
// blocks already put in the output and is tested before appending, so the output never grows past
// maxSize.
std::pair<unsigned int, bool>
BufferedIO::newlineFound(const char *data, unsigned int size, std::string *output,
	unsigned int maxSize)
{
	const char *newline = (const char *) memchr(data, '\n', size);
	if (newline != nullptr) {
		unsigned int accepted = (unsigned int) (newline - data) + 1;
		if (output->size() + accepted > maxSize) {
			throw SecurityException("Line too long");
		}
		output->append(data, accepted);
		return std::make_pair(accepted, true);
	} else {
		if (output->size() + size > maxSize) {
			throw SecurityException("Line too long");
		}
		output->append(data, size);
		return std::make_pair(size, false);
	}
}

std::pair<unsigned int, bool>
BufferedIO::eofReached(const char *data, unsigned int size, std::string *output) {
	output->append(data, size);
	return std::make_pair(size, false);
}

unsigned int
BufferedIO::readUntil(const Acceptor &acceptor, unsigned long long *timeout) {
	unsigned int total = 0;

	if (!buffer.empty()) {
		std::pair<unsigned int, bool> result = acceptor(buffer.data(),
			(unsigned int) buffer.size());
		checkAcceptorResult(result, (unsigned int) buffer.size());
		buffer.erase(0, result.first);
		total = result.first;
		if (result.second) {
			return total;
		}
	}

	// The buffer is empty from here on, because an incomplete result must have consumed all of it;
	// the assign() below therefore overwrites nothing unread.
	while (true) {
		if (timeout != nullptr && !waitUntilReadable(fd, timeout)) {
			throw TimeoutException("Read timeout");
		}

		char block[READ_BLOCK_SIZE];
		ssize_t ret = qel::syscalls::read(fd, block, sizeof(block));
		if (ret == 0) {
			return total;
		} else if (ret == -1) {
			int e = errno;
			if (e == EAGAIN) {
				continue;
			}
			throw SystemException("read() failed", e);
		}

		unsigned int size = (unsigned int) ret;
		std::pair<unsigned int, bool> result = acceptor(block, size);
		checkAcceptorResult(result, size);
		total += result.first;
		if (result.second) {
			buffer.assign(block + result.first, size - result.first);
			return total;
		}
	}
}

// An empty result means end of stream, since a blank line still returns its newline.
std::string
BufferedIO::readLine(unsigned int maxSize, unsigned long long *timeout) {
	std::string output;
	readUntil([&output, maxSize](const char *data, unsigned int size) {
		return newlineFound(data, size, &output, maxSize);
	}, timeout);
	return output;
}

std::string
BufferedIO::readAll(unsigned long long *timeout) {
	std::string output;
	readUntil([&output](const char *data, unsigned int size) {
		return eofReached(data, size, &output);
	}, timeout);
	return output;
}
