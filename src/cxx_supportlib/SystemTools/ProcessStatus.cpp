#include <SystemTools/ProcessStatus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <Exceptions.h>

namespace {

// A status file is about 1.5 KiB, a stat line a few hundred bytes; the
// fields we need come first in both.
const size_t PROC_FILE_BUFFER_SIZE = 8192;

// Reads /proc/<pid>/<name> into `text` with one open and one read (the
// kernel hands such a file out whole). Returns 0, or the errno of the
// failure; ESRCH or ENOENT when the process is gone.
// Plain system calls: nothing here blocks, and an interruption point
// between the open and the close would leak the descriptor.
int
readProcFile(const std::string &path, std::string &text) {
	int fd;
	do {
		fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	} while (fd == -1 && errno == EINTR);
	if (fd == -1) {
		return errno;
	}
	char buffer[PROC_FILE_BUFFER_SIZE];
	ssize_t size;
	do {
		size = read(fd, buffer, sizeof(buffer));
	} while (size == -1 && errno == EINTR);
	int e = errno;
	close(fd);
	if (size == -1) {
		return e;
	}
	text.assign(buffer, size);
	return 0;
}

std::string
procFilePath(pid_t pid, const char *name) {
	return "/proc/" + std::to_string((long long) pid) + "/" + name;
}

// The value after "<name>:" at the start of a line; NULL when absent.
const char *
findField(const std::string &text, const char *name) {
	size_t nameLen = strlen(name);
	size_t pos = 0;
	while (pos < text.size()) {
		if (text.compare(pos, nameLen, name) == 0 && pos + nameLen < text.size()
		 && text[pos + nameLen] == ':')
		{
			return text.c_str() + pos + nameLen + 1;
		}
		pos = text.find('\n', pos);
		if (pos == std::string::npos) {
			break;
		}
		pos++;
	}
	return nullptr;
}

bool
parseNumber(const char *value, unsigned int skipFields, long long &result) {
	const char *cursor = value;
	for (unsigned int i = 0; i <= skipFields; i++) {
		while (*cursor == ' ' || *cursor == '\t') {
			cursor++;
		}
		if (*cursor < '0' || *cursor > '9') {
			return false;
		}
		char *end;
		errno = 0;
		result = strtoll(cursor, &end, 10);
		if (errno != 0) {
			return false;
		}
		cursor = end;
	}
	return true;
}

} // namespace

bool
parseProcessStatus(const std::string &text, ProcessStatus &status) {
	const char *ppid = findField(text, "PPid");
	const char *uid = findField(text, "Uid");
	long long ppidValue, uidValue;
	if (ppid == nullptr || uid == nullptr
	 || !parseNumber(ppid, 0, ppidValue) || !parseNumber(uid, 1, uidValue))
	{
		return false;
	}
	status.ppid = (pid_t) ppidValue;
	status.uid = (uid_t) uidValue;
	const char *state = findField(text, "State");
	status.zombie = state != nullptr && strncmp(state, "\tZ", 2) == 0;
	return true;
}

ProcessStatusOutcome
readProcessStatus(pid_t pid, ProcessStatus &status) {
	std::string path = procFilePath(pid, "status");
	std::string text;
	int e = readProcFile(path, text);
	// ESRCH: a process that exits between the open and the read.
	if (e == ENOENT || e == ESRCH) {
		return PROCESS_STATUS_GONE;
	} else if (e != 0) {
		throw SystemException("Cannot read " + path, e);
	}
	if (!parseProcessStatus(text, status)) {
		return PROCESS_STATUS_UNPARSEABLE;
	}
	return PROCESS_STATUS_READ;
}

bool
parseProcessStateAndSession(const std::string &text, char &state, pid_t &sid) {
	size_t nameEnd = text.rfind(')');
	char stateLetter;
	int ppid, pgrp, session;
	if (nameEnd == std::string::npos
	 || sscanf(text.c_str() + nameEnd + 1, " %c %d %d %d", &stateLetter, &ppid, &pgrp,
		&session) != 4)
	{
		return false;
	}
	state = stateLetter;
	sid = (pid_t) session;
	return true;
}

bool
readProcessStateAndSession(pid_t pid, char &state, pid_t &sid) {
	std::string text;
	return readProcFile(procFilePath(pid, "stat"), text) == 0
		&& parseProcessStateAndSession(text, state, sid);
}

bool
processStatusAvailable() {
	static const bool available = access("/proc/self/status", R_OK) == 0;
	return available;
}
