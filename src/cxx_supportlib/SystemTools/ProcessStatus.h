// What /proc tells about one process: from /proc/<pid>/status its parent,
// its effective user and whether it is a zombie; from /proc/<pid>/stat its
// state letter and its session. One open and one read per file, no child
// process: the smart spawner checks every forked process with it, on the
// road of each spawn, and the ends of process groups and sessions poll it.
//
// Stateless; any thread.
#ifndef _CORVANE_SYSTEM_TOOLS_PROCESS_STATUS_H_
#define _CORVANE_SYSTEM_TOOLS_PROCESS_STATUS_H_

#include <string>
#include <sys/types.h>

struct ProcessStatus {
	pid_t ppid;
	// The effective user id (the second field of "Uid:").
	uid_t uid;
	bool zombie;

	ProcessStatus()
		: ppid(-1),
		  uid((uid_t) -1),
		  zombie(false)
		{ }
};

enum ProcessStatusOutcome {
	PROCESS_STATUS_READ,
	// No such process (the file does not exist).
	PROCESS_STATUS_GONE,
	// The file was read but lacks a "PPid:" or "Uid:" line.
	PROCESS_STATUS_UNPARSEABLE
};

// Reads /proc/<pid>/status into `status`. Throws SystemException "Cannot
// read /proc/<pid>/status" for failures other than a missing process.
ProcessStatusOutcome readProcessStatus(pid_t pid, ProcessStatus &status);

// Parses the text of a status file; false when a needed line is missing.
bool parseProcessStatus(const std::string &text, ProcessStatus &status);

// The state letter ('Z' for a zombie) and the session id of process `pid`,
// from /proc/<pid>/stat; false when they cannot be read (no such process
// included).
bool readProcessStateAndSession(pid_t pid, char &state, pid_t &sid);

// Parses the text of a stat file. The command name in parentheses may hold
// anything, spaces and parentheses too, so the fields are read after the
// last ')'. False when they are missing.
bool parseProcessStateAndSession(const std::string &text, char &state, pid_t &sid);

// Whether this system has a /proc with status files (/proc/self/status
// is readable). Checked once per process.
bool processStatusAvailable();

#endif
