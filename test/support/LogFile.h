// The agent's log in a file, for tests that read what was logged, and the
// counts of open descriptors and threads that tests compare before and
// after.
#ifndef _CORVANE_TEST_LOG_FILE_H_
#define _CORVANE_TEST_LOG_FILE_H_

#include <memory>
#include <string>
#include <sys/types.h>

#include <LoggingKit/Context.h>

namespace TestSupport {

// A logging context at `level` writing to `path` (standard error left
// alone), installed as LoggingKit::context while this lives.
class LogFile {
public:
	LogFile(const std::string &path, const std::string &level);
	~LogFile();
	LogFile(const LogFile &) = delete;
	LogFile &operator=(const LogFile &) = delete;

	const std::string &path() const { return logPath; }
	// The file's current size: where what is logged next starts.
	off_t size() const;
	// What was logged from `offset` on.
	std::string since(off_t offset) const;

private:
	std::string logPath;
	std::unique_ptr<LoggingKit::Context> context;
};

// Applies `updates` to LoggingKit::context as a live configuration change
// (prepare, then commit); a test failure, listing the errors, when the
// change is refused.
void changeLogConfig(const Json::Value &updates);

// The entries of `dir` whose names do not start with "."; -1 when it
// cannot be opened.
int countEntries(const char *dir);
int countThreads();
// countThreads() once it is `expected`, or after `msec` whatever it is
// then. For a count after joins: the kernel wakes a joiner before it has
// reaped the thread, which stays listed for a moment.
int settledThreadCount(int expected, unsigned int msec = 5000);

} // namespace TestSupport

#endif
