// Removal of an application process's Unix socket file when the process is
// cleaned up, done so that a path that an application announced can never
// make the pool remove another file.
//
// A socket directly in "<instanceDir>/apps.s" (where the spawners let
// applications listen) is removed through a descriptor of that directory
// (opened O_DIRECTORY|O_NOFOLLOW) after fstatat(AT_SYMLINK_NOFOLLOW) shows
// it is a socket. A path elsewhere is left alone when the agent is
// privileged; otherwise it is removed only when lstat shows a socket.
// With the socket's checked node (IOTools/SocketNode.h), only an entry
// that still is that very socket is removed: one that another application
// put at the path since is not. Errors are ignored. Stateless; any thread.
#ifndef _CORVANE_APPLICATION_POOL_SOCKET_FILE_REMOVAL_H_
#define _CORVANE_APPLICATION_POOL_SOCKET_FILE_REMOVAL_H_

#include <StaticString.h>

namespace ApplicationPool2 {

// What removeAppSocketFile() did.
enum SocketFileRemoval {
	SOCKET_FILE_REMOVED,
	SOCKET_FILE_KEPT
};

// `path` is the part of a "unix:" address after the prefix; `instanceDir`
// may be empty (then nothing is in apps.s). `privileged`: the agent runs as
// root (pass geteuid() == 0). `node`: the checked node's descriptor, or -1.
SocketFileRemoval removeAppSocketFile(const StaticString &path,
	const StaticString &instanceDir, bool privileged, int node = -1);

} // namespace ApplicationPool2

#endif
