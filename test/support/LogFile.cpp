/*
 * Installs a file-backed logging context as the process-wide one for a test to read back, and
 * counts directory entries and, through them, threads.
 */
#include "LogFile.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <ConfigKit/ConfigKit.h>
#include <ConfigKit/DummyTranslator.h>
#include <LoggingKit/LoggingKit.h>
#include <TestSupport.h>

namespace TestSupport {

LogFile::LogFile(const std::string &path, const std::string &level)
	: logPath(path)
{
	Json::Value config(Json::objectValue);
	config["level"] = level;
	config["target"] = path;
	config["redirect_stderr"] = false;
	context.reset(new LoggingKit::Context(config, ConfigKit::DummyTranslator()));
	LoggingKit::context = context.get();
}

LogFile::~LogFile() {
	// Cleared before the member it points to is destroyed, so that the global is not left
	// dangling.
	LoggingKit::context = nullptr;
}

void
changeLogConfig(const Json::Value &updates) {
	std::vector<ConfigKit::Error> errors;
	LoggingKit::ConfigChangeRequest request;
	// A refusal returns from here, so the commit is not reached.
	ASSERT_TRUE(LoggingKit::context->prepareConfigChange(updates, errors, request))
		<< ConfigKit::toString(errors);
	LoggingKit::context->commitConfigChange(request);
}

off_t
LogFile::size() const {
	struct stat buf;
	return stat(logPath.c_str(), &buf) == 0 ? buf.st_size : 0;
}

std::string
LogFile::since(off_t offset) const {
	std::string all = readFile(logPath);
	// With size() at 120 before 30 more bytes are logged, since(120) gives those 30; an offset at
	// or past the end gives an empty string.
	return all.size() > (size_t) offset ? all.substr(offset) : std::string();
}

int
countEntries(const char *path) {
	DIR *dir = opendir(path);
	int count = 0;
	if (dir == nullptr) {
		return -1;
	}
	while (struct dirent *ent = readdir(dir)) {
		if (ent->d_name[0] != '.') {
			count++;
		}
	}
	closedir(dir);
	return count;
}

int
countThreads() {
	return countEntries("/proc/self/task");
}

int
settledThreadCount(int expected, unsigned int msec) {
	waitUntil([expected]() { return countThreads() == expected; }, msec);
	// Counted again, so that on a timeout the caller gets the actual number to compare.
	return countThreads();
}

} // namespace TestSupport
