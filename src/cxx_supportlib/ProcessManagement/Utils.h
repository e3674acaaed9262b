// Steps that every forked child takes before exec, and the descriptor probing
// they need.
//
// Everything here may run in a child forked from a multi-threaded process,
// between fork and exec; the functions marked async-signal-safe also run in
// the children of the abort handler. They allocate nothing and take no lock.
#ifndef _CORVANE_PROCESS_MANAGEMENT_UTILS_H_
#define _CORVANE_PROCESS_MANAGEMENT_UTILS_H_

#include <cstddef>
#include <sys/types.h>

// Forks through the raw system call, so that the C library's at-fork handlers
// (which may take locks held by a crashed thread) do not run.
pid_t asyncFork();

// Sets the common signals back to their default action and unblocks all
// signals. Async-signal-safe.
void resetSignalHandlersAndMask();

// Removes malloc-debugging variables from the environment so that they do not
// leak into the programs we start. Modifies the environment: call only in a
// child.
void disableMallocDebugging();

// The number of descriptors a process may have (see computeFileDescriptorLimit).
long long getFileDescriptorLimit();
// The rule behind getFileDescriptorLimit, separated so that it can be tested:
// `hardLimit` is the hard RLIMIT_NOFILE, or 0 when unknown.
long long computeFileDescriptorLimit(long long openMax, long long hardLimit);

// Closes every descriptor above `lastToKeep`. With `asyncSignalSafe`, the
// probing child is forked with asyncFork() (for the abort handler).
void closeAllFileDescriptors(int lastToKeep, bool asyncSignalSafe = false);

// Writes "*** ERROR: cannot execute <argv[0]>: <error> (errno=<n>)\n" to
// standard error without allocating. The first form uses a 1024-byte buffer on
// its stack.
void printExecError(const char **argv, int errcode);
void printExecError2(const char **argv, int errcode, char *buffer, size_t bufferSize);

// Runs `argv` in place of the calling process, like execvp. When the effective
// user is root and argv[0] holds no slash, the program is searched in
// SAFE_ROOT_PATH instead of the inherited PATH, so that whoever set up our
// environment cannot choose what root executes. Returns only on failure, with
// errno set. Allocates nothing.
void execWithSafeSearchPath(const char **argv);

// The search path for programs that root runs by bare name.
extern const char SAFE_ROOT_PATH[];

#endif
