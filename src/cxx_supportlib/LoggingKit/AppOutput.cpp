/*
 * Turns a message from an application process into one log line, sends it to the agent's log
 * target and, if given, the group's own file, and can keep the bare message in memory. The first
 * step takes the settings from the current context and picks a buffer; the second formats the line
 * and hands it out. The in-memory store holds, per group, a bounded list of process messages and
 * the latest lines of watched files. Its readers and writers share one table and take the
 * context's lock around each access.
 */
#include <LoggingKit/AppOutput.h>
#include <LoggingKit/Context.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/StrIntUtils.h>
#include <SystemTools/SystemTime.h>

#include <boost/thread/locks.hpp>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace LoggingKit {

namespace {

const unsigned int STACK_BUFFER_SIZE = 1024;
// "App " + " " + ": " + "\n", plus one spare byte.
const unsigned int LINE_OVERHEAD = 9;
const char COMBINED_LOG_KEY[] = "Application process log (combined)";

bool
isUsableTableKey(const StaticString &key) {
	return !key.empty() && key.size() <= StringKeyTable<bool>::MAX_KEY_LENGTH;
}

char *
appendBytes(char *pos, const char *data, unsigned int size) {
	memcpy(pos, data, size);
	return pos + size;
}

} // namespace


void
logAppOutput(const HashedStaticString &appGroupName, pid_t pid,
	const StaticString &channelName, const char *message, unsigned int messageLen,
	AppLogFile *appLogFile)
{
	if (messageLen == 0) {
		return;
	}

	// With no context yet, lines go to standard error with the prefix and are not saved.
	int targetFd;
	bool saveLog, prefixLogs;
	Context *ctx = context;
	if (ctx != nullptr) {
		ConfigRealization *realization = ctx->getConfigRealization();
		// Returning here drops the message everywhere: the group's own file and the in-memory
		// store do not get it either.
		if (realization->level < realization->appOutputLogLevel) {
			return;
		}
		targetFd = realization->targetFd;
		saveLog = realization->saveLog;
		prefixLogs = !realization->disableLogPrefix;
	} else {
		targetFd = STDERR_FILENO;
		saveLog = false;
		prefixLogs = true;
	}

	// Room for the longest 32-bit value, 11 characters, and the terminating null.
	char pidText[sizeof("-2147483648")];
	unsigned int pidLen = snprintf(pidText, sizeof(pidText), "%d", (int) pid);

	// Summed in 64 bits so that long inputs cannot wrap it. The prefix is counted even when it is
	// disabled, which makes this an upper bound. A 6-byte channel name, a 4-digit pid and a
	// 1004-byte message give 1023 and use the stack; one byte more gives 1024 and uses the heap.
	unsigned long long size = (unsigned long long) channelName.size() + messageLen
		+ LINE_OVERHEAD + pidLen;
	if (size >= STACK_BUFFER_SIZE) {
		std::vector<char> buffer(size);
		realLogAppOutput(appGroupName, targetFd, &buffer[0], size, pidText, pidLen,
			channelName.data(), channelName.size(), message, messageLen,
			appLogFile, saveLog, prefixLogs);
	} else {
		char buffer[STACK_BUFFER_SIZE];
		realLogAppOutput(appGroupName, targetFd, buffer, sizeof(buffer), pidText, pidLen,
			channelName.data(), channelName.size(), message, messageLen,
			appLogFile, saveLog, prefixLogs);
	}
}

void
realLogAppOutput(const HashedStaticString &appGroupName, int targetFd,
	char *buffer, unsigned int bufferSize,
	const char *pidText, unsigned int pidLen,
	const char *channelName, unsigned int channelLen,
	const char *message, unsigned int messageLen,
	AppLogFile *appLogFile, bool saveLog, bool prefixLogs)
{
	char *pos = buffer;
	if (prefixLogs) {
		// One less than LINE_OVERHEAD, because the spare byte is never written.
		assert(bufferSize >= channelLen + messageLen + pidLen + LINE_OVERHEAD - 1);
		pos = appendBytes(pos, "App ", 4);
		pos = appendBytes(pos, pidText, pidLen);
		pos = appendBytes(pos, " ", 1);
		pos = appendBytes(pos, channelName, channelLen);
		pos = appendBytes(pos, ": ", 2);
	} else {
		assert(bufferSize >= messageLen + 1);
	}
	pos = appendBytes(pos, message, messageLen);
	pos = appendBytes(pos, "\n", 1);

	Context *ctx = context;
	if (ctx != nullptr && saveLog) {
		// The store gets the message without prefix or newline; the pid text becomes its source
		// id.
		ctx->saveNewLog(appGroupName, pidText, pidLen, message, messageLen);
	}
	if (appLogFile != nullptr) {
		// The line is complete, newline included, before it is passed on, so the file's lock, held
		// for the whole write, keeps lines of concurrent readers apart.
		appLogFile->write(buffer, pos - buffer);
	}
	writeExactWithoutQEL(targetFd, buffer, pos - buffer);
}


