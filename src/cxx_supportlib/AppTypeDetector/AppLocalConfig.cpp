/*
 * Reads an application's own declaration file into a plain AppLocalConfig. The path is opened
 * once, and the type check and the size-limited read both work on that descriptor; the text is
 * then parsed and its known keys are checked for type. A missing file yields the defaults, while
 * other failures are thrown with the path in the message.
 */
#include <AppTypeDetector/AppLocalConfig.h>

#include <cerrno>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <json/json.h>

#include <Exceptions.h>
#include <FileDescriptor.h>
#include <IOTools/TimedIO.h>
#include <qel/syscalls.h>

const char APP_LOCAL_CONFIG_FILE_NAME[] = "Corvanefile.json";

namespace {

// The effective user counts, since that is whose rights the open uses.
bool
runningAsRoot() {
	return geteuid() == 0;
}

// Opens without blocking on a FIFO and, as root, without following a link
// planted by the application's owner. -1 for a missing file.
int
openConfigFile(const std::string &path) {
	int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
	if (runningAsRoot()) {
		flags |= O_NOFOLLOW;
	}
	int fd = qel::syscalls::open(path.c_str(), flags);
	if (fd == -1) {
		// Saved first, because building the message may allocate memory and change errno.
		int e = errno;
		if (e == ENOENT) {
			return -1;
		}
		throw FileSystemException("Error opening '" + path + "' for reading", e, path);
	}
	return fd;
}

// Checks the open descriptor, not the path, so the file examined is the one that is read even if
// the path is replaced meanwhile. A directory, or a FIFO in non-blocking mode, opens without error
// and is turned away here.
void
requireRegularFile(int fd, const std::string &path) {
	struct stat info;
	if (fstat(fd, &info) == -1) {
		int e = errno;
		throw FileSystemException("Error reading from '" + path + "'", e, path);
	}
	if (!S_ISREG(info.st_mode)) {
		throw RuntimeException("Config file " + path + " is not valid: not a regular file");
	}
}

std::string
readConfigFile(int fd, const std::string &path) {
	std::pair<std::string, bool> content;
	try {
		content = readAll(fd, APP_LOCAL_CONFIG_MAX_SIZE);
	} catch (const SystemException &e) {
		throw FileSystemException("Error reading from '" + path + "'", e.code(), path);
	}
	// The flag is false when the content did not stay below the limit; a cut-off text is never
	// parsed.
	if (!content.second) {
		throw SecurityException("Error parsing " + path
			+ ": file exceeds size limit of 512 KB");
	}
	return content.first;
}

Json::Value
parseJson(const std::string &text, const std::string &path) {
	// The reader's defaults: lenient, comments allowed.
	Json::CharReaderBuilder builder;
	std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
	Json::Value root;
	std::string errors;
	if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
		// The messages quote the file's content, which root must not show.
		if (runningAsRoot()) {
			throw RuntimeException("Error parsing " + path
				+ " (error messages suppressed for security reasons)");
		}
		throw RuntimeException("Error parsing " + path + ": " + errors);
	}
	return root;
}

// Absent keys keep their defaults and unknown keys are ignored. A known key set to null is present
// but of the wrong type, so it throws.
AppLocalConfig
configFromJson(const Json::Value &root, const std::string &path) {
	const std::string invalid = "Config file " + path + " is not valid: ";
	// Must come first, as the member lookups below need an object.
	if (!root.isObject()) {
		throw RuntimeException(invalid + "top-level JSON object expected");
	}

	AppLocalConfig config;
	if (root.isMember("app_start_command")) {
		const Json::Value &value = root["app_start_command"];
		if (!value.isString()) {
			throw RuntimeException(invalid + "key 'app_start_command' must be a string");
		}
		config.appStartCommand = value.asString();
	}
	if (root.isMember("app_supports_vindra_protocol")) {
		const Json::Value &value = root["app_supports_vindra_protocol"];
		if (!value.isBool()) {
			throw RuntimeException(invalid
				+ "key 'app_supports_vindra_protocol' must be a boolean");
		}
		config.appSupportsVindraProtocol = value.asBool();
	}
	return config;
}

} // anonymous namespace

AppLocalConfig
parseAppLocalConfigFile(const StaticString &appRoot) {
	std::string path = appRoot + "/" + APP_LOCAL_CONFIG_FILE_NAME;
	int fd = openConfigFile(path);
	if (fd == -1) {
		return AppLocalConfig();
	}

	std::string text;
	{
		// Closes the descriptor also when one of the next two calls throws.
		FdGuard guard(fd, __FILE__, __LINE__);
		requireRegularFile(fd, path);
		text = readConfigFile(fd, path);
		guard.runNow();
	}
	return configFromJson(parseJson(text, path), path);
}
