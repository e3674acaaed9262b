// Ending what an application process left behind: the other members of
// its process group, and every process of a session.
//
// Each application process leads a process group of its own, so the
// children it starts (and theirs) end with it; a child that leaves the
// group on purpose (setsid) is the application's business. A process group
// id stays taken while the group has a member; once the group has emptied,
// the number may go to a new process, which may lead a group or session of
// its own under it. So a group or session is ended only for a leader that
// is gone (reaped, or a zombie), and only while no live process holds its
// id again: then ours has emptied, and the id names someone else's.
//
// No shared state except the count of background enders: callable from any
// thread.
#ifndef _CORVANE_PROCESS_MANAGEMENT_PROCESS_GROUPS_H_
#define _CORVANE_PROCESS_MANAGEMENT_PROCESS_GROUPS_H_

#include <vector>
#include <sys/types.h>
#include <boost/cstdint.hpp>

// Polls of the ends below.
const unsigned int PROCESS_GROUP_POLL_USEC = 10000;

// The grace the application pool gives a process between SIGTERM and
// SIGKILL, for the ends of application groups outside the pool.
const boost::uint64_t APP_PROCESS_GROUP_GRACE_USEC = 5000000;

// Sends SIGTERM to process group `pgid`, then SIGKILL to what is left of it
// after `graceUsec`; returns at once when the group is empty. Does nothing
// for a `pgid` below 2 or the caller's own group. Blocks up to the grace.
// True when the group was there to be signalled.
bool endProcessGroup(pid_t pgid, boost::uint64_t graceUsec);

// The same, the SIGTERM at once and the rest on a detached thread of its
// own, so that a caller holding a lock does not wait.
void endProcessGroupInBackground(pid_t pgid, boost::uint64_t graceUsec);

// Waits up to `timeoutUsec` until every end begun in the background is
// done; true when they are.
bool waitForProcessGroupEnds(boost::uint64_t timeoutUsec);

// The live processes whose session id is `sid`, the caller excluded, read from
// /proc; empty when /proc cannot be read.
std::vector<pid_t> listSessionMembers(pid_t sid);

// Ends every process of session `sid` but the caller: SIGTERM, then SIGKILL
// to what is left after `graceUsec` (0: SIGKILL at once). Does nothing for
// a `sid` below 2.
void endSession(pid_t sid, boost::uint64_t graceUsec);

#endif
