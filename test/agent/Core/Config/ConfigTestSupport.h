// Helpers of the core's configuration tests.
#ifndef _CORVANE_TEST_CORE_CONFIG_TEST_SUPPORT_H_
#define _CORVANE_TEST_CORE_CONFIG_TEST_SUPPORT_H_

#include <stdexcept>
#include <string>
#include <unistd.h>
#include "../../../cxx_supportlib/ConfigKit/JsonParse.h"

inline std::string
currentDir() {
	char buf[4096];
	if (getcwd(buf, sizeof(buf)) == nullptr) {
		throw std::runtime_error("getcwd failed");
	}
	return buf;
}

// `text` with every "ROOT" replaced by `root`.
inline std::string
withRoot(std::string text, const std::string &root) {
	size_t pos = 0;
	while ((pos = text.find("ROOT", pos)) != std::string::npos) {
		text.replace(pos, 4, root);
		pos += root.size();
	}
	return text;
}

#endif
