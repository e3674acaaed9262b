/*
 * Works out how the one configured application is started, from the core's configuration and,
 * where that says too little, from the application's directory. One AppSpec is filled step by
 * step: the root, then a given or detected type or start command, then the startup file in loader
 * mode. A step that fails leaves its message in the error and ends the set-up, so the result's
 * config is filled only after the steps have passed.
 */
#include "Core/Config/SingleAppMode.h"

#include <AppTypeDetector/Detector.h>
#include <ConfigKit/ConfigKit.h>
#include <FileTools/FileManip.h>
#include <LoggingKit/Logging.h>
#include <WrapperRegistry/Registry.h>

namespace Core {

using namespace std;

namespace {

// Startup files probed by detection stay valid for this many seconds.
const unsigned int DETECTION_THROTTLE_RATE = 1;

struct AppSpec {
	string root;
	string type;
	string startupFile;
	string startCommand;
	// Start-command mode rather than loader mode.
	bool byStartCommand;

	AppSpec()
		: byStartCommand(false)
		{ }
};

string
optionalString(const ConfigKit::Store &config, const char *key) {
	Json::Value value = config[key];
	return value.isNull() ? string() : value.asString();
}

// Fills the type or the start command from the application root.
bool
autodetect(const WrapperRegistry::Registry &registry, AppSpec &app, string &error) {
	P_DEBUG("Autodetecting application type...");
	AppTypeDetector::Detector detector(registry, nullptr, nullptr, DETECTION_THROTTLE_RATE);
	AppTypeDetector::Detector::Result result = detector.checkAppRoot(app.root);
	// The start command is tested first because it decides the mode; wrapperRegistryEntry is read
	// only when there is no command and the result is not null.
	if (!result.appStartCommand.empty()) {
		app.startCommand = result.appStartCommand;
		app.byStartCommand = true;
	} else if (result.isNull()) {
		error = "ERROR: unable to autodetect what kind of application lives in " + app.root
			+ ". Please specify information about the app using --app-type, --startup-file"
			" and --app-start-command, or specify a correct location to the application you"
			" want to serve.\nType 'Corvane core --help' for more information.\n";
		return false;
	} else {
		const StaticString &language = result.wrapperRegistryEntry->language;
		app.type.assign(language.data(), language.size());
	}
	return true;
}

// The configured startup file, else the type's default one in the root.
bool
findStartupFile(const ConfigKit::Store &config, const WrapperRegistry::Registry &registry,
	AppSpec &app, string &error)
{
	app.startupFile = optionalString(config, "single_app_mode_startup_file");
	if (app.startupFile.empty()) {
		// Only the first default name is tried: with root /srv/app and a first default of app.js,
		// the path becomes /srv/app/app.js.
		const WrapperRegistry::Entry &entry = registry.lookup(app.type);
		app.startupFile = app.root + "/";
		if (!entry.defaultStartupFiles.empty()) {
			const StaticString &name = entry.defaultStartupFiles[0];
			app.startupFile.append(name.data(), name.size());
		}
	}
	if (!fileExists(app.startupFile)) {
		error = "ERROR: unable to find expected startup file " + app.startupFile
			+ ". Please specify its correct path with --startup-file.\n";
		return false;
	}
	return true;
}

// The result's keys lack the single_app_mode_ prefix of the core's keys. Called last, so these
// notices appear only for a set-up that succeeded.
Json::Value
reportSingleAppMode(const AppSpec &app) {
	Json::Value result(Json::objectValue);
	result["app_root"] = app.root;
	P_NOTICE("Corvane core running in single-application mode.");
	P_NOTICE("Serving app      : " << app.root);
	if (app.byStartCommand) {
		P_NOTICE("App start command: " << app.startCommand);
		result["app_start_command"] = app.startCommand;
	} else {
		P_NOTICE("App type         : " << app.type);
		P_NOTICE("App startup file : " << app.startupFile);
		result["app_type"] = app.type;
		result["startup_file"] = app.startupFile;
	}
	return result;
}

} // namespace


SingleAppModeSetup
initializeSingleAppMode(const ConfigKit::Store &config,
	const WrapperRegistry::Registry &registry)
{
	SingleAppModeSetup setup;
	if (config["multi_app"].asBool()) {
		P_NOTICE("Corvane core running in multi-application mode.");
		// Counts as success: the error is empty and the config stays null.
		return setup;
	}

	AppSpec app;
	app.root = config["single_app_mode_app_root"].asString();
	bool typeSet = !config["single_app_mode_app_type"].isNull();
	bool commandSet = !config["single_app_mode_app_start_command"].isNull();
	// Checked before the branches below, which would otherwise let the start command win and
	// silently ignore the type.
	if (typeSet && commandSet) {
		setup.error = "ERROR: it is not allowed for both --app-type and --app-start-command"
			" to be set.\n";
		return setup;
	}

	if (commandSet) {
		app.startCommand = optionalString(config, "single_app_mode_app_start_command");
		app.byStartCommand = true;
	} else if (typeSet) {
		app.type = optionalString(config, "single_app_mode_app_type");
	} else if (!autodetect(registry, app, setup.error)) {
		return setup;
	}

	// Has to follow detection, which can itself switch to start-command mode, and a start command
	// needs no startup file.
	if (!app.byStartCommand && !findStartupFile(config, registry, app, setup.error)) {
		return setup;
	}
	setup.config = reportSingleAppMode(app);
	return setup;
}

} // namespace Core
