#include <ProcessManagement/ProcessGroups.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <SystemTools/ProcessStatus.h>
#include <SystemTools/SystemTime.h>

namespace {

std::atomic<unsigned int> backgroundEnds(0);

// Enough for a group whose members run no thread of ours.
const size_t ENDER_STACK_SIZE = 64 * 1024;

bool
groupMayBeSignalled(pid_t pgid) {
	return pgid >= 2 && pgid != getpgrp();
}

bool
groupExists(pid_t pgid) {
	return killpg(pgid, 0) == 0 || errno == EPERM;
}

// Whether the id of a group or session whose leader is gone still names
// that group or session: the kernel hands the number to a new process only
// once nothing uses it as a group or session id any more, so a live
// process holding it means that ours has emptied and the id (and any group
// or session under it) is someone else's now.
bool
stillLeftByGoneLeader(pid_t id) {
	char state;
	pid_t sid;
	return !readProcessStateAndSession(id, state, sid) || state == 'Z';
}

void
killRestOfGroup(pid_t pgid, boost::uint64_t graceUsec) {
	boost::uint64_t deadline = SystemTime::getMonotonicUsec() + graceUsec;
	while (groupExists(pgid) && stillLeftByGoneLeader(pgid)
	 && SystemTime::getMonotonicUsec() < deadline)
	{
		usleep(PROCESS_GROUP_POLL_USEC);
	}
	if (stillLeftByGoneLeader(pgid)) {
		killpg(pgid, SIGKILL);
	}
}

bool
mayStartGroupEnd(pid_t pgid) {
	return groupMayBeSignalled(pgid) && stillLeftByGoneLeader(pgid)
		&& killpg(pgid, SIGTERM) == 0;
}

struct EnderArgs {
	pid_t pgid;
	boost::uint64_t graceUsec;
};

void *
enderMain(void *arg) {
	EnderArgs *args = static_cast<EnderArgs *>(arg);
	killRestOfGroup(args->pgid, args->graceUsec);
	delete args;
	backgroundEnds--;
	return nullptr;
}

} // anonymous namespace

bool
endProcessGroup(pid_t pgid, boost::uint64_t graceUsec) {
	if (!mayStartGroupEnd(pgid)) {
		return false;
	}
	killRestOfGroup(pgid, graceUsec);
	return true;
}

void
endProcessGroupInBackground(pid_t pgid, boost::uint64_t graceUsec) {
	if (!mayStartGroupEnd(pgid)) {
		return;
	}
	EnderArgs *args = new EnderArgs{ pgid, graceUsec };
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setstacksize(&attr, ENDER_STACK_SIZE);
	pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
	pthread_t thread;
	backgroundEnds++;
	if (pthread_create(&thread, &attr, enderMain, args) != 0) {
		// No thread: the members had their SIGTERM; they get SIGKILL now.
		backgroundEnds--;
		delete args;
		if (stillLeftByGoneLeader(pgid)) {
			killpg(pgid, SIGKILL);
		}
	}
	pthread_attr_destroy(&attr);
}

bool
waitForProcessGroupEnds(boost::uint64_t timeoutUsec) {
	boost::uint64_t deadline = SystemTime::getMonotonicUsec() + timeoutUsec;
	while (backgroundEnds.load() > 0) {
		if (SystemTime::getMonotonicUsec() >= deadline) {
			return false;
		}
		usleep(PROCESS_GROUP_POLL_USEC);
	}
	return true;
}

std::vector<pid_t>
listSessionMembers(pid_t sid) {
	std::vector<pid_t> members;
	DIR *dir = opendir("/proc");
	if (dir == nullptr) {
		return members;
	}
	pid_t self = getpid();
	struct dirent *entry;
	while ((entry = readdir(dir)) != nullptr) {
		if (entry->d_name[0] < '1' || entry->d_name[0] > '9') {
			continue;
		}
		pid_t pid = (pid_t) atoi(entry->d_name);
		char state;
		pid_t memberSid;
		// A zombie has ended already.
		if (pid != self && readProcessStateAndSession(pid, state, memberSid)
		 && memberSid == sid && state != 'Z')
		{
			members.push_back(pid);
		}
	}
	closedir(dir);
	return members;
}

void
endSession(pid_t sid, boost::uint64_t graceUsec) {
	if (sid < 2) {
		return;
	}
	// Our own session has a live leader; another's is ours only while its
	// leader's id is not taken again.
	bool own = sid == getpid();
	std::vector<pid_t> members = listSessionMembers(sid);
	if (members.empty() || (!own && !stillLeftByGoneLeader(sid))) {
		return;
	}
	if (graceUsec > 0) {
		for (pid_t pid: members) {
			kill(pid, SIGTERM);
		}
		boost::uint64_t deadline = SystemTime::getMonotonicUsec() + graceUsec;
		while (!(members = listSessionMembers(sid)).empty()
		 && (own || stillLeftByGoneLeader(sid))
		 && SystemTime::getMonotonicUsec() < deadline)
		{
			usleep(PROCESS_GROUP_POLL_USEC);
		}
	}
	if (!own && !stillLeftByGoneLeader(sid)) {
		return;
	}
	for (pid_t pid: members) {
		kill(pid, SIGKILL);
	}
}
