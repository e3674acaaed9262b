/*
 * Converts bytes to padded Base64 text and back. The encoder packs three bytes into a 24-bit group
 * and cuts it into four 6-bit alphabet indexes; the decoder reverses this with four lookup tables
 * computed at compile time, one per position in a group. The std::string functions at the end size
 * a buffer, run the buffer routines on it and shrink the string to the count returned.
 */
#include <StrIntTools/Base64.h>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace {

constexpr char ALPHABET[] =
	"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char PADDING = '=';
const char DECODE_ERROR_MESSAGE[] = "error decoding base64";

// Above every valid 24-bit group, and survives OR-ing with valid values.
const std::uint32_t BAD_CHARACTER = 0x01FFFFFF;

typedef std::array<std::uint32_t, 256> DecodeTable;

// Each character's 6-bit value already shifted to its place in a group, so
// that a group decodes with four lookups, three ORs and one comparison.
constexpr DecodeTable
makeDecodeTable(unsigned int shift) {
	DecodeTable table = {};
	for (unsigned int i = 0; i < 256; i++) {
		// Characters that the next loop does not reach, '=' among them, keep this mark and so fail
		// the check on the whole group.
		table[i] = BAD_CHARACTER;
	}
	for (unsigned int i = 0; i < 64; i++) {
		table[static_cast<unsigned char>(ALPHABET[i])] = i << shift;
	}
	return table;
}

constexpr DecodeTable DECODE0 = makeDecodeTable(18);
constexpr DecodeTable DECODE1 = makeDecodeTable(12);
constexpr DecodeTable DECODE2 = makeDecodeTable(6);
constexpr DecodeTable DECODE3 = makeDecodeTable(0);

std::uint32_t
decodeGroup(const unsigned char *group) {
	return DECODE0[group[0]] | DECODE1[group[1]] | DECODE2[group[2]] | DECODE3[group[3]];
}

} // anonymous namespace

std::size_t
modp_b64_encode(char *dest, const char *src, std::size_t len) {
	const unsigned char *in = reinterpret_cast<const unsigned char *>(src);
	char *out = dest;
	std::size_t i = 0;
	// Written as i + 2 < len because len - 2 would wrap around for inputs shorter than two bytes.
	for (; i + 2 < len; i += 3) {
		std::uint32_t group = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
		*out++ = ALPHABET[(group >> 18) & 0x3F];
		*out++ = ALPHABET[(group >> 12) & 0x3F];
		*out++ = ALPHABET[(group >> 6) & 0x3F];
		*out++ = ALPHABET[group & 0x3F];
	}
	// One or two bytes are left over; the missing ones count as zero bits. A lone 'M' (0x4D) gives
	// the indexes 19 and 16, hence "TQ==".
	if (i < len) {
		std::uint32_t group = in[i] << 16;
		if (i + 1 < len) {
			group |= in[i + 1] << 8;
		}
		*out++ = ALPHABET[(group >> 18) & 0x3F];
		*out++ = ALPHABET[(group >> 12) & 0x3F];
		*out++ = (i + 1 < len) ? ALPHABET[(group >> 6) & 0x3F] : PADDING;
		*out++ = PADDING;
	}
	*out = '\0';
	return out - dest;
}

long
modp_b64_decode(char *dest, const char *src, std::size_t len) {
	if (len == 0) {
		return 0;
	}
	if (len < 4 || len % 4 != 0) {
		return -1;
	}

	const unsigned char *in = reinterpret_cast<const unsigned char *>(src);
	unsigned int padding = 0;
	// The length check above guarantees at least four characters, so looking two back is within
	// the input.
	if (in[len - 1] == PADDING) {
		padding = (in[len - 2] == PADDING) ? 2 : 1;
	}

	char *out = dest;
	// A padded last group is kept out of the main loop, where its '=' would count as a bad
	// character.
	std::size_t fullGroups = len / 4 - (padding > 0 ? 1 : 0);
	for (std::size_t g = 0; g < fullGroups; g++) {
		std::uint32_t group = decodeGroup(in + g * 4);
		if (group >= BAD_CHARACTER) {
			return -1;
		}
		*out++ = static_cast<char>(group >> 16);
		*out++ = static_cast<char>(group >> 8);
		*out++ = static_cast<char>(group);
	}

	if (padding > 0) {
		// Stand-in 'A's (value 0) for the padding; the bits of the last real
		// character that do not fit an output byte are ignored.
		unsigned char last[4] = { in[len - 4], in[len - 3], in[len - 2], 'A' };
		if (padding == 2) {
			last[2] = 'A';
		}
		std::uint32_t group = decodeGroup(last);
		if (group >= BAD_CHARACTER) {
			return -1;
		}
		*out++ = static_cast<char>(group >> 16);
		if (padding == 1) {
			*out++ = static_cast<char>(group >> 8);
		}
	}
	return out - dest;
}

namespace modp {

std::string
b64_encode(const char *src, std::size_t len) {
	std::string result(modp_b64_encode_len(len), '\0');
	// The buffer has room for the terminating NUL, which this resize cuts off again: three bytes
	// need a buffer of 5 and leave 4 characters.
	result.resize(modp_b64_encode(&result[0], src, len));
	return result;
}

std::string
b64_decode(const char *src, std::size_t len) {
	std::string result(modp_b64_decode_len(len), '\0');
	long size = modp_b64_decode(&result[0], src, len);
	if (size == -1) {
		throw std::runtime_error(DECODE_ERROR_MESSAGE);
	}
	result.resize(size);
	return result;
}

} // namespace modp
