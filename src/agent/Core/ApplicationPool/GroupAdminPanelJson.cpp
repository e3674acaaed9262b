// One group in the administration panel's JSON form: its settings, each
// with the origin of its value, and its properties.
#include <string>
#include <vector>

#include <Core/ApplicationPool/Pool.h>
#include <Core/SpawningKit/UserSwitchingRules.h>
#include <FileTools/PathManip.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/Base64.h>
#include <StrIntTools/StrIntUtils.h>

namespace ApplicationPool2 {

using namespace std;

namespace {

// The mask of every secret value that configuration inspection shows.
const char FILTERED_TEXT[] = "[FILTERED]";

// Base64 of NUL-terminated names and values: the names, each with the value
// masked. False when the data cannot be decoded. A name without a value
// is dropped, as the spawner drops an incomplete pair.
bool
maskedEnvironmentVariables(const StaticString &base64, Json::Value &result) {
	// The pieces made by split below are StaticStrings that refer to the bytes in this string, so
	// it has to stay in scope and unchanged until the loop has copied the names out.
	string data;
	try {
		data = modp::b64_decode(base64.data(), base64.size());
	} catch (const std::runtime_error &) {
		return false;
	}
	vector<StaticString> pieces;
	split(data, '\0', pieces);
	// A terminator after the last value leaves an empty piece at the end. For A, NUL, 1, NUL the
	// pieces are "A", "1" and "", and the last is dropped. Just one is removed, so an empty final
	// value survives: A, NUL, NUL gives "A", "", "" and keeps the pair "A", "".
	if (!pieces.empty() && pieces.back().empty()) {
		pieces.pop_back();
	}
	// Assigned only once decoding has succeeded, so a false return leaves the caller's value as it
	// was.
	result = Json::Value(Json::objectValue);
	// Steps over name and value pairs. With the five pieces A, 1, B, 2, C it visits 0 and 2 and
	// stops at 4, because 5 < 5 is false. Adding to i instead of subtracting from size() keeps the
	// unsigned test right for an empty list. A repeated name just sets the same key again.
	for (vector<StaticString>::size_type i = 0; i + 1 < pieces.size(); i += 2) {
		result[pieces[i].toString()] = FILTERED_TEXT;
	}
	return true;
}

// Works on a copy and swaps each tab for one space, so the length and the position of the other
// characters stay the same.
string
tabsToSpaces(const StaticString &text) {
	string result = text.toString();
	for (char &c: result) {
		if (c == '\t') {
			c = ' ';
		}
	}
	return result;
}

} // namespace

// Shows the options as the group stores them, whereas inspectPropertiesInAdminPanelFormat shows
// what they resolve to. Keys are added to the given object one at a time, and the environment
// variables come last because decoding them is the step that can end the method early.
void
Group::inspectConfigInAdminPanelFormat(Json::Value &result) const {
	const Options &o = options;
	string appRoot = absolutizePath(o.appRoot);
	result["app_root"] = Pool::makeSingleNonEmptyStrValueJsonConfigFormat(appRoot);
	result["app_group_name"] = Pool::makeSingleNonEmptyStrValueJsonConfigFormat(getName());
	result["default_user"] = Pool::makeSingleNonEmptyStrValueJsonConfigFormat(o.defaultUser);
	result["default_group"] = Pool::makeSingleNonEmptyStrValueJsonConfigFormat(o.defaultGroup);
	result["enabled"] = Pool::makeSingleValueJsonConfigFormat(true, false);
	result["lve_min_uid"] = Pool::makeSingleValueJsonConfigFormat(
		Json::UInt(o.lveMinUid), Json::Int(500));
	result["type"] = Pool::makeSingleNonEmptyStrValueJsonConfigFormat(o.appType);
	result["startup_file"] = Pool::makeSingleNonEmptyStrValueJsonConfigFormat(o.startupFile);
	result["start_command"] = Pool::makeSingleNonEmptyStrValueJsonConfigFormat(
		tabsToSpaces(o.appStartCommand));
	result["ruby"] = Pool::makeSingleStrValueJsonConfigFormat(o.ruby, "ruby");
	result["python"] = Pool::makeSingleStrValueJsonConfigFormat(o.python, "python");
	result["nodejs"] = Pool::makeSingleStrValueJsonConfigFormat(o.nodejs, "node");
	result["meteor_app_settings"] = Pool::makeSingleNonEmptyStrValueJsonConfigFormat(
		o.meteorAppSettings);
	result["min_processes"] = Pool::makeSingleValueJsonConfigFormat(
		Json::UInt(o.minProcesses), Json::UInt(1));
	result["max_processes"] = Pool::makeSingleValueJsonConfigFormat(
		Json::UInt(o.maxProcesses), Json::UInt(0));
	result["environment"] = Pool::makeSingleStrValueJsonConfigFormat(o.environment);
	result["spawn_method"] = Pool::makeSingleStrValueJsonConfigFormat(o.spawnMethod, "smart");
	result["bind_address"] = Pool::makeSingleStrValueJsonConfigFormat(o.bindAddress,
		"127.0.0.1");
	// Dividing by 1000.0 rather than 1000 keeps the fraction: 1500 becomes 1.5, and 90000 becomes
	// the 90.0 passed next to it.
	result["start_timeout"] = Pool::makeSingleValueJsonConfigFormat(
		o.startTimeout / 1000.0, 90.0);
	result["max_preloader_idle_time"] = Pool::makeSingleValueJsonConfigFormat(
		Json::UInt((boost::uint32_t) o.getMaxPreloaderIdleTime()), Json::UInt(300));
	result["max_out_of_band_work_instances"] = Pool::makeSingleValueJsonConfigFormat(
		Json::UInt(o.maxOutOfBandWorkInstances), Json::UInt(1));
	result["base_uri"] = Pool::makeSingleStrValueJsonConfigFormat(o.baseURI, "/");
	// The fallback for user and group is not a constant here but another option of the same group.
	result["user"] = Pool::makeSingleStrValueJsonConfigFormat(o.user, o.defaultUser);
	result["group"] = Pool::makeSingleStrValueJsonConfigFormat(o.group, o.defaultGroup);
	result["user_switching"] = Pool::makeSingleValueJsonConfigFormat(o.userSwitching);
	result["file_descriptor_ulimit"] = Pool::makeSingleValueJsonConfigFormat(
		Json::UInt(o.fileDescriptorUlimit), Json::UInt(0));
	result["load_shell_envvars"] = Pool::makeSingleValueJsonConfigFormat(o.loadShellEnvvars);
	result["preload_bundler"] = Pool::makeSingleValueJsonConfigFormat(o.preloadBundler);
	result["max_request_queue_size"] = Pool::makeSingleValueJsonConfigFormat(
		Json::UInt(o.maxRequestQueueSize), Json::UInt(100));
	// A 64-bit value, so that a limit above 4294967295 is not cut off.
	result["max_requests"] = Pool::makeSingleValueJsonConfigFormat(
		Json::UInt64(o.maxRequests), Json::UInt(0));
	result["abort_websockets_on_process_shutdown"] = Pool::makeSingleValueJsonConfigFormat(
		o.abortWebsocketsOnProcessShutdown);
	// Signed on both sides, since -1 would turn into 4294967295 as an unsigned value.
	result["force_max_concurrent_requests_per_process"] =
		Pool::makeSingleValueJsonConfigFormat(
			Json::Int(o.forceMaxConcurrentRequestsPerProcess), Json::Int(-1));
	result["restart_dir"] = Pool::makeSingleNonEmptyStrValueJsonConfigFormat(o.restartDir);
	result["sticky_sessions_cookie_attributes"] = Pool::makeSingleStrValueJsonConfigFormat(
		o.stickySessionsCookieAttributes, "SameSite=Lax; Secure;");

	// Starts as an empty object, not null, so a group without variables still reports an object.
	Json::Value environmentVariables(Json::objectValue);
	if (!o.environmentVariables.empty()
	 && !maskedEnvironmentVariables(o.environmentVariables, environmentVariables))
	{
		// The settings written above stay in the result; only the environment_variables key is
		// left out.
		P_WARN("Unable to decode environment variable data");
		return;
	}
	result["environment_variables"] = Pool::makeSingleValueJsonConfigFormat(
		environmentVariables, Json::Value(Json::objectValue));
}

void
Group::inspectPropertiesInAdminPanelFormat(Json::Value &result) const {
	const WrapperRegistry::Registry &registry = getWrapperRegistry();
	string path = absolutizePath(options.appRoot);
	result["path"] = path;
	// A relative startup file is resolved against the absolute application root computed above,
	// not against the agent's working directory.
	result["startup_file"] = absolutizePath(options.getStartupFile(registry), path);
	result["start_command"] = options.getStartCommand(getResourceLocator(), registry);
	// This is the language of the registry entry found for appType, so it can differ from the
	// "type" in the configuration form, which is appType itself.
	result["type"] = registry.lookup(options.appType).language.toString();

	// The same calculation that authorizeByUid uses, so the uid shown is the one that callers are
	// checked against. An exception from it passes to the caller, with the four keys above already
	// set.
	SpawningKit::UserSwitchingInfo user =
		SpawningKit::prepareUserSwitching(options, registry);
	result["user"]["username"] = user.username;
	result["user"]["uid"] = Json::Int(user.uid);
	result["group"]["groupname"] = user.groupname;
	result["group"]["gid"] = Json::Int(user.gid);
}

} // namespace ApplicationPool2
