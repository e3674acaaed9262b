#include <ServerKit/HttpHeadSyntax.h>
#include <ServerKit/HttpHeadLimits.h>
#include <ServerKit/Errors.h>
#include <llhttp.h>
#include <openssl/crypto.h>

namespace ServerKit {

const char HEADER_FIELDS_TOO_LARGE_DESC[] = "Request header fields too large";
const char DUPLICATE_HOST_HEADER_DESC[] =
	"Bad request (request may not contain more than one Host header)";

int
checkHttpHeadLines(const char *data, size_t size, char &lastByte, size_t &errorOffset) {
	char prev = lastByte;
	for (size_t i = 0; i < size; i++) {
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
