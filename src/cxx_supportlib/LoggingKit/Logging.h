// Log statements of the whole system: the eight levels, the statement macros,
// the separate file-descriptor log and the "[BUG] " report that aborts.
//
// A statement tests its level against the active LoggingKit::ConfigRealization
// (published by the LoggingKit::Context, see LoggingKit/Context.h), formats
// its line into a FastStringStream on the caller's stack and hands it to the
// target descriptor with plain write calls. No lock, no queue, no thread: any
// thread may log at any time, also before the context exists (then notice
// and more severe lines go to descriptor 2, the rest is dropped). A copy of
// the installed context's level lets a statement that does not pass cost a
// load and a compare, without a call.
#ifndef _CORVANE_LOGGING_KIT_LOGGING_H_
#define _CORVANE_LOGGING_KIT_LOGGING_H_

#include <atomic>
#include <ostream>
#include <ctime>
#include <boost/cstdint.hpp>
#include <StaticString.h>
#include <StrIntTools/FastStringStream.h>

namespace LoggingKit {

enum Level {
	CRIT   = 0,
	ERROR  = 1,
	WARN   = 2,
	NOTICE = 3,
	INFO   = 4,
	DEBUG  = 5,
	DEBUG2 = 6,
	DEBUG3 = 7,

	UNKNOWN_LEVEL = 99
};

// The level of every process until a configuration says otherwise.
const Level DEFAULT_LEVEL = NOTICE;

enum TargetType {
	STDERR_TARGET,
	FILE_TARGET,
	NO_TARGET,
	// Never produced by a realisation; seeing it is an internal fault.
	UNKNOWN_TARGET
};

enum FdClosePolicy {
	// Descriptor 2, or no target at all.
	NEVER_CLOSE,
	// A descriptor that the realisation opened or duplicated itself.
	ALWAYS_CLOSE,
	// A descriptor handed in by number: owned only once committed.
	CLOSE_WHEN_FINALIZED
};

class Context;
struct ConfigRealization;

// Holds the installed context, used as a `Context *`. Installing one (or
// null) publishes its level for the inline level test of every statement;
// install while no other thread changes the logging configuration.
class InstalledContext {
public:
	constexpr InstalledContext()
		: installed(nullptr)
		{ }

	InstalledContext &operator=(Context *newContext);

	operator Context *() const {
		return installed;
	}

	Context *operator->() const {
		return installed;
	}

	Context &operator*() const {
		return *installed;
	}

private:
	Context *installed;

	InstalledContext(const InstalledContext &) = delete;
	InstalledContext &operator=(const InstalledContext &) = delete;
};

// The one logging context of the process; null before LoggingKit::initialize()
// and after LoggingKit::shutdown() (LoggingKit/Context.h).
extern InstalledContext context;

// The level of the installed context's active realisation, DEFAULT_LEVEL
// without a context. Stored when a context is installed and right after the
// installed one commits a change; read relaxed: a statement racing a change
// on another thread sees the level before or after it, as it would see the
// realisation before or after it.
extern std::atomic<int> _installedLevel;

// The last failed assertion or bug report, for the crash report. The strings
// are never freed: the process is about to end.
struct AssertionFailureInfo {
	const char *filename;
	const char *function;
	const char *expression;
	unsigned int line;
};
extern AssertionFailureInfo lastAssertionFailure;


// "crit", "error", ... "debug3" or the digits "0" to "7" (exact, case
// sensitive); anything else gives UNKNOWN_LEVEL.
Level parseLevel(const StaticString &text);
// The level's name; "unknown" for any value outside 0-7.
StaticString levelToString(Level level);
// The active level; NOTICE while there is no context.
inline Level
getLevel() {
	return (Level) _installedLevel.load(std::memory_order_relaxed);
}
// Changes the level through a configuration change (LoggingKit/Context.cpp).
// A value outside 0-7 is ignored with a warning.
void setLevel(Level level);


// Writes all bytes with plain write() calls, retrying on EINTR and after short
// writes. Deliberately not the interruptible qel wrapper, so that a thread
// interruption never cuts a log line. Other errors silently drop the rest.
void writeExactWithoutQEL(int fd, const void *data, unsigned int size);

// The line prefix "[ N 2024-05-01 09:05:03.0421 1234/T5 age/Cor/Foo.cpp:100 ]: "
// computed from given values, without reading any clock or thread state.
void formatLogPrefix(std::ostream &stream, Level level, const struct tm &localTime,
	unsigned long long usec, long long pid, boost::uint64_t threadId,
	const char *file, unsigned int line);
// Appends `file` with every directory component cut to three characters,
// after dropping a leading "src/" and then "cxx_supportlib/".
void appendShortenedSourcePath(std::ostream &stream, const char *file);
// The calling thread's number in log lines: its qel thread number, or
// pthread_self() for threads that qel did not start.
boost::uint64_t currentLogThreadId();


// Internals of the statement macros below; not for direct use.

// The test made without a call; the statement's realisation has the final
// word (_passesLogLevel), for a change committed in between.
inline bool
_levelMayPass(Level level) {
	return __builtin_expect((int) level <= _installedLevel.load(std::memory_order_relaxed), 0);
}
bool _passesLogLevel(Context *context, Level level, ConfigRealization **outRealization);
// Stores the level of `context`'s active realisation (DEFAULT_LEVEL for
// null) in _installedLevel.
void _publishInstalledLevel(Context *context);
bool _shouldLogFileDescriptors(Context *context, ConfigRealization **outRealization);
void _prepareLogEntry(std::ostream &stream, Level level, const char *file, unsigned int line);
// To the realisation's target, or to descriptor 2 when it is null.
void _writeLogEntry(ConfigRealization *realization, const char *data, unsigned int size);
void _writeFileDescriptorLogEntry(ConfigRealization *realization, const char *data, unsigned int size);
char *_strdupFastStringStream(const FastStringStream<> &stream);
// Records the failure in lastAssertionFailure, logs "[BUG] " + message at
// level crit and aborts.
[[noreturn]] void _reportBug(const char *file, unsigned int line, const char *function,
	const FastStringStream<> &message);


} // namespace LoggingKit


