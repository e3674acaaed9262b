#include <SystemTools/TcpListenerOwnership.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <StrIntTools/StrIntUtils.h>

namespace {

// The state column of a listening socket in /proc/net/tcp.
const char TCP_LISTEN_STATE[] = "0A";

// The whole content of a /proc file (whose size reads as 0); false when it
// cannot be opened or read. Plain system calls: no interruption point.
bool
readProcFile(const std::string &path, std::string &content) {
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd == -1) {
		return false;
	}
	content.clear();
	char buf[16384];
	ssize_t ret;
	do {
		ret = read(fd, buf, sizeof(buf));
		if (ret > 0) {
			content.append(buf, ret);
		}
	} while (ret > 0 || (ret == -1 && errno == EINTR));
	close(fd);
	return ret == 0;
}

// The parent of the process whose /proc/<pid>/stat reads `stat`: the field
// after the state, which follows the last ')' of the command name.
bool
parseParentPid(const std::string &stat, pid_t &ppid) {
	std::string::size_type end = stat.rfind(')');
	if (end == std::string::npos) {
		return false;
	}
	char state;
	long long parent;
	if (sscanf(stat.c_str() + end + 1, " %c %lld", &state, &parent) != 2) {
		return false;
	}
	ppid = (pid_t) parent;
	return true;
}

enum DescriptorScan { HOLDS_SOCKET, HOLDS_NO_SOCKET, DESCRIPTORS_UNREADABLE };

DescriptorScan
scanDescriptors(pid_t pid, const std::set<unsigned long long> &inodes) {
	std::string dirPath = "/proc/" + std::to_string((long long) pid) + "/fd";
	DIR *dir = opendir(dirPath.c_str());
	if (dir == nullptr) {
		// Gone (exited and reaped): it holds nothing.
		return errno == ENOENT ? HOLDS_NO_SOCKET : DESCRIPTORS_UNREADABLE;
	}
	DescriptorScan result = HOLDS_NO_SOCKET;
	struct dirent *entry;
	while (result == HOLDS_NO_SOCKET && (entry = readdir(dir)) != nullptr) {
		char target[64];
		std::string linkPath = dirPath + "/" + entry->d_name;
		ssize_t len = readlink(linkPath.c_str(), target, sizeof(target) - 1);
		if (len <= 0) {
			continue;
		}
		target[len] = '\0';
		unsigned long long inode;
		char end;
		if (sscanf(target, "socket:[%llu%c", &inode, &end) == 2 && end == ']'
		 && inodes.count(inode) > 0)
		{
			result = HOLDS_SOCKET;
		}
	}
	closedir(dir);
	return result;
}

} // anonymous namespace

std::set<unsigned long long>
parseTcpListenerInodes(const std::string &table, unsigned short port) {
	std::set<unsigned long long> result;
	std::string::size_type pos = table.find('\n');
	while (pos != std::string::npos && pos + 1 < table.size()) {
		std::string::size_type next = table.find('\n', pos + 1);
		std::string line = table.substr(pos + 1,
			next == std::string::npos ? std::string::npos : next - pos - 1);
		pos = next;

		// sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
		char local[64], remote[64], state[8];
		unsigned long long inode;
		if (sscanf(line.c_str(), " %*s %63s %63s %7s %*s %*s %*s %*s %*s %llu",
				local, remote, state, &inode) != 4
		 || strcmp(state, TCP_LISTEN_STATE) != 0)
		{
			continue;
		}
		const char *colon = strrchr(local, ':');
		if (colon != nullptr && strtoul(colon + 1, nullptr, 16) == port) {
			result.insert(inode);
		}
	}
	return result;
}

std::vector<pid_t>
listProcessTree(pid_t root) {
	std::vector<pid_t> tree(1, root);
	DIR *dir = opendir("/proc");
	if (dir == nullptr) {
		return tree;
	}
	std::multimap<pid_t, pid_t> children;
	std::string stat;
	struct dirent *entry;
	while ((entry = readdir(dir)) != nullptr) {
		pid_t ppid;
		if (looksLikePositiveNumber(entry->d_name)
		 && readProcFile(std::string("/proc/") + entry->d_name + "/stat", stat)
		 && parseParentPid(stat, ppid))
		{
			children.insert(std::make_pair(ppid, (pid_t) atoll(entry->d_name)));
		}
	}
	closedir(dir);
	for (size_t i = 0; i < tree.size(); i++) {
		auto range = children.equal_range(tree[i]);
		for (auto it = range.first; it != range.second; it++) {
			tree.push_back(it->second);
		}
	}
	return tree;
}

#ifdef __linux__
namespace {

// The inodes of the listeners on `port`, IPv4 and IPv6; false when neither
// table can be read.
bool
readTcpListenerInodes(unsigned short port, std::set<unsigned long long> &inodes) {
	bool tableRead = false;
	inodes.clear();
	for (const char *path: { "/proc/net/tcp", "/proc/net/tcp6" }) {
		std::string table;
		if (readProcFile(path, table)) {
			tableRead = true;
			std::set<unsigned long long> found = parseTcpListenerInodes(table, port);
			inodes.insert(found.begin(), found.end());
		}
	}
	return tableRead;
}

bool
anyStillListens(unsigned short port, const std::set<unsigned long long> &inodes) {
	std::set<unsigned long long> now;
	readTcpListenerInodes(port, now);
	for (unsigned long long inode: inodes) {
		if (now.count(inode) > 0) {
			return true;
		}
	}
	return false;
}

} // anonymous namespace
#endif

TcpListenerOwnership
findTcpListenerOwnership(unsigned short port, pid_t root) {
#ifdef __linux__
	std::set<unsigned long long> inodes;
	if (!readTcpListenerInodes(port, inodes) || inodes.empty()) {
		return TCP_LISTENER_OWNER_UNKNOWN;
	}

	// The root itself first: usually it holds the listener, and then the
	// process table need not be walked.
	DescriptorScan rootScan = scanDescriptors(root, inodes);
	if (rootScan == HOLDS_SOCKET) {
		return TCP_LISTENER_IN_PROCESS_TREE;
	}
	bool unreadable = rootScan == DESCRIPTORS_UNREADABLE;
	std::vector<pid_t> tree = listProcessTree(root);
	for (size_t i = 1; i < tree.size(); i++) {
		switch (scanDescriptors(tree[i], inodes)) {
		case HOLDS_SOCKET:
			return TCP_LISTENER_IN_PROCESS_TREE;
		case DESCRIPTORS_UNREADABLE:
			unreadable = true;
			break;
		case HOLDS_NO_SOCKET:
			break;
		}
	}
	// A listener that closed while the tree was scanned may have been the
	// tree's own: only one that outlived the scan is known to be another's.
	if (unreadable || !anyStillListens(port, inodes)) {
		return TCP_LISTENER_OWNER_UNKNOWN;
	}
	return TCP_LISTENER_NOT_IN_PROCESS_TREE;
#else
	(void) port;
	(void) root;
	return TCP_LISTENER_OWNER_UNKNOWN;
#endif
}
