/*
 * Answers the container question by running ordered rules over a snapshot of the environment and
 * user id, with marker files read as the rules reach them. The first conclusive rule returns, so
 * reordering them changes results. File errors are turned into "no marker" by the two small file
 * helpers, which lets the next rule run.
 */
#include <SystemTools/ContainerHelpers.h>
#include <FileTools/FileManip.h>
#include <StrIntTools/StrIntUtils.h>

#include <cstdlib>
#include <exception>
#include <vector>
#include <unistd.h>

using std::string;

namespace {

const char CONTAINER_ENV_PREFIX[] = "container=";
// The comma keeps ids such as 12 from matching.
const char OWN_PID1_MARKER[] = "(1,";

bool
isRegularFile(const string &path) {
	try {
		return fileExists(path);
	} catch (const std::exception &) {
		return false;
	}
}

// True and the content when `path` is a regular file that could be read.
bool
readMarker(const string &path, string &content) {
	if (!isRegularFile(path)) {
		return false;
	}
	try {
		content = unsafeReadFile(path);
		return true;
	} catch (const std::exception &) {
		return false;
	}
}

bool
environHasContainerVar(const string &content) {
	std::vector<StaticString> entries;
	// The entries are views into `content`, which must outlive them. Matching at an entry's start
	// keeps "mycontainer=x" from counting.
	split(content, '\0', entries);
	for (const StaticString &entry: entries) {
		if (startsWith(entry, CONTAINER_ENV_PREFIX)) {
			return true;
		}
	}
	return false;
}

} // anonymous namespace


ContainerDetectionInput
ContainerDetectionInput::fromCurrentProcess() {
	ContainerDetectionInput input;
	const char *value = getenv("container");
	if (value != NULL) {
		input.containerVarSet = true;
		input.containerVar = value;
	}
	input.effectiveUid = geteuid();
	return input;
}

bool
_schedShowsForeignPid1(const string &schedContent) {
	// The first line is "COMMAND (PID, #threads: N)". The command name may
	// itself hold parentheses, so the PID follows the line's last "(".
	string firstLine = schedContent.substr(0, schedContent.find('\n'));
	string::size_type paren = firstLine.rfind('(');
	if (paren == string::npos) {
		return true;
	}
	// "systemd (1, #threads: 1)" compares equal and gives false; "bash (4321, #threads: 1)" gives
	// true.
	return firstLine.compare(paren, sizeof(OWN_PID1_MARKER) - 1, OWN_PID1_MARKER) != 0;
}

bool
_linuxAutoDetectInContainer(const ContainerDetectionInput &input) {
	const string &root = input.rootDir;
	string content;

	if (isRegularFile(root + "/.dockerenv")) {
		return true;
	}
	if (isRegularFile(root + "/proc/vz") && !isRegularFile(root + "/proc/bc")) {
		return true;
	}
	if (input.containerVarSet) {
		// A variable that is set but empty ends the detection with false; no later rule is tried.
		return !input.containerVar.empty();
	}
	if (readMarker(root + "/run/systemd/container", content)) {
		return !content.empty();
	}
	// The process 1 rules below run only for effective user 0; other users get false here.
	if (input.effectiveUid != 0) {
		return false;
	}
	// Finding no `container=` entry decides nothing, so control falls through to the sched rule.
	if (readMarker(root + "/proc/1/environ", content)
		&& !content.empty()
		&& environHasContainerVar(content))
	{
		return true;
	}
	if (readMarker(root + "/proc/1/sched", content)) {
		if (content.empty() || content[0] == '\0') {
			return false;
		}
		return _schedShowsForeignPid1(content);
	}
	return false;
}

bool
_linuxAutoDetectInContainer() {
	return _linuxAutoDetectInContainer(ContainerDetectionInput::fromCurrentProcess());
}

bool
autoDetectInContainer() {
	return _linuxAutoDetectInContainer();
}
