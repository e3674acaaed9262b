// DisposableTexts: texts on the heap that a test hands out as views, then
// overwrites and frees, to show that an object which claims to own its
// texts no longer points at their sources: a view left behind reads wrong
// text, and under the address sanitizer its read is reported as a use
// after free.
#ifndef _CORVANE_TEST_DISPOSABLE_TEXTS_H_
#define _CORVANE_TEST_DISPOSABLE_TEXTS_H_

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <StaticString.h>

namespace TestSupport {

class DisposableTexts {
public:
	// A view of a fresh heap copy of `text`, valid until destroy().
	StaticString add(const std::string &text) {
		buffers.emplace_back(new std::string(text));
		return StaticString(*buffers.back());
	}

	// Overwrites every text with "X" bytes, then frees them.
	void destroy() {
		for (auto &buffer: buffers) {
			std::memset(&(*buffer)[0], 'X', buffer->size());
		}
		buffers.clear();
	}

private:
	std::vector<std::unique_ptr<std::string>> buffers;
};

} // namespace TestSupport

#endif
