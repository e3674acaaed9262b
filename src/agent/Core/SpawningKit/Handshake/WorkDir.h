// SpawningKit::HandshakeWorkDir: the private temporary directory through
// which the core and one new process talk during a spawn (arguments in,
// progress, errors and sockets out). Its layout is documented with
// HandshakeSession (Session.h).
//
// The directory lies under a parent fixed when the program is built
// (workDirParent()), never under TMPDIR or the configured spawn_dir. The
// object owns the directory and removes the whole tree when it dies, unless
// the path was handed out with dontRemoveOnDestruction() or
// removeInBackground(). Used by the one thread that runs the spawn.
//
// A core that belongs to an instance directory names its work directories
// after that instance and its own pid, "corvane.spawn.i<instance>-<pid>.":
// what a core killed in the middle of a spawn leaves behind is found by
// that name, by the watchdog that restarts it and by the next core of the
// instance (removeLeftovers()).
#ifndef _CORVANE_SPAWNING_KIT_HANDSHAKE_WORK_DIR_H_
#define _CORVANE_SPAWNING_KIT_HANDSHAKE_WORK_DIR_H_

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace SpawningKit {

class HandshakeWorkDir {
public:
	// The size of the buffer in which the mkdtemp() template is assembled.
	static constexpr size_t TEMPLATE_BUFFER_SIZE = 4096;

	// Creates a fresh directory "<workDirParent()>/corvane.spawn.XXXXXXXXXX",
	// or "<workDirParent()>/<identityPrefix(instanceDir)><pid>.XXXXXXXXXX"
	// when `instanceDir` is not empty, with mode 0700, owned by the calling
	// user. `spawnDir` is accepted and not used. Throws SystemException
	// "Cannot create a temporary directory in the format of '<template>'"
	// (ENAMETOOLONG when the template does not fit TEMPLATE_BUFFER_SIZE: it
	// is never cut to fit).
	explicit HandshakeWorkDir(const std::string &spawnDir = std::string(),
		const std::string &instanceDir = std::string());
	// Removes the tree unless handed out. Never throws: a failure is logged.
	~HandshakeWorkDir();
	HandshakeWorkDir(const HandshakeWorkDir &) = delete;
	HandshakeWorkDir &operator=(const HandshakeWorkDir &) = delete;

	// The absolute path; empty once handed out.
	const std::string &getPath() const { return path; }

	// Gives the directory itself (not its contents) to uid:gid, without
	// following a symbolic link. Failures are ignored.
	void finalize(uid_t uid, gid_t gid);
	static void finalize(const std::string &path, uid_t uid, gid_t gid);

	// Returns the path and forgets it: the directory then outlives the object.
	std::string dontRemoveOnDestruction();
	// Hands the directory to the background remover (WorkDirRemover.h)
	// instead of removing it when the object dies.
	void removeInBackground();

	// The build-time parent directory.
	static const char *workDirParent();
	// Writes "<parent>/corvane.spawn.XXXXXXXXXX" with its NUL into
	// `buffer`. False, with nothing written, when it does not fit `size`.
	static bool buildTemplate(const std::string &parent, char *buffer, size_t size);
	// "<parent>/<name prefix>XXXXXXXXXX" likewise.
	static bool buildTemplate(const std::string &parent, const std::string &namePrefix,
		char *buffer, size_t size);

	// "corvane.spawn.i<tag>-", where the tag is made of the letters and
	// digits of the instance directory's base name after its last full
	// stop; empty for an empty `instanceDir`.
	static std::string identityPrefix(const std::string &instanceDir);
	// Removes the work directories that the core `corePid` of the instance
	// left under workDirParent(). Never throws; failures are logged.
	static void removeLeftovers(const std::string &instanceDir, pid_t corePid);
	// Removes those of every core of the instance, other than the calling
	// process, that no longer runs. Never throws.
	static void removeLeftoversOfGoneCores(const std::string &instanceDir);

private:
	std::string path;
};

} // namespace SpawningKit

#endif
