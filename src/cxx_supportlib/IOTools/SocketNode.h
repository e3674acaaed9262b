// A Unix domain socket reached by its inode rather than by its path.
//
// A socket file that another user may replace (an application's socket in a
// directory where everyone may add entries) is opened once, without
// following a symbolic link, into an O_PATH descriptor; its type and owner
// are checked on that descriptor, and every later connect goes through
// "/proc/self/fd/N", which the kernel resolves to that same inode. A link
// or another socket put at the old path later is never reached: when the
// checked socket is no longer listened on, the connect fails. The
// descriptor number also keeps the connect address short.
//
// No shared state: callable from any thread.
#ifndef _CORVANE_IOTOOLS_SOCKET_NODE_H_
#define _CORVANE_IOTOOLS_SOCKET_NODE_H_

#include <string>
#include <sys/stat.h>

#include <FileDescriptor.h>

// Enough for "/proc/self/fd/" and any descriptor number, with the NUL.
const unsigned int SOCKET_NODE_PATH_SIZE = 32;

// Opens `path` itself (a link is not followed) into an O_PATH descriptor
// and fills `st` from that descriptor. An empty handle with errno set when
// the open or the fstat fails. The caller checks `st` (S_ISSOCK, owner).
FileDescriptor openSocketNode(const std::string &path, struct stat &st);

// Writes "/proc/self/fd/<fd>" into `buf`; returns its length.
unsigned int socketNodePath(int fd, char (&buf)[SOCKET_NODE_PATH_SIZE]);

// "unix:/proc/self/fd/<fd>", an address for connectToServer().
std::string socketNodeAddress(int fd);

#endif /* _CORVANE_IOTOOLS_SOCKET_NODE_H_ */
