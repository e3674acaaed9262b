// One configuration error. Key names in the message stand between "{{" and
// "}}" so that translators can rename them (ConfigKit/Translator.h); the
// rendered message replaces every braced key by what a key processor returns.
// A plain value type, usable from any thread.
#ifndef _CORVANE_CONFIG_KIT_ERROR_H_
#define _CORVANE_CONFIG_KIT_ERROR_H_

#include <string>
#include <vector>
#include <ConfigKit/Common.h>

namespace ConfigKit {

class Error {
private:
	std::string rawMessage;

public:
	Error() { }
	explicit Error(const std::string &message)
		: rawMessage(message)
		{ }

	// Returns the key unchanged, so that a braced key renders bare.
	static std::string dummyKeyProcessor(const StaticString &key);

	// Each "{{key}}" is replaced by processor(key), scanning left to right;
	// replacement text is never scanned again. An opening "{{" without a
	// closing "}}" ends the scan, leaving the rest unchanged.
	std::string getMessage(const KeyProcessor &processor) const;
	std::string getMessage() const;

	const std::string &getRawMessage() const {
		return rawMessage;
	}
};

// The rendered messages joined with "; ".
std::string toString(const std::vector<Error> &errors);

} // namespace ConfigKit

#endif /* _CORVANE_CONFIG_KIT_ERROR_H_ */
