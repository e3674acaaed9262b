// Who holds the socket that listens on a local TCP port: a process or one of
// its descendants, or someone else. An application that is told to listen on
// a port which another program takes first fails to bind, while connections
// to the port still succeed; this tells the two apart.
//
// Linux only, through /proc: the listening sockets of the caller's network
// namespace (/proc/net/tcp, /proc/net/tcp6), the parent of every process
// (/proc/<pid>/stat) and the descriptors of the processes of the tree
// (/proc/<pid>/fd). Elsewhere the answer is always "unknown".
//
// Any thread; takes no lock. Allocates, so not for use between fork and exec.
#ifndef _CORVANE_SYSTEM_TOOLS_TCP_LISTENER_OWNERSHIP_H_
#define _CORVANE_SYSTEM_TOOLS_TCP_LISTENER_OWNERSHIP_H_

#include <set>
#include <string>
#include <vector>
#include <sys/types.h>

enum TcpListenerOwnership {
	// A process of the tree holds a socket that listens on the port.
	TCP_LISTENER_IN_PROCESS_TREE,
	// A socket listens on the port, and stayed while the tree was searched,
	// but no process of the tree holds it: it is another program's.
	TCP_LISTENER_NOT_IN_PROCESS_TREE,
	// Cannot tell: /proc is missing, nothing listens on the port (any more),
	// or a process of the tree does not let us read its descriptors.
	TCP_LISTENER_OWNER_UNKNOWN
};

// Whether `root` or one of its descendants holds a socket listening on
// `port` (at any local address, IPv4 or IPv6).
TcpListenerOwnership findTcpListenerOwnership(unsigned short port, pid_t root);

// The socket inodes of the listeners on `port` in one table of the form of
// /proc/net/tcp (header line first). Lines that do not parse are skipped.
std::set<unsigned long long> parseTcpListenerInodes(const std::string &table,
	unsigned short port);

// `root` and all its descendants, from the parent pids in /proc; just `root`
// when /proc cannot be listed.
std::vector<pid_t> listProcessTree(pid_t root);

#endif
