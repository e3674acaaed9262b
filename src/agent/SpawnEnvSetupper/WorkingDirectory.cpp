/*
 * Enters the application's root directory and turns permission problems into failures that explain
 * themselves. setCurrentWorkingDirectory() stats each path that inferAllParentDirectories() lists,
 * from the top down, so the first failure points at the directory to blame, and then calls
 * chdir(). The two fail helpers build the HTML texts, and RealIdentity supplies the user and group
 * named in them.
 */
#include "SpawnEnvSetupper/WorkingDirectory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <LoggingKit/Logging.h>
#include <StrIntTools/StrIntUtils.h>
#include <SystemTools/UserDatabase.h>
#include "SpawnEnvSetupper/Records.h"

namespace SpawnEnvSetupper {

using namespace SpawningKit;

namespace {

// Holds the names already HTML-escaped, so they can go into the texts as they are. They come from
// the real ids, not the effective ones.
struct RealIdentity {
	std::string user;
	std::string group;

	RealIdentity()
		: user(escapeHTML(lookupSystemUsernameByUid(getuid()))),
		  group(escapeHTML(lookupSystemGroupnameByGid(getgid())))
		{ }
};

[[noreturn]] void
failInaccessibleParent(const Context &context, const std::string &appRoot,
	const std::string &parent)
{
	RealIdentity who;
	std::string root = escapeHTML(appRoot);
	std::string escapedParent = escapeHTML(parent);
	Failure failure(OPERATING_SYSTEM_ERROR, "Directory '" + parent
		+ "' is inaccessible because of a filesystem permission error.");
	failure.summaryIsAlsoAdvancedProblemDetails = false;
	failure.problemDescriptionHTML =
		"<p>The Halvern Corvane(R) application server tried to start the web application as user '"
		+ who.user + "' and group '" + who.group + "'. During this process, Corvane must be able"
		" to access its application root directory '" + root + "'. However, the parent directory '"
		+ escapedParent + "' has wrong permissions, thereby preventing this process from accessing"
		" its application root directory.</p>";
	failure.solutionDescriptionHTML =
		"<p class=\"sole-solution\">Please fix the permissions of the directory '" + root
		+ "' in such a way that the directory is accessible by user '" + who.user
		+ "' and group '" + who.group + "'.</p>";
	fail(context, failure);
}

// The error number comes in as a parameter because the user and group lookups below may change
// errno.
[[noreturn]] void
failChdir(const Context &context, const std::string &appRoot, int e) {
	RealIdentity who;
	Failure failure(OPERATING_SYSTEM_ERROR, "Unable to change working directory to '"
		+ appRoot + "': " + errnoSuffix(e));
	failure.problemDescriptionHTML =
		"<p>The Halvern Corvane(R) application server tried to start the web application as user "
		+ who.user + " and group " + who.group + ", with a working directory of "
		+ escapeHTML(appRoot) + ". However, it encountered a filesystem "
		+ (e == EPERM || e == EACCES ? "permission " : "") + "error while doing this.</p>";
	fail(context, failure);
}

} // anonymous namespace

std::vector<std::string>
inferAllParentDirectories(const std::string &path) {
	std::vector<std::string> components;
	split(path, '/', components);
	// An absolute path begins with "/", so splitting it must yield an empty first component; that
	// component is dropped below.
	if (components.empty() || !components.front().empty()) {
		P_BUG("Expected " << "components.front()" << " to be " << "\"\"" << ", got "
			<< (components.empty() ? std::string() : components.front()));
	}
	components.erase(components.begin());

	std::vector<std::string> result;
	std::string current;
	for (const std::string &component: components) {
		// For /srv/apps the value grows from "" to "/srv" and then "/srv/apps", and each stage is
		// stored.
		current += "/" + component;
		result.push_back(current);
	}
	if (result.empty()) {
		result.push_back("/");
	}
	// The last entry must equal the input exactly, since callers rely on the list ending at the
	// directory itself.
	if (result.back() != path) {
		P_BUG("Expected " << "result.back()" << " to be " << path << ", got "
			<< result.back());
	}
	return result;
}

void
setCurrentWorkingDirectory(const Context &context) {
	std::string appRoot = context.args["app_root"].asString();
	for (const std::string &dir: inferAllParentDirectories(appRoot)) {
		struct stat buf;
		if (stat(dir.c_str(), &buf) == -1) {
			int e = errno;
			// EACCES from stat() means that a directory leading to `dir` denies search permission,
			// not `dir` itself. If /srv/apps/blog fails after /srv/apps passed, the parent to
			// report is /srv/apps.
			if (e == EACCES) {
				failInaccessibleParent(context, appRoot, dir.substr(0, dir.rfind('/')));
			}
			fail(context, OPERATING_SYSTEM_ERROR, "Unable to stat() directory '" + dir
				+ "': " + errnoSuffix(e));
		}
	}
	// This can still fail after every stat() succeeded: stat() needs no search permission on the
	// final directory, but chdir() does.
	if (chdir(appRoot.c_str()) == -1) {
		failChdir(context, appRoot, errno);
	}
	// chdir() leaves the environment alone, so PWD would keep naming the old directory. The value
	// is the path as configured, with symbolic links unresolved.
	setenv("PWD", appRoot.c_str(), 1);
}

} // namespace SpawnEnvSetupper
