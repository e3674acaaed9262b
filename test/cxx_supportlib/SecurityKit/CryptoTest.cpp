/*
 * Exercises nonce generation, signature verification, and AES and RSA encryption against keys and
 * results made by OpenSSL itself. The temporary directory with the RSA and EC keys, the data and
 * its signature is created once for the suite, and the tests only read from it. Decryption is done
 * here with direct OpenSSL calls, so an error on the encrypting side cannot cancel itself out.
 * Where a failure is expected, stderr is captured, and several tests look in it for the step that
 * failed.
 */
#include <gtest/gtest.h>
#include <TestSupport.h>
#include <SecurityKit/Crypto.h>

#include <cstdlib>
#include <cstdio>
#include <string>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

using namespace SecurityKit;
using TestSupport::TempDir;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

// Keys and signatures are made at test time with the openssl command, so
// no private key lives in the repository.
class CryptoTest: public ::testing::Test {
protected:
	static TempDir *dir;
	Crypto crypto;

	static void SetUpTestSuite() {
		dir = new TempDir();
		run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "
			+ dir->file("private.pem"));
		run("openssl pkey -in " + dir->file("private.pem") + " -pubout -out "
			+ dir->file("public.pem"));
		run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "
			+ dir->file("ec-private.pem"));
		run("openssl pkey -in " + dir->file("ec-private.pem") + " -pubout -out "
			+ dir->file("ec-public.pem"));
		writeFile(dir->file("data.txt"), "{\"update\": \"none\", \"nonce\": \"123\"}");
		run("openssl dgst -sha256 -sign " + dir->file("private.pem") + " -out "
			+ dir->file("signature.bin") + " " + dir->file("data.txt"));
	}

	static void TearDownTestSuite() {
		delete dir;
		dir = NULL;
	}

	// A failed assertion returns from this function only, so SetUpTestSuite carries on with its
	// next command. The command's stderr is dropped; its text is shown instead.
	static void run(const std::string &command) {
		std::string quiet = command + " 2>/dev/null";
		ASSERT_EQ(0, system(quiet.c_str())) << command;
	}

	// The caller owns the returned key and must release it with EVP_PKEY_free.
	EVP_PKEY *loadPrivateKey() {
		FILE *f = fopen(dir->file("private.pem").c_str(), "rb");
		EVP_PKEY *key = PEM_read_PrivateKey(f, NULL, NULL, NULL);
		fclose(f);
		return key;
	}

	bool verify(const std::string &keyPath, const std::string &signature,
		const std::string &data)
	{
		return crypto.verifySignature(keyPath, signature.data(), signature.size(), data);
	}
};

TempDir *CryptoTest::dir = NULL;

TEST_F(CryptoTest, NonceIsMicrosecondsFollowedByBase64) {
	std::string nonce = "x";
	ASSERT_TRUE(crypto.generateAndAppendNonce(nonce));
	ASSERT_GT(nonce.size(), 1u + 24u);
	EXPECT_EQ('x', nonce[0]);
	// The size is 1 for the x, then the digits, then 24 for the base64 text, so the digits take
	// size - 25. Those 24 characters encode 16 bytes: 22 characters and two padding signs.
	std::string digits = nonce.substr(1, nonce.size() - 25);
	std::string random = nonce.substr(nonce.size() - 24);
	EXPECT_EQ(std::string::npos, digits.find_first_not_of("0123456789")) << nonce;
	EXPECT_GE(digits.size(), 16u);
	EXPECT_EQ("==", random.substr(22));
	EXPECT_EQ(std::string::npos, random.substr(0, 22).find_first_not_of(
		"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"));

	std::string other;
	crypto.generateAndAppendNonce(other);
	EXPECT_NE(random, other.substr(other.size() - 24));
}

TEST_F(CryptoTest, ValidSignatureVerifies) {
	EXPECT_TRUE(verify(dir->file("public.pem"), readFile(dir->file("signature.bin")),
		readFile(dir->file("data.txt"))));
}

TEST_F(CryptoTest, OneFlippedByteFails) {
	std::string signature = readFile(dir->file("signature.bin"));
	std::string data = readFile(dir->file("data.txt"));

	std::string badData = data;
	badData[3] ^= 1;
	std::string badSignature = signature;
	// A 2048-bit RSA signature has 256 bytes, so index 100 lies inside it.
	badSignature[100] ^= 0x80;

	for (int i = 0; i < 2; i++) {
		::testing::internal::CaptureStderr();
		bool result = (i == 0)
			? verify(dir->file("public.pem"), signature, badData)
			: verify(dir->file("public.pem"), badSignature, data);
		std::string log = ::testing::internal::GetCapturedStderr();
		EXPECT_FALSE(result);
		// The log names the final step: key and setup were accepted, and the mismatch itself is
		// the cause.
		EXPECT_NE(std::string::npos, log.find("]: EVP_DigestVerifyFinal: ")) << log;
	}
}

TEST_F(CryptoTest, MissingOrUnsuitableKeyFile) {
	const std::string paths[] = {
		dir->file("nonexistent.pem"),
		dir->file("data.txt"),
		dir->file("ec-public.pem"),
	};
	// The EC file holds a valid public key, yet it has to be refused at loading, just like a file
	// without a key.
	for (const std::string &path: paths) {
		::testing::internal::CaptureStderr();
		EXPECT_FALSE(verify(path, readFile(dir->file("signature.bin")), "data"));
		std::string log = ::testing::internal::GetCapturedStderr();
		EXPECT_NE(std::string::npos, log.find("]: Failed to load public key at " + path + "\n"))
			<< log;
	}
}

