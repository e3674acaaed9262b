#include <LoggingKit/AppLogFile.h>
#include <LoggingKit/Logging.h>
#include <SystemTools/UserDatabase.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <boost/thread/locks.hpp>

namespace LoggingKit {

namespace {

// The groups `uid` belongs to, beginning with `gid`; just `gid` when the
// user is not in the database.
std::vector<gid_t>
groupsOf(uid_t uid, gid_t gid) {
	std::vector<gid_t> groups(1, gid);
	OsUser user;
	try {
		if (!lookupSystemUserByUid(uid, user)) {
			return groups;
		}
	} catch (const std::exception &) {
		return groups;
	}
	int count = 64;
	for (int attempt = 0; attempt < 4; attempt++) {
		groups.resize(count);
		if (getgrouplist(user.pwd.pw_name, gid, groups.data(), &count) != -1) {
			groups.resize(count);
			return groups;
		}
	}
	return std::vector<gid_t>(1, gid);
}

// Gives the calling thread, and only it, the file-system identity of a user.
// The raw system calls matter: the C library's setgroups() changes every
// thread of the process. Restoring cannot fail for root; a thread left with
// another identity would be worse than a crash, so a failure aborts.
class ThreadFsIdentity {
public:
	ThreadFsIdentity(uid_t uid, gid_t gid, const std::vector<gid_t> &groups) {
		long count = syscall(SYS_getgroups, 0, nullptr);
		if (count < 0) {
			return;
		}
		savedGroups.resize(count);
		count = syscall(SYS_getgroups, (int) savedGroups.size(), savedGroups.data());
		if (count < 0) {
			return;
		}
		savedGroups.resize(count);
		if (syscall(SYS_setgroups, groups.size(), groups.data()) != 0) {
			return;
		}
		groupsChanged = true;
		savedGid = setfsgid(gid);
		savedUid = setfsuid(uid);
		idsChanged = true;
		ok = currentFsUid() == uid && currentFsGid() == gid;
	}

	~ThreadFsIdentity() {
		if (idsChanged) {
			setfsuid(savedUid);
			setfsgid(savedGid);
			if (currentFsUid() != savedUid || currentFsGid() != savedGid) {
				abort();
			}
		}
		if (groupsChanged
		 && syscall(SYS_setgroups, savedGroups.size(), savedGroups.data()) != 0)
		{
			abort();
		}
	}

	bool active() const {
		return ok;
	}

private:
	std::vector<gid_t> savedGroups;
	uid_t savedUid = 0;
	gid_t savedGid = 0;
	bool groupsChanged = false;
	bool idsChanged = false;
	bool ok = false;

	// An invalid id changes nothing and returns the current one.
	static uid_t currentFsUid() {
		return (uid_t) setfsuid((uid_t) -1);
	}

