// Helpers shared by the unit tests: paths of the build and a scratch
// directory that removes itself.
#ifndef _CORVANE_TEST_SUPPORT_H_
#define _CORVANE_TEST_SUPPORT_H_

#include <string>

namespace TestSupport {

// Absolute path of the CorvaneAgent executable of this build.
std::string agentBinary();
// Absolute path of the source tree's root.
std::string sourceRoot();

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object dies. Not copyable.
class TempDir {
public:
	TempDir();
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	const std::string &path() const { return dir; }
	// path() + "/" + name
	std::string file(const std::string &name) const;

private:
	std::string dir;
};

// Writes `content` to `path`, replacing it; throws std::runtime_error on failure.
void writeFile(const std::string &path, const std::string &content);
// Reads the whole file; throws std::runtime_error on failure.
std::string readFile(const std::string &path);

} // namespace TestSupport

#endif
