// Crypto: the few libcrypto operations the system needs, with OpenSSL's
// errors turned into log lines. The security update checker uses the nonce
// and the signature check; the AES and RSA encryption helpers have no
// caller at present.
//
// Every operation reports failure by logging at the error level and
// returning false; none throws, except that a clock that cannot be read
// while making a nonce raises TimeRetrievalException. No state, no locks:
// any thread may use any Crypto object.
#ifndef _CORVANE_SECURITY_KIT_CRYPTO_H_
#define _CORVANE_SECURITY_KIT_CRYPTO_H_

#include <cstddef>
#include <string>
#include <openssl/evp.h>

#include <StaticString.h>

namespace SecurityKit {

// Filled by encryptAES256, released with freeAESEncrypted.
struct AESEncResult {
	unsigned char *encrypted;   // malloc
	size_t encryptedLength;
	unsigned char *key;         // OPENSSL_malloc
	size_t keyLength;           // 32
	unsigned char *iv;          // malloc
	size_t ivLength;            // 16

	AESEncResult()
		: encrypted(NULL),
		  encryptedLength(0),
		  key(NULL),
		  keyLength(0),
		  iv(NULL),
		  ivLength(0)
		{ }
};

class Crypto {
public:
	static const size_t AES_KEY_LENGTH = 32;
	static const size_t AES_IV_LENGTH = 16;
	static const size_t NONCE_RANDOM_BYTES = 16;

	// Initialises libcrypto with all ciphers and digests.
	Crypto();
	~Crypto();

	// Appends the wall-clock microseconds in decimal followed directly by
	// the Base64 of 16 random bytes (24 characters ending in "==").
	bool generateAndAppendNonce(std::string &nonce);

	// True exactly when `signature` is a valid RSA PKCS #1 v1.5 signature
	// with SHA-256 over `data`, for the RSA public key in the PEM file at
	// `publicKeyPath`.
	bool verifySignature(const StaticString &publicKeyPath, const char *signature,
		int signatureLength, const StaticString &data);

	// The RSA public key (SubjectPublicKeyInfo PEM) in the file, or NULL
	// when the file cannot be opened or holds no RSA public key.
	EVP_PKEY *loadPubKey(const char *path);
	void freePubKey(EVP_PKEY *key);

	// AES-256-CBC under a fresh random key and IV. `dataLen` must be > 0
	// and `dataChars` non-NULL (assertion). On failure `result` holds no
	// buffers.
	bool encryptAES256(const char *dataChars, size_t dataLen, AESEncResult &result);
	void freeAESEncrypted(AESEncResult &result);

	// RSA-OAEP with the public key in the PEM file. On success *encrypted
	// is a malloc'ed buffer that the caller frees; on failure it is NULL.
	bool encryptRSA(const unsigned char *data, size_t dataLength,
		const StaticString &publicKeyPath, unsigned char **encrypted,
		size_t &encryptedLength);

	void logError(const StaticString &message);
	// Logs `message` + ": " + the oldest entry of OpenSSL's error queue.
	void logErrorExtended(const StaticString &message);
};

} // namespace SecurityKit

#endif
