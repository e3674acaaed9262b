// Directory descriptors of one spawn work directory, opened once at the start
// of a spawn-env-setupper run, and the writes made through them.
//
// Why: the before run hands the work directory to the application's user
// while it is still root (and goes on writing step records, error files and
// dumps until it switches user). From the handover on that user may swap any
// name below the work directory for a symbolic link. So the directories are
// opened at the start, while only the core's user can reach them, one path
// component at a time with O_NOFOLLOW, and every later write, chown and
// existence test is made relative to these descriptors, never by path: a
// file is replaced by unlinkat() plus an exclusive, non-following openat().
//
// The descriptors are close-on-exec. One run, one thread.
#ifndef _CORVANE_SPAWN_ENV_SETUPPER_WORK_DIR_HANDLES_H_
#define _CORVANE_SPAWN_ENV_SETUPPER_WORK_DIR_HANDLES_H_

#include <map>
#include <string>
#include <sys/types.h>

#include <StaticString.h>
#include "Core/SpawningKit/JourneyStep.h"

namespace SpawnEnvSetupper {

class WorkDirHandles {
public:
	// Each -1 when it could not be opened (a write there then fails with a
	// warning).
	int workDir;
	int responseDir;
	int errorDir;
	int envDumpDir;
	// The directories response/steps/<step> of the steps that the
	// spawn-env-setupper records, those that exist.
	std::map<SpawningKit::JourneyStep, int> stepDirs;

	WorkDirHandles();
	~WorkDirHandles();
	WorkDirHandles(const WorkDirHandles &) = delete;
	WorkDirHandles &operator=(const WorkDirHandles &) = delete;

	// Opens `workDirPath` (from "/" or the current directory, component by
	// component, refusing symbolic links) and the subdirectories. Failures
	// leave -1 behind; nothing is thrown.
	void open(const std::string &workDirPath);

	// The descriptor of the step's directory, or -1.
	int stepDir(SpawningKit::JourneyStep step) const;
};

// Opens `path` as a directory, each component with
// O_DIRECTORY|O_NOFOLLOW|O_CLOEXEC. Returns -1 with errno set on failure.
int openDirectoryNoFollow(const std::string &path);

// Removes `name` in `dirFd` (a link is removed, not followed) and creates it
// anew, exclusively and without following links, with `mode`. Returns the
// descriptor open for writing, or -1 with errno set.
int replaceFileAt(int dirFd, const char *name, mode_t mode);

// replaceFileAt() and writes all of `content`. Throws FileSystemException
// ("Cannot create file <displayPath>" or "Cannot write to file ...").
void writeFileAt(int dirFd, const char *name, const StaticString &content,
	const std::string &displayPath);

// Whether `name` exists in `dirFd` (a link counts; it is not followed).
bool existsAt(int dirFd, const char *name);

} // namespace SpawnEnvSetupper

#endif
