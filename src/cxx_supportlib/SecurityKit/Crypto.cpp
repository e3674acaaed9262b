/*
 * Verifies RSA signatures over SHA-256, encrypts with AES-256-CBC or RSA-OAEP, and builds nonces,
 * all through OpenSSL's EVP interface. The two public key operations read the key file anew on
 * each call through loadPubKey(), so a replaced file takes effect at once. Runtime failures are
 * logged and returned as false or NULL. OpenSSL failures go through logErrorExtended(), which also
 * empties the thread's error queue, so it has to run before anything else disturbs that queue.
 */
#include <SecurityKit/Crypto.h>
#include <SystemTools/SystemTime.h>
#include <StrIntTools/StrIntUtils.h>
#include <StrIntTools/Base64.h>
#include <LoggingKit/Logging.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

namespace SecurityKit {

using std::string;

namespace {

// These deleters let the methods below return early at any step without releasing OpenSSL objects
// by hand. Raw output buffers are not covered and need explicit freeing on each failure path.
struct PKeyDeleter {
	void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
	void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PKeyCtxDeleter {
	void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxDeleter {
	void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

typedef std::unique_ptr<EVP_PKEY, PKeyDeleter> PKeyPtr;
typedef std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> MdCtxPtr;
typedef std::unique_ptr<EVP_PKEY_CTX, PKeyCtxDeleter> PKeyCtxPtr;
typedef std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> CipherCtxPtr;

const char LOAD_KEY_FAILED[] = "Failed to load public key at ";

} // anonymous namespace


Crypto::Crypto() {
	OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, NULL);
}

Crypto::~Crypto() { }

// Appends the microsecond clock in decimal, then random bytes in Base64, keeping whatever the
// string already held. The clock part is added first, so after a false return the string has
// changed and must not be used as a nonce.
bool
Crypto::generateAndAppendNonce(string &nonce) {
	nonce.append(toString(SystemTime::getUsec()));

	unsigned char randomBytes[NONCE_RANDOM_BYTES];
	if (RAND_bytes(randomBytes, sizeof(randomBytes)) != 1) {
		logErrorExtended("RAND_bytes failed for nonce");
		return false;
	}
	// Base64 turns each started group of 3 bytes into 4 characters, and the encoder adds a
	// terminating NUL. For example, 16 bytes give (16 + 2) / 3 = 6 groups, so 24 characters and a
	// 25-byte buffer.
	char encoded[4 * ((NONCE_RANDOM_BYTES + 2) / 3) + 1];
	int encodedLength = modp_b64_encode(encoded, (const char *) randomBytes,
		sizeof(randomBytes));
	nonce.append(encoded, encodedLength);
	return true;
}

// Returns NULL alike for a file that cannot be opened, one without a readable PEM public key, and
// a key that is not RSA. Otherwise the caller owns the key and releases it with freePubKey() or a
// PKeyPtr.
EVP_PKEY *
Crypto::loadPubKey(const char *path) {
	FILE *file = fopen(path, "rb");
	if (file == NULL) {
		return NULL;
	}
	EVP_PKEY *key = PEM_read_PUBKEY(file, NULL, NULL, NULL);
	fclose(file);
	// Without this check a key of another type would get as far as the signature check, which
	// accepts whatever algorithm the key implies, or fail later when RSA padding is set.
	if (key != NULL && EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
		EVP_PKEY_free(key);
		key = NULL;
	}
	if (key == NULL) {
		// The caller reports this with a plain message. Whatever the PEM
		// reader queued must not become the stated reason of the next
		// failure on this thread.
		ERR_clear_error();
	}
	return key;
}

void
Crypto::freePubKey(EVP_PKEY *key) {
	if (key != NULL) {
		EVP_PKEY_free(key);
	}
}

bool
Crypto::verifySignature(const StaticString &publicKeyPath, const char *signature,
	int signatureLength, const StaticString &data)
{
	// The length is converted to an unsigned size for OpenSSL below, where a negative value would
	// become a huge one.
	if (signatureLength < 0) {
		logError("Invalid signature length " + toString(signatureLength));
		return false;
	}

	// fopen() needs a NUL-terminated path, which a view with a separate length does not promise;
	// the copy provides it.
	string path = publicKeyPath.toString();
	PKeyPtr key(loadPubKey(path.c_str()));
	if (!key) {
		logError(LOAD_KEY_FAILED + path);
		return false;
	}

	MdCtxPtr ctx(EVP_MD_CTX_new());
	if (!ctx) {
		logErrorExtended("EVP_MD_CTX_create");
		return false;
	}
	if (EVP_DigestVerifyInit(ctx.get(), NULL, EVP_sha256(), NULL, key.get()) != 1) {
		logErrorExtended("EVP_DigestVerifyInit");
		return false;
	}
	if (EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1) {
		logErrorExtended("EVP_DigestVerifyUpdate");
		return false;
	}
	// Only 1 means a match. A mismatch gives 0 and other errors may give a negative value, so
	// testing for non-zero would accept some failures.
	if (EVP_DigestVerifyFinal(ctx.get(), (const unsigned char *) signature,
		signatureLength) != 1)
	{
		logErrorExtended("EVP_DigestVerifyFinal");
		return false;
	}
	return true;
}

// Encrypts under a fresh random key and IV, both handed back in `result` with the ciphertext. On
// success the caller releases all three with freeAESEncrypted(); on failure they are already freed
// and NULL.
bool
Crypto::encryptAES256(const char *dataChars, size_t dataLen, AESEncResult &result) {
	assert(dataLen > 0 && dataChars != NULL);
	// The pointers are cleared before the first allocation because the failure paths call
	// freeAESEncrypted(), which would otherwise free whatever they held. Buffers from an earlier
	// use of `result` must therefore be released beforehand.
	result.encrypted = NULL;
	result.key = NULL;
	result.iv = NULL;
	result.encryptedLength = 0;

	result.keyLength = AES_KEY_LENGTH;
	result.key = (unsigned char *) OPENSSL_malloc(result.keyLength);
	if (result.key == NULL) {
		logErrorExtended("OPENSSL_malloc failed");
		return false;
	}
	result.ivLength = AES_IV_LENGTH;
	result.iv = (unsigned char *) malloc(result.ivLength);
	if (result.iv == NULL) {
		logError("malloc for IV failed");
		freeAESEncrypted(result);
		return false;
	}
	if (RAND_bytes(result.key, result.keyLength) != 1) {
		logErrorExtended("RAND_bytes failed for AES key");
		freeAESEncrypted(result);
		return false;
	}
	if (RAND_bytes(result.iv, result.ivLength) != 1) {
		logErrorExtended("RAND_bytes failed for IV");
		freeAESEncrypted(result);
		return false;
	}

	CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
	if (!ctx) {
		logErrorExtended("EVP_CIPHER_CTX_new failed");
		freeAESEncrypted(result);
		return false;
	}
	// PKCS #7 padding adds at most one block.
	size_t capacity = dataLen + AES_IV_LENGTH;
	result.encrypted = (unsigned char *) malloc(capacity);
	if (result.encrypted == NULL) {
		logError("malloc for encryptedChars failed " + toString(capacity));
		freeAESEncrypted(result);
		return false;
	}

	int updateLength = 0, finalLength = 0;
	if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), NULL, result.key, result.iv) != 1) {
		logErrorExtended("EVP_EncryptInit_ex failed");
		freeAESEncrypted(result);
		return false;
	}
	if (EVP_EncryptUpdate(ctx.get(), result.encrypted, &updateLength,
		(const unsigned char *) dataChars, dataLen) != 1)
	{
		logErrorExtended("EVP_EncryptUpdate failed");
		freeAESEncrypted(result);
		return false;
	}
	// Writes the last, padded block directly behind the update's output. For 20 input bytes the
	// update yields 16 and this call 16, 32 in all; for 32 bytes they yield 32 and 16, since full
	// blocks still get a padding block.
	if (EVP_EncryptFinal_ex(ctx.get(), result.encrypted + updateLength, &finalLength) != 1) {
		logErrorExtended("EVP_EncryptFinal_ex failed");
		freeAESEncrypted(result);
		return false;
	}
	result.encryptedLength = updateLength + finalLength;
	return true;
}

