#include <RandomGenerator.h>

#include <algorithm>
#include <cerrno>

#include <Exceptions.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/StrIntUtils.h>
#include <qel/syscalls.h>

namespace {

const char DEVICE[] = "/dev/urandom";
const char ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
const unsigned int ALPHABET_SIZE = sizeof(ALPHABET) - 1;
// The largest multiple of the alphabet size that fits a byte: bytes at or
// above it are drawn again, so that no character is favoured.
const unsigned int ACCEPTED_BYTE_LIMIT = 256 - 256 % ALPHABET_SIZE;

} // namespace


RandomGenerator::RandomGenerator(bool open)
	: handle(nullptr)
{
	if (open) {
		reopen();
	}
}

RandomGenerator::~RandomGenerator() {
	qel::this_thread::disable_syscall_interruption dsi;
	close();
}

void
RandomGenerator::reopen() {
	close();
	// Close-on-exec ("e"): the programs we run have no use for it.
	handle = qel::syscalls::fopen(DEVICE, "re");
	if (handle == nullptr) {
		int e = errno;
		throw FileSystemException("Cannot open /dev/urandom", e, DEVICE);
	}
	int fd = fileno(handle);
	P_LOG_FILE_DESCRIPTOR_OPEN_AT(fd, __FILE__, __LINE__);
	P_LOG_FILE_DESCRIPTOR_PURPOSE_AT(fd, __FILE__, __LINE__, "RandomGenerator");
}

void
RandomGenerator::close() {
	if (handle != nullptr) {
		P_LOG_FILE_DESCRIPTOR_CLOSE_AT(fileno(handle), __FILE__, __LINE__);
		FILE *h = handle;
		handle = nullptr;
		qel::syscalls::fclose(h);
	}
}

void
RandomGenerator::ensureOpen() const {
	if (handle == nullptr) {
		throw RuntimeException("The random generator is not open");
	}
}

StaticString
RandomGenerator::generateBytes(void *buffer, unsigned int size) {
	ensureOpen();
	size_t ret = qel::syscalls::fread(buffer, 1, size, handle);
	if (ret != size) {
		throw IOException("Cannot read sufficient data from /dev/urandom");
	}
	return StaticString((const char *) buffer, size);
}

std::string
RandomGenerator::generateByteString(unsigned int size) {
	std::string result(size, '\0');
	if (size > 0) {
		generateBytes(&result[0], size);
	}
	return result;
}

std::string
RandomGenerator::generateAsciiString(unsigned int size) {
	std::string result(size, '\0');
	if (size > 0) {
		generateAsciiString(&result[0], size);
	}
	return result;
}

void
RandomGenerator::generateAsciiString(char *buffer, unsigned int size) {
	unsigned char bytes[256];
	unsigned int filled = 0;

	while (filled < size) {
		// About 3% of the bytes are drawn again; ask for a little more than
		// needed so that one read normally suffices.
		unsigned int missing = size - filled;
		unsigned int wanted = std::min<unsigned int>(sizeof(bytes), missing + missing / 16 + 4);
		generateBytes(bytes, wanted);
		for (unsigned int i = 0; i < wanted && filled < size; i++) {
			if (bytes[i] < ACCEPTED_BYTE_LIMIT) {
				buffer[filled] = ALPHABET[bytes[i] % ALPHABET_SIZE];
				filled++;
			}
		}
	}
}

std::string
RandomGenerator::generateHexString(unsigned int size) {
	return toHex(generateByteString(size));
}
