// The instance directory: the per-run registry entry of one running server.
//
// Every watchdog creates one directory with a unique name inside the instance
// registry directory. Its name, its "properties.json" and the presence of
// "creation_finalized" are the interface to programs outside this executable;
// the agents keep their sockets ("agents.s"), password files and pid files in
// it. Layout (modes in octal):
//
//   <prefix>.<7 random characters>  0755, owned by the effective user and group
//     properties.json               0644, the instance's properties (styled JSON)
//     web_server_info/              0755, empty
//     agents.s/                     0755 when running as root, else 0700
//     apps.s/                       0700 when not root; as root 1733 with user
//                                   switching, 0711 owned by the default user
//                                   and group without
//     lock                          0644, empty; locked by the watchdog
//     creation_finalized            0644, empty; present once fully started
//
// The object that created the directory owns it and removes it when it dies,
// unless it was detached (the watchdog's forked clean-up process, which
// inherited the ownership, removes it then). Used by the main thread only.
#ifndef _CORVANE_WATCHDOG_INSTANCE_DIRECTORY_H_
#define _CORVANE_WATCHDOG_INSTANCE_DIRECTORY_H_

#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <json/json.h>

#include <FileTools/FileManip.h>
#include <RandomGenerator.h>

class InstanceDirectory {
public:
	struct CreationOptions {
		// The first part of the directory's name.
		std::string prefix;
		// The user the server was started as (before lowering its
		// privileges); 0 means running as root.
		uid_t uid;
		// Whether applications are started as other users.
		bool userSwitching;
		// Owner and group of "apps.s" when running as root without user
		// switching.
		uid_t defaultUid;
		gid_t defaultGid;
		// Each member is added to "properties.json", replacing a built-in
		// member of the same name. Null for none.
		Json::Value properties;
		// Test seam: supplies the 7 random characters of each candidate
		// name. Empty: drawn from the directory's own random generator.
		std::function<std::string ()> nameCharacters;

		CreationOptions();
	};

	// The version of the directory layout, in "properties.json".
	static constexpr int LAYOUT_MAJOR_VERSION = 4;
	static constexpr int LAYOUT_MINOR_VERSION = 0;
	// Tries of createUniquePath() before giving up.
	static constexpr unsigned int MAX_UNIQUE_PATH_TRIES = 250;

	// Creates and fills a directory with a unique name inside `registryDir`
	// and becomes its owner. On any failure nothing is left behind and a
	// FileSystemException or RuntimeException is thrown.
	InstanceDirectory(const CreationOptions &options, const std::string &registryDir);
	// Removes the directory when still its owner. Never throws: a failed
	// removal is logged at error level.
	~InstanceDirectory();
	InstanceDirectory(const InstanceDirectory &) = delete;
	InstanceDirectory &operator=(const InstanceDirectory &) = delete;

	// Creates the empty "creation_finalized" (0644, replacing any file).
	// REQUIRES: isOwner().
	void finalizeCreation();

	const std::string &getPath() const { return path; }

	// Gives up ownership: neither the destructor nor this process removes
	// the directory any more.
	void detach() { owner = false; }
	bool isOwner() const { return owner; }

	// Gives up ownership and removes the whole tree (removeDirTree: links are
	// removed, never followed). Throws RuntimeException
	// "Cannot remove directory '<path>'". REQUIRES: isOwner().
	void destroy();

	// "<time in base 36>-<6 random characters>-<6 random characters>".
	static std::string generateInstanceId();

private:
	RandomGenerator randomGenerator;
	std::string path;
	bool owner;

	std::string createUniquePath(const std::string &registryDir, const CreationOptions &options);
	static bool createPath(const std::string &registryDir, const std::string &candidate);
	void initializeInstanceDirectory(const CreationOptions &options);
	void createPropertyFile(const CreationOptions &options);
	void createSubdirectories(const CreationOptions &options);
	void removeQuietly();
};

typedef std::shared_ptr<InstanceDirectory> InstanceDirectoryPtr;

#endif /* _CORVANE_WATCHDOG_INSTANCE_DIRECTORY_H_ */
