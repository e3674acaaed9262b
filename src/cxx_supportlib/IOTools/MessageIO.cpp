/*
 * Reads and writes two length-prefixed message formats. An array message is a 16-bit big-endian
 * payload length followed by NUL-terminated items; a scalar message is a 32-bit length followed by
 * the raw body. The readers that return bool report an early end of stream as false, and the
 * overloads that return a value turn that into EOFException. All array writers end in the one that
 * takes a pointer and a count, which checks the size and builds the bytes.
 */
#include <IOTools/MessageIO.h>

#include <algorithm>
#include <cstdarg>

#include <Exceptions.h>

namespace {

const unsigned int SCALAR_READ_BLOCK_SIZE = 32768;

// The variable-argument writers keep this many items on the stack.
const unsigned int INLINE_VARARG_ITEMS = 10;

// The list ends at the first null pointer, so a call without one reads past its arguments. With 12
// items, the eleventh triggers the copy of the first ten into the vector, which then holds all 12
// contiguously; up to ten need no vector storage.
void
writeArrayMessageVa(int fd, unsigned long long *timeout, const char *first, va_list ap) {
	StaticString inlineItems[INLINE_VARARG_ITEMS];
	std::vector<StaticString> moreItems;
	unsigned int count = 0;

	for (const char *item = first; item != nullptr; item = va_arg(ap, const char *)) {
		if (count < INLINE_VARARG_ITEMS) {
			inlineItems[count] = item;
		} else {
			if (count == INLINE_VARARG_ITEMS) {
				moreItems.assign(inlineItems, inlineItems + INLINE_VARARG_ITEMS);
			}
			moreItems.push_back(item);
		}
		count++;
	}

	if (count <= INLINE_VARARG_ITEMS) {
		writeArrayMessage(fd, inlineItems, count, timeout);
	} else {
		writeArrayMessage(fd, moreItems.data(), count, timeout);
	}
}

} // namespace


// False covers both a stream that ended before the number and one that ended inside it; a byte
// already read is not given back. Bytes 1 and 2 give 258.
bool
readUint16(int fd, std::uint16_t &result, unsigned long long *timeout) {
	unsigned char buf[2];
	if (readExact(fd, buf, sizeof(buf), timeout) != sizeof(buf)) {
		return false;
	}
	result = (std::uint16_t) ((buf[0] << 8) | buf[1]);
	return true;
}

bool
readUint32(int fd, std::uint32_t &result, unsigned long long *timeout) {
	unsigned char buf[4];
	if (readExact(fd, buf, sizeof(buf), timeout) != sizeof(buf)) {
		return false;
	}
	// The casts come before the shifts because a byte would otherwise promote to signed int, where
	// shifting 128 or more left by 24 does not fit.
	result = ((std::uint32_t) buf[0] << 24) | ((std::uint32_t) buf[1] << 16)
		| ((std::uint32_t) buf[2] << 8) | (std::uint32_t) buf[3];
	return true;
}

std::vector<std::string>
readArrayMessage(int fd, unsigned long long *timeout) {
	std::vector<std::string> items;
	if (!readArrayMessage(fd, items, timeout)) {
		throw EOFException(ARRAY_MESSAGE_EOF_MESSAGE);
	}
	return items;
}

bool
readScalarMessage(int fd, std::string &output, unsigned int maxSize, unsigned long long *timeout) {
	std::uint32_t size;
	if (!readUint32(fd, size, timeout)) {
		return false;
	}
	// A maxSize of 0 means no limit. The check precedes any read of the body, so after this
	// exception the body is still unread in the stream.
	if (maxSize != 0 && size > maxSize) {
		throw SecurityException(SCALAR_MESSAGE_TOO_LARGE_MESSAGE);
	}

	// No reserve(size): the length is the peer's claim, and memory is only
	// spent on bytes that actually arrive.
	output.clear();
	char buf[SCALAR_READ_BLOCK_SIZE];
	MemZeroGuard guard(buf, sizeof(buf));
	std::uint32_t remaining = size;
	// A body of 40000 bytes is read as 32768 and then 7232. If the stream ends midway, the output
	// keeps the complete blocks received so far, so its content counts only when the result is
	// true.
	while (remaining > 0) {
		unsigned int blockSize = std::min<std::uint32_t>(remaining, sizeof(buf));
		if (readExact(fd, buf, blockSize, timeout) != blockSize) {
			return false;
		}
		output.append(buf, blockSize);
		remaining -= blockSize;
	}
	return true;
}

std::string
readScalarMessage(int fd, unsigned int maxSize, unsigned long long *timeout) {
	std::string output;
	if (!readScalarMessage(fd, output, maxSize, timeout)) {
		throw EOFException(SCALAR_MESSAGE_EOF_MESSAGE);
	}
	return output;
}

void
writeArrayMessage(int fd, const StaticString items[], unsigned int count,
	unsigned long long *timeout)
{
	size_t payloadSize = 0;
	for (unsigned int i = 0; i < count; i++) {
		payloadSize += items[i].size() + 1;
	}
	// This bound guarantees that the length fits the two header bytes written below. Items "ab"
	// and "c" make a payload of 5, sent as 7 bytes beginning with 0 and 5; no items at all still
	// sends a header of two zero bytes.
	if (payloadSize > MAX_ARRAY_MESSAGE_PAYLOAD_SIZE) {
		throw ArgumentException("Cannot write an array message whose payload exceeds "
			"65535 bytes");
	}

	std::unique_ptr<char[]> buffer(new char[payloadSize + 2]);
	char *p = buffer.get();
	*p++ = (char) (payloadSize >> 8);
	*p++ = (char) (payloadSize & 0xFF);
	for (unsigned int i = 0; i < count; i++) {
		memcpy(p, items[i].data(), items[i].size());
		p += items[i].size();
		*p++ = '\0';
	}
	writeExact(fd, buffer.get(), (unsigned int) (payloadSize + 2), timeout);
}

void
writeArrayMessage(int fd, const std::vector<StaticString> &items, unsigned long long *timeout) {
	writeArrayMessage(fd, items.data(), (unsigned int) items.size(), timeout);
}

void
writeArrayMessage(int fd, const char *first, ...) {
	va_list ap;
	va_start(ap, first);
	// va_end must run in the function that called va_start, on the failing path too, hence the
	// catch and rethrow.
	try {
		writeArrayMessageVa(fd, nullptr, first, ap);
	} catch (...) {
		va_end(ap);
		throw;
	}
	va_end(ap);
}

void
writeArrayMessage(int fd, unsigned long long *timeout, const char *first, ...) {
	va_list ap;
	va_start(ap, first);
	try {
		writeArrayMessageVa(fd, timeout, first, ap);
	} catch (...) {
		va_end(ap);
		throw;
	}
	va_end(ap);
}

void
writeScalarMessage(int fd, const StaticString &body, unsigned long long *timeout) {
	// Checked before the cast below, which would silently turn a size of 4294967296 into 0.
	if (body.size() > 0xFFFFFFFFull) {
		throw ArgumentException("Cannot write a scalar message whose body is 4 GiB or larger");
	}
	char header[Uint32Message::SIZE];
	Uint32Message::generate(header, (std::uint32_t) body.size());
	// The header must be the first piece, as the reader takes the length before the body; passing
	// two pieces avoids building a joined copy here.
	StaticString pieces[2] = { StaticString(header, sizeof(header)), body };
	gatheredWrite(fd, pieces, 2, timeout);
}
