/*
 * Maps single keys between outer and inner names by testing for one prefix, which is set once and
 * then stays fixed.
 */
#include <ConfigKit/PrefixTranslator.h>
#include <StrIntTools/StrIntUtils.h>
#include <cassert>

namespace ConfigKit {

void
PrefixTranslator::setPrefixAndFinalize(const std::string &_prefix) {
	assert(!finalized);
	prefix = _prefix;
	finalized = true;
}

std::string
PrefixTranslator::translateOne(const StaticString &key) const {
	assert(finalized);
	// With prefix "p_", "p_x" gives "x", while "y" is returned as it is.
	if (startsWith(key, prefix)) {
		return key.substr(prefix.size()).toString();
	} else {
		return key.toString();
	}
}

std::string
PrefixTranslator::reverseTranslateOne(const StaticString &key) const {
	assert(finalized);
	if (startsWith(key, prefix)) {
		return key.toString();
	} else {
		return prefix + key;
	}
}

} // namespace ConfigKit
