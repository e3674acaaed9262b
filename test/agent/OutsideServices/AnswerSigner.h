// The test's own answer-signing key pair, made with the openssl command in
// a scratch directory, and the signed answers of a security-check service
// built with it.
#ifndef _CORVANE_TEST_OUTSIDE_SERVICES_ANSWER_SIGNER_H_
#define _CORVANE_TEST_OUTSIDE_SERVICES_ANSWER_SIGNER_H_

#include <string>
#include <json/json.h>
#include <openssl/evp.h>

namespace OutsideServicesTest {

// Runs a shell command quietly; throws std::runtime_error when it fails.
void runCommand(const std::string &command);

class AnswerSigner {
public:
	// Makes "<dir>/signing-key.pem" and its public half at `publicKeyPath`.
	AnswerSigner(const std::string &dir, const std::string &publicKeyPath);
	~AnswerSigner();
	AnswerSigner(const AnswerSigner &) = delete;
	AnswerSigner &operator=(const AnswerSigner &) = delete;

	// Base64 of the RSA/SHA-256 signature over `text`.
	std::string signBase64(const std::string &text) const;
	// {"data": base64(dataText), "signature": over the Base64 text}, compact.
	std::string signedAnswer(const std::string &dataText) const;
	std::string signedAnswer(const Json::Value &data) const;

private:
	EVP_PKEY *key;
};

std::string base64(const std::string &bytes);
std::string compactJson(const Json::Value &value);

} // namespace OutsideServicesTest

#endif
