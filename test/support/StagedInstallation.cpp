/*
 * Runs a staging script and shell commands to lay out an installation and application directories
 * that other users can reach.
 */
#include "StagedInstallation.h"

#include <cstdio>
#include <stdexcept>
#include <sys/stat.h>

#include <FileTools/PathManip.h>
#include <StrIntTools/StrIntUtils.h>

using namespace std;

namespace TestSupport {

string
runShellCommand(const string &command) {
	string output;
	FILE *f = popen(command.c_str(), "r");
	if (f == nullptr) {
		throw runtime_error("cannot run " + command);
	}
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
		output.append(buf, n);
	}
	// Non-zero covers a failing exit status and a pclose() error; standard error is in the message
	// only if the command redirects it.
	if (pclose(f) != 0) {
		throw runtime_error(command + " failed: " + output);
	}
	return output;
}

StagedInstallation::StagedInstallation() {
	chmod(dir.path().c_str(), 0755);
	installRoot = dir.file("install");
	// Two levels up from the binary: "/b/bin/agent" gives "/b".
	string build = extractDirName(extractDirName(agentBinary()));
	locations = strip(runShellCommand(sourceRoot()
		+ "/scripts/stage-install.sh --build-dir '" + build + "' '" + installRoot
		+ "' 2>&1"));
}

string
makeFixtureAppRoot(const string &parent, const string &dirName, const string &name,
	const string &user, const vector<pair<string, string>> &files)
{
	string root = parent + "/" + dirName;
	mkdir(root.c_str(), 0755);
	string app = root + "/" + (name.empty() ? string("app") : name);
	if (!name.empty()) {
		runShellCommand("cp -R '" + sourceRoot() + "/test/system/fixtures/"
			+ name + "' '" + app + "'");
	} else {
		mkdir(app.c_str(), 0755);
	}
	for (const auto &file: files) {
		writeFile(app + "/" + file.first, file.second);
	}
	// Done last, so that `files` are covered too; the empty group after the colon means the user's
	// login group.
	runShellCommand("chown -R " + user + ": '" + app + "'");
	return app;
}

} // namespace TestSupport
