/*
 * Implements what the log statement macros call: the level test, the line prefix and the write.
 * _passesLogLevel() hands back the realisation it tested, and the same pointer goes on to
 * _writeLogEntry(), so test and write agree even if a commit comes in between. Without a context
 * the default level applies and lines go to descriptor 2. _installedLevel mirrors the active level
 * for the inline test, so it has to be published again whenever the context or its realisation
 * changes. _reportBug() writes one last line and aborts.
 */
#include <LoggingKit/Logging.h>
#include <LoggingKit/Context.h>
#include <qel/thread_local_context.h>
#include <StrIntTools/StrIntUtils.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

namespace LoggingKit {

// This and _installedLevel are constant-initialised, so constructors of static objects elsewhere
// can already log.
InstalledContext context;
std::atomic<int> _installedLevel(DEFAULT_LEVEL);
AssertionFailureInfo lastAssertionFailure = { nullptr, nullptr, nullptr, 0 };

namespace {

// The letter goes into the line prefix; name and digit are the two spellings that parseLevel
// accepts.
struct LevelInfo {
	const char *name;
	const char *digit;
	const char *letter;
};

// Indexed by level.
const LevelInfo LEVELS[] = {
	{ "crit",   "0", "C"  },
	{ "error",  "1", "E"  },
	{ "warn",   "2", "W"  },
	{ "notice", "3", "N"  },
	{ "info",   "4", "I"  },
	{ "debug",  "5", "D"  },
	{ "debug2", "6", "D2" },
	{ "debug3", "7", "D3" }
};
const int NUM_LEVELS = sizeof(LEVELS) / sizeof(LEVELS[0]);

const char BUG_PREFIX[] = "[BUG] ";

// Guards the indexing of LEVELS; UNKNOWN_LEVEL (99), for one, is refused.
bool isKnownLevel(int level) {
	return level >= 0 && level < NUM_LEVELS;
}

} // namespace


// The index of the match is the level itself, so "2" and "warn" both give WARN. The order of
// LEVELS must therefore follow the enum.
Level
parseLevel(const StaticString &text) {
	for (int i = 0; i < NUM_LEVELS; i++) {
		if (text == LEVELS[i].name || text == LEVELS[i].digit) {
			return (Level) i;
		}
	}
	return UNKNOWN_LEVEL;
}

StaticString
levelToString(Level level) {
	if (isKnownLevel(level)) {
		return LEVELS[level].name;
	} else {
		return "unknown";
	}
}

// The new context's realisation is read at once, so the context must be fully constructed.
// Installing null puts the inline level back to DEFAULT_LEVEL.
InstalledContext &
InstalledContext::operator=(Context *newContext) {
	installed = newContext;
	_publishInstalledLevel(newContext);
	return *this;
}


void
writeExactWithoutQEL(int fd, const void *data, unsigned int size) {
	const char *pos = (const char *) data;
	unsigned int remaining = size;
	while (remaining > 0) {
		ssize_t ret = ::write(fd, pos, remaining);
		if (ret == -1) {
			if (errno == EINTR) {
				continue;
			}
			// Nowhere to report a failing log target; drop the rest.
			return;
		}
		// After a short write the loop goes on with the rest: if 60 of 100 bytes went out, the
		// next call starts at offset 60 with 40 remaining.
		pos += ret;
		remaining -= (unsigned int) ret;
	}
}


// "src/cxx_supportlib/LoggingKit/Config.cpp" comes out as "Log/Config.cpp". The part after the
// last separator is kept whole.
void
appendShortenedSourcePath(std::ostream &stream, const char *file) {
	if (strncmp(file, "src/", 4) == 0) {
		file += 4;
		if (strncmp(file, "cxx_supportlib/", 15) == 0) {
			file += 15;
		}
	}

	const char *componentBegin = file;
	const char *pos = file;
	while (*pos != '\0') {
		if (*pos == '/' || *pos == '\\') {
			// A component shorter than three characters is written as it is, and the empty one
			// before a leading slash writes nothing.
			size_t len = pos - componentBegin;
			stream.write(componentBegin, len < 3 ? len : 3);
			stream.write(pos, 1);
			componentBegin = pos + 1;
		}
		pos++;
	}
	stream.write(componentBegin, pos - componentBegin);
}

void
formatLogPrefix(std::ostream &stream, Level level, const struct tm &localTime,
	unsigned long long usec, long long pid, boost::uint64_t threadId,
	const char *file, unsigned int line)
{
	// Real dates fit; an absurd one is cut rather than overflowing.
	char dateTime[32];
#pragma GCC diagnostic push
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
	// struct tm counts years from 1900 and months from 0, so 124 and 4 print as 2024-05. The
	// fraction is in units of 100 microseconds: 42100 gives 421, printed as 0421.
	snprintf(dateTime, sizeof(dateTime), "%d-%02d-%02d %02d:%02d:%02d.%04llu",
		localTime.tm_year + 1900, localTime.tm_mon + 1, localTime.tm_mday,
		localTime.tm_hour, localTime.tm_min, localTime.tm_sec,
		usec / 100);
#pragma GCC diagnostic pop

	// At most 13 base-36 digits for 64 bits, plus NUL.
	char threadIdText[16];
	// Base 36 keeps large thread numbers short; 36 itself is written as 10.
	integerToOtherBase<boost::uint64_t, 36>(threadId, threadIdText, sizeof(threadIdText));

	stream << "[ ";
	// An unknown level leaves the letter out instead of reading past the table.
	if (isKnownLevel(level)) {
		stream << LEVELS[level].letter;
	}
	stream << " " << dateTime << " " << std::dec << pid << "/T" << threadIdText << " ";
	appendShortenedSourcePath(stream, file);
	stream << ":" << line << " ]: ";
}

boost::uint64_t
currentLogThreadId() {
	qel::thread_local_context *ctx = qel::get_thread_local_context();
	if (ctx != nullptr) {
		return ctx->number;
	} else {
		return (boost::uint64_t) pthread_self();
	}
}


// Lower numbers are more severe: with the level at INFO (4), WARN (2) passes and DEBUG (5) does
// not. A null realisation handed back here makes _writeLogEntry use descriptor 2.
bool
_passesLogLevel(Context *context, Level level, ConfigRealization **outRealization) {
	if (context != nullptr) {
		ConfigRealization *realization = context->getConfigRealization();
		*outRealization = realization;
		return (int) level <= (int) realization->level;
	} else {
		*outRealization = nullptr;
		return (int) level <= (int) DEFAULT_LEVEL;
	}
}

void
_publishInstalledLevel(Context *context) {
	int level = DEFAULT_LEVEL;
	if (context != nullptr) {
		level = context->getConfigRealization()->level;
	}
	_installedLevel.store(level, std::memory_order_relaxed);
}

// Without a context the out parameter is left unset, so a caller may use it only after a true
// result.
bool
_shouldLogFileDescriptors(Context *context, ConfigRealization **outRealization) {
	if (context == nullptr) {
		return false;
	}
	ConfigRealization *realization = context->getConfigRealization();
	*outRealization = realization;
	return realization->fileDescriptorLogTargetType != NO_TARGET;
}

void
_prepareLogEntry(std::ostream &stream, Level level, const char *file, unsigned int line) {
	struct timeval tv;
	struct tm localTime;
	gettimeofday(&tv, nullptr);
	// localtime_r fills the local struct, whereas localtime may share one buffer between threads.
	localtime_r(&tv.tv_sec, &localTime);
	formatLogPrefix(stream, level, localTime, tv.tv_usec, getpid(),
		currentLogThreadId(), file, line);
}

void
_writeLogEntry(ConfigRealization *realization, const char *data, unsigned int size) {
	if (realization != nullptr) {
		writeExactWithoutQEL(realization->targetFd, data, size);
	} else {
		writeExactWithoutQEL(STDERR_FILENO, data, size);
	}
}

void
_writeFileDescriptorLogEntry(ConfigRealization *configRealization, const char *data,
	unsigned int size)
{
	// Call this only after _shouldLogFileDescriptors returned true for the realisation. NO_TARGET
	// comes with descriptor -1 and would trip the last of these assertions.
	assert(configRealization != NULL);
	assert(configRealization->fileDescriptorLogTargetType != UNKNOWN_TARGET);
	assert(configRealization->fileDescriptorLogTargetFd != -1);
	writeExactWithoutQEL(configRealization->fileDescriptorLogTargetFd, data, size);
}

// Makes a NUL-terminated copy that the caller owns, or returns null when memory runs out.
char *
_strdupFastStringStream(const FastStringStream<> &stream) {
	size_t size = stream.size();
	char *result = (char *) malloc(size + 1);
	if (result != nullptr) {
		memcpy(result, stream.data(), size);
		result[size] = '\0';
	}
	return result;
}

void
_reportBug(const char *file, unsigned int line, const char *function,
	const FastStringStream<> &message)
{
	// Recorded before anything is written, so the details are in place even if logging the message
	// fails.
	char *messageCopy = _strdupFastStringStream(message);
	lastAssertionFailure.filename = file;
	lastAssertionFailure.function = function;
	lastAssertionFailure.expression = messageCopy;
	lastAssertionFailure.line = line;

	ConfigRealization *realization = nullptr;
	if (context != nullptr) {
		realization = context->getConfigRealization();
		// Not even CRIT (0) passes a negative level, so the process then ends without a line.
		if ((int) realization->level < 0) {
			abort();
		}
	}

	FastStringStream<> stream;
	_prepareLogEntry(stream, CRIT, file, line);
	stream << BUG_PREFIX;
	stream.write(message.data(), message.size());
	stream << "\n";
	_writeLogEntry(realization, stream.data(), stream.size());
	abort();
}

} // namespace LoggingKit
