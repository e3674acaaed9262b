// The key and value list of the pool options and its XML form, as the
// pool's reports and the spawn arguments show them.
#include <Core/ApplicationPool/Options.h>
#include <FileTools/PathManip.h>
#include <StrIntTools/StrIntUtils.h>
#include <Utils.h>

namespace ApplicationPool2 {

namespace {

// An empty text is left out together with its key.
void
appendText(std::vector<std::string> &out, const char *key, const StaticString &value) {
	if (!value.empty()) {
		// Key and value go in as two neighbouring elements. toXml steps through the list by twos,
		// so a helper must add both or neither.
		out.push_back(key);
		out.push_back(value.toString());
	}
}

template<typename Number>
void
appendNumber(std::vector<std::string> &out, const char *key, Number value) {
	out.push_back(key);
	out.push_back(toString(value));
}

void
appendBool(std::vector<std::string> &out, const char *key, bool value) {
	out.push_back(key);
	out.push_back(value ? "true" : "false");
}

// Against appRoot, which is made absolute against the working directory
// first; empty stays empty.
std::string
absoluteStartupFile(const StaticString &startupFile, const StaticString &appRoot) {
	// An empty result lets appendText leave out the startup_file pair when no startup file is set.
	if (startupFile.empty()) {
		return std::string();
	}
	return absolutizePath(startupFile, absolutizePath(appRoot));
}

} // namespace

// Appends to out without clearing it, so elements already there stay in front. The bits in fields
// select the two blocks independently: with both SPAWN_OPTIONS and PER_GROUP_POOL_OPTIONS set, the
// spawn pairs come first; with neither, nothing is added.
void
Options::toVector(std::vector<std::string> &out, const ResourceLocator &resourceLocator,
	const WrapperRegistry::Registry &registry, int fields) const
{
	if (fields & SPAWN_OPTIONS) {
		appendText(out, "app_root", appRoot);
		appendText(out, "app_group_name", getAppGroupName());
		appendText(out, "app_type", appType);
		appendText(out, "app_log_file", appLogFile);
		appendText(out, "start_command", getStartCommand(resourceLocator, registry));
		appendText(out, "startup_file",
			absoluteStartupFile(getStartupFile(registry), appRoot));
		appendText(out, "process_title", getProcessTitle(registry));
		appendNumber(out, "log_level", logLevel);
		appendNumber(out, "start_timeout", startTimeout);
		appendText(out, "environment", environment);
		appendText(out, "base_uri", baseURI);
		appendText(out, "spawn_method", spawnMethod);
		appendText(out, "bind_address", bindAddress);
		appendText(out, "user", user);
		appendText(out, "group", group);
		appendText(out, "default_user", defaultUser);
		appendText(out, "default_group", defaultGroup);
		appendText(out, "restart_dir", restartDir);
		appendText(out, "preexec_chroot", preexecChroot);
		appendText(out, "postexec_chroot", postexecChroot);
		appendText(out, "integration_mode", integrationMode);
		appendText(out, "ruby", ruby);
		appendText(out, "python", python);
		appendText(out, "nodejs", nodejs);
		appendText(out, "meteor_app_settings", meteorAppSettings);
		appendBool(out, "debugger", debugger);
		// API_KEY_OPTION has an effect only along with SPAWN_OPTIONS; given alone it adds nothing.
		if (fields & API_KEY_OPTION) {
			appendText(out, "api_key", apiKey);
		}
	}
	if (fields & PER_GROUP_POOL_OPTIONS) {
		appendNumber(out, "min_processes", minProcesses);
		appendNumber(out, "max_processes", maxProcesses);
		appendNumber(out, "max_preloader_idle_time", maxPreloaderIdleTime);
		appendNumber(out, "max_out_of_band_work_instances", maxOutOfBandWorkInstances);
		appendText(out, "sticky_sessions_cookie_attributes", stickySessionsCookieAttributes);
	}
}

void
Options::toXml(std::ostream &stream, const ResourceLocator &resourceLocator,
	const WrapperRegistry::Registry &registry, int fields) const
{
	std::vector<std::string> pairs;
	toVector(pairs, resourceLocator, registry, fields);
	// Writing the bound as i + 1 avoids the unsigned wraparound that size() - 1 would give for an
	// empty list. Four elements give passes at i = 0 and i = 2.
	for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
		// Only the value is escaped, since the keys are the fixed names from toVector. The
		// elements are written side by side with no enclosing one, so a caller that needs a single
		// root has to write it around them.
		stream << "<" << pairs[i] << ">" << escapeForXml(pairs[i + 1])
			<< "</" << pairs[i] << ">";
	}
}

} // namespace ApplicationPool2
