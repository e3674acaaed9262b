/*
 * Asks isPathProbablySecureForRootUse about the installation path and turns its answer and its two
 * lists, insecure paths and check errors, into at most one logged warning.
 */
#include "Core/Lifecycle/RootPathCheck.h"

#include <unistd.h>
#include <string>
#include <vector>

#include <FileTools/PathSecurityCheck.h>
#include <LoggingKit/Logging.h>
#include <ResourceLocator.h>
#include "Shared/Fundamentals/Context.h"

namespace Core {

using namespace std;

// Each entry brings its own leading line break, so after a heading that ends in one the list is
// set off by a blank line.
static void
appendListed(string &message, const vector<string> &lines) {
	for (const string &line: lines) {
		message.append("\n - ");
		message.append(line);
	}
}

void
warnIfCorvaneRootVulnerable() {
	if (geteuid() != 0) {
		return;
	}
	const string &path = Agent::Fundamentals::context->resourceLocator->getInstallSpec();
	vector<string> insecurePaths, checkErrors;
	// A true result can come with check errors; the warning then says only that the check could
	// not be done.
	if (isPathProbablySecureForRootUse(path, insecurePaths, checkErrors)) {
		if (!checkErrors.empty()) {
			string message = "WARNING: unable to perform privilege escalation"
				" vulnerability detection:\n";
			appendListed(message, checkErrors);
			P_WARN(message);
		}
		return;
	}
	string message = "WARNING: potential privilege escalation vulnerability detected."
		" Halvern Corvane(R) is running as root, and part(s) of the Corvane root path ("
		+ path + ") can be changed by non-root user(s):\n";
	appendListed(message, insecurePaths);
	appendListed(message, checkErrors);
	message.append("\n\nPlease either fix up the permissions for the insecure paths, or"
		" install Corvane in a different location that can only be modified by root.");
	P_WARN(message);
}

} // namespace Core
