// Framed messages over stream descriptors, and descriptor passing over Unix
// domain sockets.
//
// Array message: a 16-bit big-endian payload length, then each item followed
// by one 0x00 byte (items hold no NUL; an empty item is a lone 0x00).
// Scalar message: a 32-bit big-endian body length, then the body bytes.
// The feedback channel (descriptor 3) carries both.
//
// Descriptor passing sends one 0x00 data byte with one SCM_RIGHTS control
// message; the negotiated form wraps it in "pass IO" (receiver asks) and
// "got IO" (receiver confirms) array messages.
//
// Every function takes an optional time-out by the convention of TimedIO.h
// and passes the same budget to each read and write it makes, so one budget
// covers a whole exchange. A time-out, an over-long message or a wrong
// negotiation message leaves the stream out of step: treat it as broken.
// No shared state; one exchange must own the descriptor while it runs.
#ifndef _CORVANE_IOTOOLS_MESSAGE_IO_H_
#define _CORVANE_IOTOOLS_MESSAGE_IO_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <StaticString.h>
#include <IOTools/TimedIO.h>

// Wipes a memory region (or a string's contents) when it leaves scope, so
// that message contents do not linger in freed or reused memory.
class MemZeroGuard {
private:
	void *data;
	unsigned int size;
	std::string *str;

	static void securelyZeroMemory(void *data, size_t size) {
		// Through a volatile pointer, so that the stores cannot be dropped
		// as dead.
		volatile char *p = (volatile char *) data;
		while (size > 0) {
			*p = 0;
			p++;
			size--;
		}
	}

public:
	MemZeroGuard(void *_data, unsigned int _size)
		: data(_data),
		  size(_size),
		  str(nullptr)
		{ }

	explicit MemZeroGuard(std::string &_str)
		: data(nullptr),
		  size(0),
		  str(&_str)
		{ }

	MemZeroGuard(const MemZeroGuard &) = delete;
	MemZeroGuard &operator=(const MemZeroGuard &) = delete;

	~MemZeroGuard() {
		zeroNow();
	}

	void zeroNow() {
		if (str == nullptr) {
			securelyZeroMemory(data, size);
		} else if (!str->empty()) {
			securelyZeroMemory(&(*str)[0], str->size());
		}
	}
};

// The 4-byte big-endian integer encoding.
class Uint32Message {
public:
	static const unsigned int SIZE = 4;

	// Stores `value` at `buffer` (room for SIZE bytes); returns `buffer`.
	static char *generate(void *buffer, std::uint32_t value) {
		unsigned char *p = (unsigned char *) buffer;
		p[0] = (unsigned char) (value >> 24);
		p[1] = (unsigned char) (value >> 16);
		p[2] = (unsigned char) (value >> 8);
		p[3] = (unsigned char) value;
		return (char *) buffer;
	}
};

// The most payload bytes an array message can carry.
const unsigned int MAX_ARRAY_MESSAGE_PAYLOAD_SIZE = 65535;

const char ARRAY_MESSAGE_EOF_MESSAGE[] = "EOF encountered before the full array message could be read";
const char SCALAR_MESSAGE_EOF_MESSAGE[] = "EOF encountered before a full scalar message could be read";
const char SCALAR_MESSAGE_TOO_LARGE_MESSAGE[] = "The scalar message body is larger than the size limit";


/***** Reading *****/

// Read and decode 2 (4) big-endian bytes. False when the stream ends
// before all of them arrived.
bool readUint16(int fd, std::uint16_t &result, unsigned long long *timeout = nullptr);
bool readUint32(int fd, std::uint32_t &result, unsigned long long *timeout = nullptr);

