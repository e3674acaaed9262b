// HandshakePrepare: assembling the spawn arguments and writing them into
// the work directory as args.json and args/<key>[.json].
#include <Core/SpawningKit/Handshake/Prepare.h>

#include <Constants.h>
#include <FileTools/FileManip.h>
#include <FileTools/PathManip.h>
#include <IOTools/Sockets.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/StrIntUtils.h>

namespace SpawningKit {

static const char DIR_MODE[] = "u=rwx,g=,o=";
static const mode_t FILE_MODE = 0600;
// Top-level keys whose values redactSecrets() masks. An argument added elsewhere that must stay
// out of the debug log needs its key listed here.
static const char *const SECRET_ARGS[] = {
	"connect_password", "api_key", "group_uuid", "environment_variables"
};

// Assigns over the extra arguments given to the constructor, so a predefined key replaces an extra
// one of the same name. The gupid and the port must already be in the session.
void
HandshakePrepare::preparePredefinedArgs() {
	const ResourceLocator &locator = *context->resourceLocator;

	args["corvane_root"] = locator.getInstallSpec();
	args["corvane_version"] = CORVANE_VERSION;
	args["corvane_agent_path"] = locator.findSupportBinary(CORVANE_AGENT_EXE);
	args["ruby_libdir"] = locator.getRubyLibDir();
	args["node_libdir"] = locator.getNodeLibDir();
	args["integration_mode"] = context->integrationMode;
	args["gupid"] = session.result.gupid;
	args["UNIX_PATH_MAX"] = (Json::UInt) MAX_UNIX_SOCKET_PATH_SIZE;
	if (config->preloadBundler) {
		args["preload_bundler"] = true;
	}
	// The same condition under which execute() searches for a port, so the key is present only
	// when a port was chosen.
	if (config->genericApp || config->findFreePort) {
		args["expected_start_port"] = (Json::UInt) session.expectedStartPort;
	}
	if (!config->apiKey.empty()) {
		args["connect_password"] = config->apiKey.toString();
	}
	if (!context->instanceDir.empty()) {
		args["instance_dir"] = context->instanceDir;
		args["socket_dir"] = context->instanceDir + "/apps.s";
	}

	// These fields come last and therefore replace any argument set above under the same key.
	Json::Value fields = config->getConfidentialFieldsToPassToApp();
	for (Json::Value::const_iterator it = fields.begin(); it != fields.end(); it++) {
		args[it.name()] = *it;
	}
}

// Without app_root nothing is changed, not even startup_file, because there is no base to resolve
// it against. With app_root "/srv/app", a startup_file of "app.js" becomes "/srv/app/app.js".
void
HandshakePrepare::absolutizeKeyPaths() {
	if (!args.isMember("app_root")) {
		return;
	}
	std::string appRoot = absolutizePath(args["app_root"].asString());
	args["app_root"] = appRoot;
	if (args.isMember("startup_file")) {
		args["startup_file"] = absolutizePath(args["startup_file"].asString(), appRoot);
	}
}

Json::Value
HandshakePrepare::redactSecrets(const Json::Value &args) {
	// Works on a copy, since the real values are still needed for the files. The membership test
	// below keeps absent keys from being added.
	Json::Value result = args;
	for (const char *key: SECRET_ARGS) {
		if (result.isMember(key)) {
			result[key] = "<SECRET>";
		}
	}
	return result;
}

std::string
HandshakePrepare::argValueAsText(const Json::Value &value) {
	// Signed and unsigned integers are read at their largest width instead of through a double, so
	// large values keep all their digits. Null gives an empty text, which writeArgs() turns into
	// an empty file.
	switch (value.type()) {
	case Json::nullValue:
		return std::string();
	case Json::intValue:
		return toString(value.asLargestInt());
	case Json::uintValue:
		return toString(value.asLargestUInt());
	case Json::realValue:
		return doubleToString(value.asDouble());
	case Json::stringValue:
		return value.asString();
	case Json::booleanValue:
		return value.asBool() ? "true" : "false";
	default:
		return value.toStyledString();
	}
}

// Writes the arguments twice: all together in args.json, and one file per key for readers without
// a JSON parser. A port of 5000 ends up as the text 5000 in args/expected_start_port, while an
// array or object gets a file ending in .json. The files hold the real values; only the log line
// gets the redacted copy.
void
HandshakePrepare::writeArgs() {
	const std::string &workDir = session.workDir->getPath();

	P_DEBUG("[App spawn arg] " << redactSecrets(args).toStyledString());

	createFile(workDir + "/args.json", args.toStyledString(), FILE_MODE,
		session.uid, session.gid, false, __FILE__, __LINE__);
	makeDirTree(workDir + "/args", DIR_MODE, session.uid, session.gid);

	for (Json::Value::const_iterator it = args.begin(); it != args.end(); it++) {
		const Json::Value &value = *it;
		if (value.isArray() || value.isObject()) {
			createFile(workDir + "/args/" + it.name() + ".json", value.toStyledString(),
				FILE_MODE, session.uid, session.gid, false, __FILE__, __LINE__);
		} else {
			createFile(workDir + "/args/" + it.name(), argValueAsText(value),
				FILE_MODE, session.uid, session.gid, false, __FILE__, __LINE__);
		}
	}
}

} // namespace SpawningKit