TEST_F(CryptoTest, AFailedKeyLoadLeavesNoErrorForTheNextFailure) {
	// Reading a file that holds no key queues OpenSSL errors; left there,
	// they would be logged as the reason of the next, unrelated failure.
	const std::string paths[] = { dir->file("data.txt"), dir->file("ec-public.pem") };
	for (const std::string &path: paths) {
		SCOPED_TRACE(path);
		// The OpenSSL error queue belongs to the thread and outlives a test, so leftovers must go
		// before the check. ERR_peek_error reads without removing, and 0 means that the queue is
		// empty.
		ERR_clear_error();
		EVP_PKEY *key = crypto.loadPubKey(path.c_str());
		EXPECT_EQ(nullptr, key);
		crypto.freePubKey(key);
		EXPECT_EQ(0u, ERR_peek_error());

		::testing::internal::CaptureStderr();
		EXPECT_FALSE(verify(path, "x", "data"));
		::testing::internal::GetCapturedStderr();
		EXPECT_EQ(0u, ERR_peek_error());
	}
}

TEST_F(CryptoTest, NegativeSignatureLengthFails) {
	::testing::internal::CaptureStderr();
	// As a size_t, -1 would become a huge length; the call must return false instead.
	EXPECT_FALSE(crypto.verifySignature(dir->file("public.pem"), "x", -1, "data"));
	::testing::internal::GetCapturedStderr();
}

TEST_F(CryptoTest, AesRoundTrip) {
	const std::string inputs[] = { "A", std::string(16, 'b'), std::string(1000, 'c') };
	for (const std::string &input: inputs) {
		AESEncResult result;
		ASSERT_TRUE(crypto.encryptAES256(input.data(), input.size(), result));
		EXPECT_EQ(32u, result.keyLength);
		EXPECT_EQ(16u, result.ivLength);
		// Padding fills up to the next whole block and adds a full one when the input already ends
		// on a boundary: 1 byte gives 16, 16 give 32, 1000 give 1008.
		EXPECT_EQ((input.size() / 16 + 1) * 16, result.encryptedLength);

		EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
		// The 16 spare bytes are there because EVP_DecryptUpdate may write up to one block more
		// than its input.
		std::string plain(result.encryptedLength + 16, '\0');
		int length1 = 0, length2 = 0;
		ASSERT_EQ(1, EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), NULL, result.key, result.iv));
		ASSERT_EQ(1, EVP_DecryptUpdate(ctx, (unsigned char *) &plain[0], &length1,
			result.encrypted, result.encryptedLength));
		// Checks and strips the padding, and writes the rest behind the length1 bytes already
		// there, so the plain text has length1 + length2 bytes.
		ASSERT_EQ(1, EVP_DecryptFinal_ex(ctx, (unsigned char *) &plain[length1], &length2));
		EVP_CIPHER_CTX_free(ctx);
		plain.resize(length1 + length2);
		EXPECT_EQ(input, plain);

		crypto.freeAESEncrypted(result);
		EXPECT_EQ(NULL, result.encrypted);
		EXPECT_EQ(NULL, result.key);
		EXPECT_EQ(NULL, result.iv);
	}
}

TEST_F(CryptoTest, RsaOaepRoundTrip) {
	const std::string input = "secret payload";
	unsigned char *encrypted = NULL;
	size_t encryptedLength = 0;
	ASSERT_TRUE(crypto.encryptRSA((const unsigned char *) input.data(), input.size(),
		dir->file("public.pem"), &encrypted, encryptedLength));
	EXPECT_EQ(256u, encryptedLength);

	EVP_PKEY *key = loadPrivateKey();
	EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, NULL);
	ASSERT_EQ(1, EVP_PKEY_decrypt_init(ctx));
	// The padding can only be set after EVP_PKEY_decrypt_init, and has to match the one used for
	// encryption.
	ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING));
	unsigned char plain[256];
	size_t plainLength = sizeof(plain);
	ASSERT_EQ(1, EVP_PKEY_decrypt(ctx, plain, &plainLength, encrypted, encryptedLength));
	EXPECT_EQ(input, std::string((const char *) plain, plainLength));
	EVP_PKEY_CTX_free(ctx);
	EVP_PKEY_free(key);
	free(encrypted);
}

TEST_F(CryptoTest, RsaFailureLeavesNoBuffer) {
	// OAEP with SHA-1 fits at most 214 bytes into a 2048-bit key.
	std::string tooLong(300, 'x');
	// Non-zero start values show that a failed call resets both outputs rather than leaving them
	// alone.
	unsigned char *encrypted = (unsigned char *) 1;
	size_t encryptedLength = 1;
	::testing::internal::CaptureStderr();
	// OAEP needs 2 * 20 + 2 = 42 of the 256 bytes, so 300 bytes fail in the encryption step, after
	// the key was loaded.
	EXPECT_FALSE(crypto.encryptRSA((const unsigned char *) tooLong.data(), tooLong.size(),
		dir->file("public.pem"), &encrypted, encryptedLength));
	std::string log = ::testing::internal::GetCapturedStderr();
	EXPECT_EQ(NULL, encrypted);
	EXPECT_EQ(0u, encryptedLength);
	EXPECT_NE(std::string::npos, log.find("]: EVP_PKEY_encrypt (")) << log;

	::testing::internal::CaptureStderr();
	EXPECT_FALSE(crypto.encryptRSA((const unsigned char *) "x", 1,
		dir->file("missing.pem"), &encrypted, encryptedLength));
	log = ::testing::internal::GetCapturedStderr();
	EXPECT_NE(std::string::npos, log.find("Failed to load public key at "
		+ dir->file("missing.pem"))) << log;
}

} // anonymous namespace
