#include <ServerKit/HttpHeadSyntax.h>
#include <ServerKit/HttpHeadLimits.h>
#include <ServerKit/Errors.h>
#include <llhttp.h>
#include <openssl/crypto.h>
#include <boost/cstdint.hpp>
#include <cstring>

namespace ServerKit {

const char HEADER_FIELDS_TOO_LARGE_DESC[] = "Request header fields too large";
const char DUPLICATE_HOST_HEADER_DESC[] =
	"Bad request (request may not contain more than one Host header)";

namespace {

// Whether one of the 8 bytes of `word` is a CR or an LF (exact: the
// zero-byte test has no false answers as a whole).
inline bool
holdsLineBreak(boost::uint64_t word) {
	const boost::uint64_t ones = 0x0101010101010101ULL;
	const boost::uint64_t highs = 0x8080808080808080ULL;
	boost::uint64_t cr = word ^ (ones * '\r');
	boost::uint64_t lf = word ^ (ones * '\n');
	return ((((cr - ones) & ~cr) | ((lf - ones) & ~lf)) & highs) != 0;
}

// The first CR or LF in [pos, end), or NULL. Most head bytes are neither:
// they are skipped eight at a time.
const char *
findLineBreak(const char *pos, const char *end) {
	while (end - pos >= 8) {
		boost::uint64_t word;
		memcpy(&word, pos, sizeof(word));
		if (holdsLineBreak(word)) {
			break;
		}
		pos += 8;
	}
	for (; pos < end; pos++) {
		if (*pos == '\r' || *pos == '\n') {
			return pos;
		}
	}
	return NULL;
}

} // namespace

int
checkHttpHeadLines(const char *data, size_t size, char &lastByte, size_t &errorOffset) {
	char prev = lastByte;
	size_t i = 0;
	while (i < size) {
		if (prev != '\r' && prev != '\n') {
			// Only the byte after a CR or an LF can break a rule.
			const char *next = findLineBreak(data + i, data + size);
			if (next == NULL) {
				prev = data[size - 1];
				break;
			}
			i = next - data + 1;
			prev = *next;
			continue;
		}
		char ch = data[i];
		if (prev == '\r' && ch != '\n') {
			errorOffset = (i == 0) ? 0 : i - 1;
			return ERR_LLHTTP_BASE - HPE_LF_EXPECTED;
		}
		if (prev == '\n' && (ch == ' ' || ch == '\t' || ch == ':')) {
			errorOffset = i;
			return ERR_LLHTTP_BASE - HPE_INVALID_HEADER_TOKEN;
		}
		prev = ch;
		i++;
	}
	lastByte = prev;
	return 0;
}

namespace {

// RFC 9110 tchar: visible ASCII except the separators.
constexpr bool
isTokenByte(unsigned int ch) {
	if (ch <= ' ' || ch >= 0x7F) {
		return false;
	}
	for (const char *sep = "\"(),/:;<=>?@[\\]{}"; *sep != '\0'; sep++) {
		if (ch == static_cast<unsigned char>(*sep)) {
			return false;
		}
	}
	return true;
}

// One look-up per byte of a header name instead of a walk over the
// separators: every name of every head passes through here.
struct TokenByteTable {
	bool isToken[256];

	constexpr TokenByteTable()
		: isToken()
	{
		for (unsigned int ch = 0; ch < 256; ch++) {
			isToken[ch] = isTokenByte(ch);
		}
	}
};

constexpr TokenByteTable TOKEN_BYTES;

} // namespace

bool
isHttpToken(const char *data, size_t size) {
	const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data);
	for (size_t i = 0; i < size; i++) {
		if (!TOKEN_BYTES.isToken[bytes[i]]) {
			return false;
		}
	}
	return true;
}

bool
constantTimeEquals(const LString *value, const StaticString &secret, cvn_pool_t *pool) {
	if (value->size != secret.size()) {
		return false;
	}
	if (value->size == 0) {
		return true;
	}
	const LString *contiguous = cvn_lstr_make_contiguous(value, pool);
	return CRYPTO_memcmp(contiguous->head->data, secret.data(), secret.size()) == 0;
}

} // namespace ServerKit
