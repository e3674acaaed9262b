// AppLocalConfig: what an application declares about itself in the file
// "Corvanefile.json" in its root directory, and the reader of that file.
//
// The file lies in a directory that the application's owner controls while
// the agent may run as root, so the reader never blocks on it, refuses
// anything but a regular file, and as root never follows a symbolic link in
// its place. A plain value; the reader keeps no state and is safe to call
// from any thread.
#ifndef _CORVANE_APP_TYPE_DETECTOR_APP_LOCAL_CONFIG_H_
#define _CORVANE_APP_TYPE_DETECTOR_APP_LOCAL_CONFIG_H_

#include <cstddef>
#include <string>

#include <StaticString.h>

struct AppLocalConfig {
	// The shell command that starts the application ("app_start_command");
	// empty when none is declared.
	std::string appStartCommand;
	// The application takes part in the spawn handshake itself
	// ("app_supports_vindra_protocol"), so it is started with its own start
	// command and without a wrapper.
	bool appSupportsVindraProtocol;

	AppLocalConfig()
		: appSupportsVindraProtocol(false)
		{ }
};

// The file's name, and the size from which it is refused ("512 KB").
extern const char APP_LOCAL_CONFIG_FILE_NAME[];
const size_t APP_LOCAL_CONFIG_MAX_SIZE = 512 * 1024;

// Reads appRoot + "/Corvanefile.json" (the root is not normalised). A
// missing file gives the defaults. Throws:
// - FileSystemException "Error opening '<path>' for reading" (as root a
//   symbolic link gives ELOOP, a Unix socket ENXIO) or "Error reading from
//   '<path>'";
// - RuntimeException "Config file <path> is not valid: not a regular file"
//   for a FIFO, device or directory;
// - SecurityException "Error parsing <path>: file exceeds size limit of
//   512 KB" for a file of APP_LOCAL_CONFIG_MAX_SIZE bytes or more;
// - RuntimeException "Error parsing <path>: <the JSON reader's messages>" for
//   bad JSON, or as root "Error parsing <path> (error messages suppressed for
//   security reasons)";
// - RuntimeException "Config file <path> is not valid: ..." when the top
//   level is no object or a known key has the wrong type.
AppLocalConfig parseAppLocalConfigFile(const StaticString &appRoot);

namespace AppTypeDetector {
	using ::AppLocalConfig;
	using ::parseAppLocalConfigFile;
}

#endif /* _CORVANE_APP_TYPE_DETECTOR_APP_LOCAL_CONFIG_H_ */