// The caller must hold `syncher` and keep it for as long as it uses the returned reference, which
// points into the shared table.
Context::AppGroupLog &
Context::findOrCreateAppGroupLog(const HashedStaticString &appGroupName) {
	AppGroupLog *log;
	if (!logStore.lookup(appGroupName, &log)) {
		AppGroupLog fresh;
		// A default-constructed circular buffer has capacity 0 and would silently discard each
		// push, so the capacity is set before the log is stored.
		fresh.pidLog.set_capacity(APP_GROUP_LOG_CAPACITY);
		log = &logStore.insert(appGroupName, fresh)->value;
	}
	return *log;
}

void
Context::saveNewLog(const HashedStaticString &appGroupName, const char *sourceId,
	unsigned int sourceLen, const char *line, unsigned int lineLen)
{
	// Group names come from requests; the store's table takes no others.
	if (!isUsableTableKey(appGroupName)) {
		return;
	}

	// Built before the lock is taken to keep the locked part short. Two threads may therefore
	// store their entries in a different order than their timestamps.
	TimestampedLog entry;
	entry.timestamp = SystemTime::getUsec();
	entry.sourceId.assign(sourceId, sourceLen);
	entry.lineText.assign(line, lineLen);

	boost::lock_guard<boost::mutex> l(syncher);
	// Once the buffer is full, each push overwrites the oldest entry.
	findOrCreateAppGroupLog(appGroupName).pidLog.push_back(entry);
}

void
Context::saveMonitoredFileLog(const HashedStaticString &appGroupName, const char *path,
	unsigned int pathLen, const char *content, unsigned int contentLen)
{
	HashedStaticString pathKey(path, pathLen);
	// Both names become table keys, so an empty or overlong path discards the content just as an
	// unusable group name does.
	if (!isUsableTableKey(appGroupName) || !isUsableTableKey(pathKey)) {
		return;
	}

	std::vector<std::string> lines;
	split(StaticString(content, contentLen), '\n', lines);

	boost::lock_guard<boost::mutex> l(syncher);
	AppGroupLog &groupLog = findOrCreateAppGroupLog(appGroupName);
	boost::circular_buffer<std::string> *fileLog;
	if (!groupLog.watchFileLog.lookup(pathKey, &fileLog)) {
		fileLog = &groupLog.watchFileLog.insert(pathKey,
			boost::circular_buffer<std::string>(WATCH_FILE_LOG_CAPACITY))->value;
	}
	// New content replaces the old instead of adding to it. If there are more lines than the
	// capacity, the pushes overwrite the earliest, so the end of the content is what remains.
	fileLog->clear();
	std::vector<std::string>::const_iterator it;
	for (it = lines.begin(); it != lines.end(); it++) {
		fileLog->push_back(*it);
	}
}

Json::Value
Context::convertLog() const {
	// Held for the whole walk, since both iterators run over tables that other threads may insert
	// into; logging threads that save messages wait meanwhile.
	boost::lock_guard<boost::mutex> l(syncher);
	Json::Value result(Json::objectValue);

	StringKeyTable<AppGroupLog>::ConstIterator it(logStore);
	while (*it != nullptr) {
		const AppGroupLog &groupLog = it.getValue();
		Json::Value groupDoc(Json::objectValue);

		Json::Value combined(Json::arrayValue);
		boost::circular_buffer<TimestampedLog>::const_iterator lit;
		for (lit = groupLog.pidLog.begin(); lit != groupLog.pidLog.end(); lit++) {
			Json::Value entry(Json::objectValue);
			entry["source_id"] = lit->sourceId;
			// Microseconds need the 64-bit type: 32 bits would overflow after about 71 minutes.
			entry["timestamp"] = (Json::UInt64) lit->timestamp;
			entry["line"] = lit->lineText;
			combined.append(entry);
		}
		// Set even when empty, so a group known only from watched files still has this key, with
		// an empty array. The file paths become further keys of the same object.
		groupDoc[COMBINED_LOG_KEY] = combined;

		StringKeyTable< boost::circular_buffer<std::string> >::ConstIterator
			fit(groupLog.watchFileLog);
		while (*fit != nullptr) {
			Json::Value lines(Json::arrayValue);
			const boost::circular_buffer<std::string> &fileLog = fit.getValue();
			boost::circular_buffer<std::string>::const_iterator sit;
			for (sit = fileLog.begin(); sit != fileLog.end(); sit++) {
				lines.append(*sit);
			}
			groupDoc[fit.getKey().toString()] = lines;
			fit.next();
		}

		result[it.getKey().toString()] = groupDoc;
		it.next();
	}
	return result;
}

} // namespace LoggingKit