// Accepts a partly filled result and may be called twice, as each pointer is reset. The key must
// go back through OPENSSL_free() and the others through free(), matching their allocation. The
// length fields keep their values.
void
Crypto::freeAESEncrypted(AESEncResult &result) {
	if (result.encrypted != NULL) {
		free(result.encrypted);
		result.encrypted = NULL;
	}
	if (result.iv != NULL) {
		free(result.iv);
		result.iv = NULL;
	}
	if (result.key != NULL) {
		OPENSSL_free(result.key);
		result.key = NULL;
	}
}

// Encrypts directly with RSA, so the input must fit one OAEP block: with the default SHA-1 digest
// a 2048-bit key takes at most 256 - 42 = 214 bytes. The outputs are set only on success; the
// caller then releases the buffer with free().
bool
Crypto::encryptRSA(const unsigned char *data, size_t dataLength,
	const StaticString &publicKeyPath, unsigned char **encrypted,
	size_t &encryptedLength)
{
	*encrypted = NULL;
	encryptedLength = 0;

	string path = publicKeyPath.toString();
	PKeyPtr key(loadPubKey(path.c_str()));
	if (!key) {
		logError(LOAD_KEY_FAILED + path);
		return false;
	}

	PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), NULL));
	if (!ctx) {
		logErrorExtended("EVP_PKEY_CTX_new");
		return false;
	}
	if (EVP_PKEY_encrypt_init(ctx.get()) <= 0) {
		logErrorExtended("EVP_PKEY_encrypt_init");
		return false;
	}
	// Padding can only be set once the context is initialised for encryption, and must precede the
	// size query.
	if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0) {
		logErrorExtended("EVP_PKEY_CTX_set_rsa_padding");
		return false;
	}

	size_t outputLength = 0;
	// With a NULL output this only reports the largest size needed; the second call stores the
	// length actually written.
	if (EVP_PKEY_encrypt(ctx.get(), NULL, &outputLength, data, dataLength) <= 0) {
		logErrorExtended("EVP_PKEY_encrypt (first)");
		return false;
	}
	unsigned char *output = (unsigned char *) malloc(outputLength);
	if (output == NULL) {
		logError("malloc for encryptedChars failed" + toString(outputLength));
		return false;
	}
	if (EVP_PKEY_encrypt(ctx.get(), output, &outputLength, data, dataLength) <= 0) {
		logErrorExtended("EVP_PKEY_encrypt (second)");
		free(output);
		return false;
	}
	*encrypted = output;
	encryptedLength = outputLength;
	return true;
}

void
Crypto::logError(const StaticString &message) {
	P_ERROR(message);
}

void
Crypto::logErrorExtended(const StaticString &message) {
	// Loads the message texts, without which the reason would show bare numeric codes.
	OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, NULL);
	char reason[256];
	// Takes the oldest queued entry, normally the one nearest the cause.
	ERR_error_string_n(ERR_get_error(), reason, sizeof(reason));
	// What is left in the queue belongs to this failure too; drop it so that
	// a later failure on this thread is not explained by a stale entry.
	ERR_clear_error();
	P_ERROR(message << ": " << reason);
}

} // namespace SecurityKit
