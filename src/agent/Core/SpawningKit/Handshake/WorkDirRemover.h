// Removal of spawn work directories off the spawning thread. Removing a
// directory costs the file system a few milliseconds each (freeing and
// discarding its block), and a work directory has about twenty: done in
// line it would more than double the time of a smart spawn, which forks a
// ready process in a few milliseconds.
//
// One thread, "Spawn work directory remover", works through the queue; it is
// started when a directory is queued and ends when none is left. A
// directory still queued
// when the process ends by force is found again by the leftover clean-up
// of the instance (HandshakeWorkDir::removeLeftovers). Any thread.
#ifndef _CORVANE_SPAWNING_KIT_HANDSHAKE_WORK_DIR_REMOVER_H_
#define _CORVANE_SPAWNING_KIT_HANDSHAKE_WORK_DIR_REMOVER_H_

#include <string>

namespace SpawningKit {
namespace WorkDirRemover {

// Removes the tree `path` at once, with interruption disabled. Never
// throws: a failure is logged.
void removeNow(const std::string &path);

// Queues the tree `path` for removal. Never throws: when the thread cannot
// be started the tree is removed at once. A failed removal is logged.
void removeLater(const std::string &path);

// Waits until every directory queued so far has been removed and the
// thread has ended (the core's shutdown, tests). Not an interruption point.
void drain();

} // namespace WorkDirRemover
} // namespace SpawningKit

#endif
