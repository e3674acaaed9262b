// Helpers shared by the unit tests: paths of the build and a scratch
// directory that removes itself.
#ifndef _CORVANE_TEST_SUPPORT_H_
#define _CORVANE_TEST_SUPPORT_H_

#include <ctime>
#include <functional>
#include <map>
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

// Death tests in the "threadsafe" style re-run the fixture in a new
// process that dies without running destructors, so the temporary
// directories it creates would stay behind. While this lives, TMPDIR points
// into `parent`, so that they are created inside it and go with it. Create
// it before starting threads: setenv() is not thread-safe.
class TmpdirInside {
public:
	explicit TmpdirInside(const TempDir &parent);
	~TmpdirInside();
	TmpdirInside(const TmpdirInside &) = delete;
	TmpdirInside &operator=(const TmpdirInside &) = delete;

private:
	bool hadOld;
	std::string old;
};

// Writes `content` to `path`, replacing it; throws std::runtime_error on failure.
void writeFile(const std::string &path, const std::string &content);
// Reads the whole file; throws std::runtime_error on failure.
std::string readFile(const std::string &path);

// This process's open descriptors and what each points to (a path, or
// "socket:[inode]" and the like), without the listing's own.
std::map<int, std::string> openDescriptors();
// How many there are: a test compares two counts, to show none were leaked.
unsigned int openDescriptorCount();
// Empty when as many descriptors are open as in `atStart` (within `msec`:
// a descriptor another thread holds for a moment is not taken for a leak),
// else both listings ("at the start 3 -> /dev/null, 5 -> socket:[123]; now
// ...") for the failure message.
std::string descriptorsChangedSince(const std::map<int, std::string> &atStart,
	unsigned int msec = 3000);
// How many of this process's descriptors point into the directory `dir`.
unsigned int descriptorsInto(const std::string &dir);

// `t` as an HTTP date (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT").
std::string httpDate(time_t t);

// Polls `condition` every 10 ms for up to `msec`, then once more; whether
// it held.
bool waitUntil(const std::function<bool()> &condition, unsigned int msec);

} // namespace TestSupport

#endif