	static gid_t currentFsGid() {
		return (gid_t) setfsgid((gid_t) -1);
	}
};

struct Registry {
	boost::mutex syncher;
	std::vector< std::weak_ptr<AppLogFile> > files;
};

// Separate from the registry's lock: files report while they hold their own
// lock, and reopening takes the registry's lock before the files'.
struct Reports {
	boost::mutex syncher;
	// Per application group, the messages already logged.
	std::map< std::string, std::set<std::string> > given;
};

// Never destroyed: output readers are detached threads that may still log
// while the process exits.
Registry &
registry() {
	static Registry *instance = new Registry();
	return *instance;
}

Reports &
reports() {
	static Reports *instance = new Reports();
	return *instance;
}

void
reportOnce(const std::string &appGroupName, const std::string &message) {
	Reports &r = reports();
	{
		boost::lock_guard<boost::mutex> l(r.syncher);
		if (!r.given[appGroupName].insert(message).second) {
			return;
		}
	}
	P_ERROR(message);
}

void
forgetReports(const std::string &appGroupName) {
	Reports &r = reports();
	boost::lock_guard<boost::mutex> l(r.syncher);
	r.given.erase(appGroupName);
}

} // namespace


int
openAsUser(const std::string &path, int flags, mode_t mode, uid_t uid, gid_t gid) {
	flags |= O_NOFOLLOW | O_CLOEXEC;
	if (geteuid() != 0) {
		return ::open(path.c_str(), flags, mode);
	}
	std::vector<gid_t> groups = groupsOf(uid, gid);
	ThreadFsIdentity identity(uid, gid, groups);
	if (!identity.active()) {
		errno = EPERM;
		return -1;
	}
	int fd = ::open(path.c_str(), flags, mode);
	int e = errno;
	// The destructor restores this thread's identity; errno is the open's.
	errno = e;
	return fd;
}

std::string
appLogFileRefusal(int fd, uid_t ownerUid) {
	struct stat buf;
	if (fstat(fd, &buf) == -1) {
		int e = errno;
		return std::string("Its status cannot be read: ") + strerror(e) + ".";
	} else if (!S_ISREG(buf.st_mode)) {
		return "It is not a regular file.";
	} else if (buf.st_nlink != 1) {
		return "It has more than one link.";
	} else if (buf.st_uid != ownerUid) {
		return "Please check App file owner.";
	} else {
		return std::string();
	}
}


AppLogFile::AppLogFile(const std::string &_appGroupName, const std::string &_path,
	uid_t _ownerUid, gid_t _ownerGid)
	: appGroupName(_appGroupName),
	  path(_path),
	  ownerUid(_ownerUid),
	  ownerGid(_ownerGid),
	  state(NEEDS_OPEN),
	  fd(-1)
	{ }

AppLogFile::~AppLogFile() {
	if (fd != -1) {
		::close(fd);
	}
}

void
AppLogFile::write(const char *data, size_t size) {
	boost::lock_guard<boost::mutex> l(syncher);
	if (state == NEEDS_OPEN) {
		open();
	}
	if (state == OPEN) {
		writeExactWithoutQEL(fd, data, size);
	}
}

void
AppLogFile::open() {
	bool asRoot = geteuid() == 0;
	uid_t expectedOwner = asRoot ? ownerUid : geteuid();
	std::string denied = "Logging for App file: " + path + " denied. ";
	state = FAILED;

	if (asRoot && (ownerUid == (uid_t) -1 || ownerGid == (gid_t) -1)) {
		reportOnce(appGroupName, denied + "The application's user is unknown.");
		return;
	}
	int newFd = openAsUser(path, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY, 0,
		ownerUid, ownerGid);
	if (newFd == -1) {
		int e = errno;
		if (e == ELOOP) {
			reportOnce(appGroupName, denied + "It is a symbolic link.");
		} else {
			reportOnce(appGroupName, "opening file: " + path + " for logging "
				+ appGroupName + " failed. Error: " + strerror(e));
		}
		return;
	}
	std::string refusal = appLogFileRefusal(newFd, expectedOwner);
	if (!refusal.empty()) {
		::close(newFd);
		reportOnce(appGroupName, denied + refusal);
		return;
	}
	fd = newFd;
	state = OPEN;
	forgetReports(appGroupName);
}

void
AppLogFile::closeForReopen() {
	if (fd != -1) {
		::close(fd);
		fd = -1;
	}
	state = NEEDS_OPEN;
}

void
AppLogFile::retryIfFailed() {
	if (state == FAILED) {
		state = NEEDS_OPEN;
	}
}


AppLogFilePtr
acquireAppLogFile(const StaticString &appGroupName, const StaticString &path,
	uid_t ownerUid, gid_t ownerGid)
{
	if (path.empty()) {
		return AppLogFilePtr();
	}
	Registry &r = registry();
	boost::lock_guard<boost::mutex> l(r.syncher);
	std::vector< std::weak_ptr<AppLogFile> >::iterator it = r.files.begin();
	while (it != r.files.end()) {
		AppLogFilePtr file = it->lock();
		if (!file) {
			it = r.files.erase(it);
			continue;
		}
		if (file->appGroupName == appGroupName && file->path == path
		 && file->ownerUid == ownerUid && file->ownerGid == ownerGid)
		{
			// A new process of the group: worth one more try.
			boost::lock_guard<boost::mutex> fl(file->syncher);
			file->retryIfFailed();
			return file;
		}
		it++;
	}
	AppLogFilePtr file = std::make_shared<AppLogFile>(appGroupName.toString(),
		path.toString(), ownerUid, ownerGid);
	r.files.push_back(file);
	return file;
}

void
reopenAppLogFiles() {
	std::vector<AppLogFilePtr> live;
	{
		Registry &r = registry();
		boost::lock_guard<boost::mutex> l(r.syncher);
		for (const std::weak_ptr<AppLogFile> &weak: r.files) {
			AppLogFilePtr file = weak.lock();
			if (file) {
				live.push_back(file);
			}
		}
	}
	for (const AppLogFilePtr &file: live) {
		boost::lock_guard<boost::mutex> l(file->syncher);
		file->closeForReopen();
	}
}

} // namespace LoggingKit
