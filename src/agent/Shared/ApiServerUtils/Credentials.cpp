/*
 * Reads a user name and password out of a request's Basic header. The caller then uses the
 * password either as an API key, which is shortened for the log, or checks it against an account's
 * password. That check hashes both sides first, so the comparison gets inputs of equal length.
 */
#include "Shared/ApiServerUtils/Credentials.h"
#include <vector>
#include <openssl/sha.h>
#include <DataStructures/LString.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/Base64.h>
#include <StrIntTools/StrIntUtils.h>

namespace ApiServerUtils {

namespace {

const StaticString BASIC_SCHEME("Basic ", 6);
const HashedStaticString AUTHORIZATION_HEADER("authorization");

void
sha256(const StaticString &data, unsigned char digest[SHA256_DIGEST_LENGTH]) {
	SHA256((const unsigned char *) data.data(), data.size(), digest);
}

} // namespace

bool
parseBasicAuthHeader(ServerKit::BaseHttpRequest *req, std::string &username,
	std::string &password)
{
	const LString *value = req->headers.lookup(AUTHORIZATION_HEADER);
	if (value == NULL || value->size <= BASIC_SCHEME.size()) {
		return false;
	}
	// The value may be split over several parts; only after this does the first part hold all of
	// it.
	value = cvn_lstr_make_contiguous(value, req->pool);
	StaticString text(value->head->data, value->size);
	if (!startsWith(text, BASIC_SCHEME)) {
		return false;
	}

	StaticString encoded = text.substr(BASIC_SCHEME.size());
	std::vector<char> decoded(modp_b64_decode_len(encoded.size()));
	long size = modp_b64_decode(&decoded[0], encoded.data(), encoded.size());
	if (size < 0) {
		return false;
	}
	StaticString credentials(&decoded[0], size);
	std::string::size_type colon = credentials.find(':');
	if (colon == std::string::npos) {
		return false;
	}
	// Written only after every check has passed. For "ann:x:y" the colon is at 3, giving "ann" and
	// "x:y".
	username.assign(credentials.data(), colon);
	password.assign(credentials.data() + colon + 1, credentials.size() - colon - 1);
	return true;
}

bool
accountPasswordMatches(const StaticString &given, const StaticString &expected) {
	unsigned char givenDigest[SHA256_DIGEST_LENGTH];
	unsigned char expectedDigest[SHA256_DIGEST_LENGTH];
	sha256(given, givenDigest);
	sha256(expected, expectedDigest);
	bool equal = constantTimeCompare(
		StaticString((const char *) givenDigest, sizeof(givenDigest)),
		StaticString((const char *) expectedDigest, sizeof(expectedDigest)));
	// Two empty passwords have equal digests, so equality alone would admit an account without
	// one.
	return equal && !expected.empty();
}

std::string
truncateApiKey(const StaticString &key) {
	if (key.size() != 16) {
		P_BUG("Expected key.size() to be 16, got " << key.size());
	}
	return std::string(key.data(), 3) + "*****";
}

} // namespace ApiServerUtils