// The message arguments are only evaluated when the level passes.
#define P_LOG_AT(level, file, line, expr) \
	do { \
		::LoggingKit::ConfigRealization *_pLogRlz; \
		if (::LoggingKit::_levelMayPass(level) \
			&& ::LoggingKit::_passesLogLevel(::LoggingKit::context, \
				(level), &_pLogRlz)) \
		{ \
			::FastStringStream<> _pLogStream; \
			::LoggingKit::_prepareLogEntry(_pLogStream, (level), (file), (line)); \
			_pLogStream << expr << "\n"; \
			::LoggingKit::_writeLogEntry(_pLogRlz, _pLogStream.data(), \
				_pLogStream.size()); \
		} \
	} while (false)

#define P_LOG(level, expr) P_LOG_AT(level, __FILE__, __LINE__, expr)

#define P_CRIT(expr)   P_LOG(::LoggingKit::CRIT, expr)
#define P_ERROR(expr)  P_LOG(::LoggingKit::ERROR, expr)
#define P_WARN(expr)   P_LOG(::LoggingKit::WARN, expr)
#define P_NOTICE(expr) P_LOG(::LoggingKit::NOTICE, expr)
#define P_INFO(expr)   P_LOG(::LoggingKit::INFO, expr)
#define P_DEBUG(expr)  P_LOG(::LoggingKit::DEBUG, expr)
#define P_DEBUG2(expr) P_LOG(::LoggingKit::DEBUG2, expr)
#define P_DEBUG3(expr) P_LOG(::LoggingKit::DEBUG3, expr)

// A broken internal invariant: logs "[BUG] " + message and aborts.
#define P_BUG(expr) \
	do { \
		::FastStringStream<> _pBugStream; \
		_pBugStream << expr; \
		::LoggingKit::_reportBug(__FILE__, __LINE__, __PRETTY_FUNCTION__, \
			_pBugStream); \
	} while (false)

// File-descriptor events go to "file_descriptor_log_target" whatever the
// level, and nowhere when it is not set.
#define P_LOG_FILE_DESCRIPTOR_EVENT_AT(file, line, expr) \
	do { \
		::LoggingKit::ConfigRealization *_pLogRlz; \
		if (::LoggingKit::_shouldLogFileDescriptors( \
			::LoggingKit::context, &_pLogRlz)) \
		{ \
			::FastStringStream<> _pLogStream; \
			::LoggingKit::_prepareLogEntry(_pLogStream, \
				::LoggingKit::DEBUG, (file), (line)); \
			_pLogStream << expr << "\n"; \
			::LoggingKit::_writeFileDescriptorLogEntry(_pLogRlz, \
				_pLogStream.data(), _pLogStream.size()); \
		} \
	} while (false)

#define P_LOG_FILE_DESCRIPTOR_OPEN_AT(fd, file, line) \
	P_LOG_FILE_DESCRIPTOR_EVENT_AT(file, line, "File descriptor opened: " << (fd))
#define P_LOG_FILE_DESCRIPTOR_CLOSE_AT(fd, file, line) \
	P_LOG_FILE_DESCRIPTOR_EVENT_AT(file, line, "File descriptor closed: " << (fd))
#define P_LOG_FILE_DESCRIPTOR_PURPOSE_AT(fd, file, line, expr) \
	P_LOG_FILE_DESCRIPTOR_EVENT_AT(file, line, "File descriptor purpose: " << (fd) << ": " << expr)

#define P_LOG_FILE_DESCRIPTOR_OPEN(fd) P_LOG_FILE_DESCRIPTOR_OPEN_AT(fd, __FILE__, __LINE__)
#define P_LOG_FILE_DESCRIPTOR_CLOSE(fd) P_LOG_FILE_DESCRIPTOR_CLOSE_AT(fd, __FILE__, __LINE__)
#define P_LOG_FILE_DESCRIPTOR_PURPOSE(fd, expr) \
	P_LOG_FILE_DESCRIPTOR_PURPOSE_AT(fd, __FILE__, __LINE__, expr)

#endif /* _CORVANE_LOGGING_KIT_LOGGING_H_ */