// Reads one array message into `items` (any list of std::string with
// clear() and push_back()). False at end of stream; `items` is then left as
// it was. Bytes after the last 0x00 of the payload are ignored.
template<typename Collection>
bool
readArrayMessage(int fd, Collection &items, unsigned long long *timeout = nullptr) {
	std::uint16_t size;
	if (!readUint16(fd, size, timeout)) {
		return false;
	}

	std::unique_ptr<char[]> buffer(new char[size]);
	MemZeroGuard guard(buffer.get(), size);
	if (readExact(fd, buffer.get(), size, timeout) != size) {
		return false;
	}

	items.clear();
	const char *start = buffer.get();
	const char *end = buffer.get() + size;
	const char *current = start;
	while (current < end) {
		const char *terminator = (const char *) memchr(current, '\0', end - current);
		if (terminator == nullptr) {
			break;
		}
		items.push_back(std::string(current, terminator - current));
		current = terminator + 1;
	}
	return true;
}

// Throws EOFException ARRAY_MESSAGE_EOF_MESSAGE at end of stream.
std::vector<std::string> readArrayMessage(int fd, unsigned long long *timeout = nullptr);

// Reads one scalar message into `output`. `maxSize` limits the body length
// (0: no limit); a longer announced body throws SecurityException
// SCALAR_MESSAGE_TOO_LARGE_MESSAGE before any of it is read. The output grows
// as the body arrives, so an announced length costs nothing until it is
// actually sent. False at end of stream; `output` then holds the complete
// 32 KiB pieces read so far.
bool readScalarMessage(int fd, std::string &output, unsigned int maxSize = 0,
	unsigned long long *timeout = nullptr);

// Throws EOFException SCALAR_MESSAGE_EOF_MESSAGE at end of stream.
std::string readScalarMessage(int fd, unsigned int maxSize = 0,
	unsigned long long *timeout = nullptr);


/***** Writing *****/

// A payload over MAX_ARRAY_MESSAGE_PAYLOAD_SIZE cannot be framed and throws
// ArgumentException before anything is written. One write in the normal
// case.
void writeArrayMessage(int fd, const StaticString items[], unsigned int count,
	unsigned long long *timeout = nullptr);

// Any list of StaticString (or of types that convert to it).
template<typename Collection>
void
writeArrayMessageEx(int fd, const Collection &items, unsigned long long *timeout = nullptr) {
	std::vector<StaticString> list;
	list.reserve(items.size());
	for (const auto &item : items) {
		list.push_back(item);
	}
	writeArrayMessage(fd, list.data(), (unsigned int) list.size(), timeout);
}

void writeArrayMessage(int fd, const std::vector<StaticString> &items,
	unsigned long long *timeout = nullptr);

// The items are `first` and the following C strings, up to a terminating
// null pointer: writeArrayMessage(fd, "exec error", message, (const char *) 0).
void writeArrayMessage(int fd, const char *first, ...);
void writeArrayMessage(int fd, unsigned long long *timeout, const char *first, ...);

// A body of 4 GiB or more cannot be framed and throws ArgumentException
// before anything is written. Header and body leave in one writev in the
// normal case.
void writeScalarMessage(int fd, const StaticString &body, unsigned long long *timeout = nullptr);


/***** Descriptor passing *****/

// Sends `fdToSend` over the Unix domain socket `sock`.
void writeFileDescriptor(int sock, int fdToSend, unsigned long long *timeout = nullptr);

// Receives one descriptor (close-on-exec); the caller owns it. Anything but
// exactly one descriptor in well-formed control data throws IOException
// "No valid file descriptor received.", and whatever descriptors did arrive
// are closed.
int readFileDescriptor(int sock, unsigned long long *timeout = nullptr);

// The giving side of the negotiated transfer: waits for "pass IO", sends
// the descriptor, waits for "got IO".
void writeFileDescriptorWithNegotiation(int sock, int fdToSend,
	unsigned long long *timeout = nullptr);

// The asking side: sends "pass IO", receives the descriptor, confirms with
// "got IO". The descriptor is closed again when the confirmation fails.
int readFileDescriptorWithNegotiation(int sock, unsigned long long *timeout = nullptr);

#endif /* _CORVANE_IOTOOLS_MESSAGE_IO_H_ */
