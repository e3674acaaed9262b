// The I/O toolkit's link to the logging kit's file-descriptor log.
//
// Descriptor owners (FileDescriptor, FdGuard, EventFd, the socket functions,
// RandomGenerator) announce here each descriptor they open or close, so that
// leaked or doubly closed descriptors can be traced to the source line that
// created them. Entries go to the "file_descriptor_log_target" only, whatever
// the log level, and nothing is written when no such target is configured.
// Any thread may call these; they take no lock.
#ifndef _CORVANE_IOTOOLS_FD_LOG_H_
#define _CORVANE_IOTOOLS_FD_LOG_H_

#include <StaticString.h>

namespace FdLog {

// Whether a file-descriptor log target is configured right now.
bool enabled();

// "File descriptor opened: <fd>", attributed to `file`:`line`.
void opened(int fd, const char *file, unsigned int line);
// "File descriptor closed: <fd>", attributed to `file`:`line`.
void closed(int fd, const char *file, unsigned int line);
// "File descriptor purpose: <fd>: <purpose>", attributed to `file`:`line`.
void purpose(int fd, const StaticString &purpose, const char *file, unsigned int line);

// A warning on the main log: a descriptor could not be closed while another
// exception was already unwinding the stack.
void closeFailedDuringUnwinding(int fd, const char *message, const char *file,
	unsigned int line);

} // namespace FdLog

#endif /* _CORVANE_IOTOOLS_FD_LOG_H_ */
