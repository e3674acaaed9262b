/*
 * Creates an RSA key pair with the openssl command and signs JSON answers with it. The constructor
 * writes both key files and loads the private one, which stays in memory until the destructor
 * frees it. signedAnswer() encodes the data as Base64 and has signBase64() sign that encoded text,
 * not the raw bytes, so a receiver must verify before decoding.
 */
#include "AnswerSigner.h"
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <openssl/pem.h>
#include <StrIntTools/Base64.h>
#include <Utils/JsonUtils.h>

namespace OutsideServicesTest {

void
runCommand(const std::string &command) {
	std::string quiet = command + " >/dev/null 2>&1";
	// Any nonzero status counts as failure, including the -1 that system() returns when it cannot
	// start a child.
	if (system(quiet.c_str()) != 0) {
		throw std::runtime_error("command failed: " + command);
	}
}

AnswerSigner::AnswerSigner(const std::string &dir, const std::string &publicKeyPath) {
	std::string privatePath = dir + "/signing-key.pem";
	runCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + privatePath);
	runCommand("openssl pkey -in " + privatePath + " -pubout -out " + publicKeyPath);
	FILE *f = fopen(privatePath.c_str(), "r");
	if (f == NULL) {
		throw std::runtime_error("cannot open " + privatePath);
	}
	key = PEM_read_PrivateKey(f, NULL, NULL, NULL);
	fclose(f);
	if (key == NULL) {
		throw std::runtime_error("cannot read " + privatePath);
	}
}

AnswerSigner::~AnswerSigner() {
	EVP_PKEY_free(key);
}

std::string
AnswerSigner::signBase64(const std::string &text) const {
	std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
	size_t length = 0;
	// With no output buffer, EVP_DigestSign() just reports the largest possible signature length;
	// the second call does the signing.
	if (EVP_DigestSignInit(ctx.get(), NULL, EVP_sha256(), NULL, key) != 1
	 || EVP_DigestSign(ctx.get(), NULL, &length,
		(const unsigned char *) text.data(), text.size()) != 1)
	{
		throw std::runtime_error("cannot sign");
	}
	std::string signature(length, '\0');
	if (EVP_DigestSign(ctx.get(), (unsigned char *) &signature[0], &length,
		(const unsigned char *) text.data(), text.size()) != 1)
	{
		throw std::runtime_error("cannot sign");
	}
	// The signature may be shorter than the reported maximum, so the surplus bytes are cut off.
	signature.resize(length);
	return base64(signature);
}

std::string
AnswerSigner::signedAnswer(const std::string &dataText) const {
	Json::Value answer;
	answer["data"] = base64(dataText);
	answer["signature"] = signBase64(answer["data"].asString());
	return compactJson(answer);
}

std::string
AnswerSigner::signedAnswer(const Json::Value &data) const {
	return signedAnswer(compactJson(data));
}

std::string
base64(const std::string &bytes) {
	return modp::b64_encode(bytes.data(), bytes.size());
}

std::string
compactJson(const Json::Value &value) {
	return stringifyJson(value);
}

} // namespace OutsideServicesTest
