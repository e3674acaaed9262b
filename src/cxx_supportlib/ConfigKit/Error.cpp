/*
 * Renders error messages by replacing braced keys in a copy of the raw text, so one Error can be
 * rendered repeatedly with different processors.
 */
#include <ConfigKit/Error.h>

namespace ConfigKit {

std::string
Error::dummyKeyProcessor(const StaticString &key) {
	return key.toString();
}

std::string
Error::getMessage(const KeyProcessor &processor) const {
	std::string result = rawMessage;
	std::string::size_type pos = 0;
	while (true) {
		std::string::size_type begin = result.find("{{", pos);
		if (begin == std::string::npos) {
			break;
		}
		std::string::size_type end = result.find("}}", begin + 2);
		if (end == std::string::npos) {
			break;
		}
		std::string key = result.substr(begin + 2, end - begin - 2);
		std::string replacement = processor(key);
		result.replace(begin, end + 2 - begin, replacement);
		// Resuming behind the inserted text guarantees an end: if "{{a}} x" becomes "{{b}} x", pos
		// is 5 and no braces remain, while restarting at 0 could go on forever.
		pos = begin + replacement.size();
	}
	return result;
}

std::string
Error::getMessage() const {
	return getMessage(dummyKeyProcessor);
}

std::string
toString(const std::vector<Error> &errors) {
	std::string result;
	std::vector<Error>::const_iterator it;
	for (it = errors.begin(); it != errors.end(); it++) {
		if (it != errors.begin()) {
			result.append("; ");
		}
		result.append(it->getMessage());
	}
	return result;
}

} // namespace ConfigKit
