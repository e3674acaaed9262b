// Unpredictable bytes and strings from /dev/urandom.
//
// Passwords, API keys, instance and spawn identifiers all come from here, so
// the strings are uniformly distributed over their alphabets. The device is
// kept open between calls, so a value costs one read.
//
// No lock of its own: a generator shared between threads relies on the stdio
// stream serialising concurrent reads (each generateBytes is one fread).
#ifndef _CORVANE_RANDOM_GENERATOR_H_
#define _CORVANE_RANDOM_GENERATOR_H_

#include <cstdio>
#include <memory>
#include <string>
#include <StaticString.h>

class RandomGenerator {
private:
	FILE *handle;

	void ensureOpen() const;

public:
	// Opens the device at once unless `open` is false.
	explicit RandomGenerator(bool open = true);
	// Closes with system-call interruption disabled.
	~RandomGenerator();
	RandomGenerator(const RandomGenerator &) = delete;
	RandomGenerator &operator=(const RandomGenerator &) = delete;

	// (Re)opens /dev/urandom, closing the current stream first; for
	// instance after a fork that closed all descriptors. Throws
	// FileSystemException "Cannot open /dev/urandom".
	void reopen();
	void close();

	// Fills `buffer` with `size` random bytes and returns a view of them.
	// Throws IOException on a short read, RuntimeException when closed.
	StaticString generateBytes(void *buffer, unsigned int size);
	std::string generateByteString(unsigned int size);

	// `size` characters from [a-zA-Z0-9], each equally likely.
	std::string generateAsciiString(unsigned int size);
	void generateAsciiString(char *buffer, unsigned int size);

	// 2 * `size` lower-case hexadecimal digits from `size` random bytes.
	std::string generateHexString(unsigned int size);
};

typedef std::shared_ptr<RandomGenerator> RandomGeneratorPtr;

#endif /* _CORVANE_RANDOM_GENERATOR_H_ */
