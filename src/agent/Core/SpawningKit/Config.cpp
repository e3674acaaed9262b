/*
 * Sets the defaults of a spawn configuration, gathers its texts into one shared block and turns it
 * into JSON. internStrings() measures every text, allocates once, then copies each text and
 * redirects its view; the two field lists and the environment table drive both passes. Both public
 * field getters go through fieldsToPassToApp() and differ only in the flag that decides on
 * masking.
 */
#include <Core/SpawningKit/Config.h>

namespace SpawningKit {

static const char SECRET[] = "<SECRET>";

static Json::Value
jsonString(const StaticString &value) {
	// Passes both ends of the range because a StaticString carries its own length, so the text
	// need not be zero-terminated.
	return Json::Value(value.data(), value.data() + value.size());
}

Config::Config()
	: logLevel(3),
	  genericApp(false),
	  startsUsingWrapper(false),
	  wrapperSuppliedByThirdParty(false),
	  findFreePort(false),
	  preloadBundler(false),
	  loadShellEnvvars(false),
	  debugWorkDir(false),
	  appEnv("production"),
	  baseURI("/"),
	  lveMinUid(500),
	  fileDescriptorUlimit(0),
	  startTimeoutMsec(90000)
	{ }

// The texts in storage order; the environment values come between the two
// lists.
static StaticString Config::*const TEXTS_BEFORE_ENVIRONMENT[] = {
	&Config::appGroupName, &Config::appRoot, &Config::startCommand,
	&Config::startupFile, &Config::processTitle, &Config::appType,
	&Config::appEnv, &Config::spawnMethod, &Config::bindAddress,
	&Config::baseURI, &Config::user, &Config::group
};
// A text field added to the class has to be entered in one of the two lists; otherwise its view
// keeps pointing at the caller's memory after internStrings().
static StaticString Config::*const TEXTS_AFTER_ENVIRONMENT[] = {
	&Config::logFile, &Config::apiKey, &Config::groupUuid
};

void
Config::internStrings() {
	StringPacker packer;
	for (StaticString Config::*field: TEXTS_BEFORE_ENVIRONMENT) {
		packer.add(this->*field);
	}
	for (EnvironmentVariables::ConstIterator it(environmentVariables); *it != nullptr; it.next()) {
		packer.add(it.getValue());
	}
	for (StaticString Config::*field: TEXTS_AFTER_ENVIRONMENT) {
		packer.add(this->*field);
	}

	// Allocating between the two passes means that a failed allocation happens while no view has
	// been redirected yet.
	packer.allocate();

	for (StaticString Config::*field: TEXTS_BEFORE_ENVIRONMENT) {
		this->*field = packer.copy(this->*field);
	}
	for (EnvironmentVariables::Iterator it(environmentVariables); *it != nullptr; it.next()) {
		it.getValue() = packer.copy(it.getValue());
	}
	for (StaticString Config::*field: TEXTS_AFTER_ENVIRONMENT) {
		this->*field = packer.copy(this->*field);
	}
	// Comes last: on a second call the views still point into the old block while they are copied,
	// and replacing the storage earlier could free it.
	storage = packer.getStorage();
}

Json::Value
Config::getConfidentialFieldsToPassToApp() const {
	return fieldsToPassToApp(true);
}

Json::Value
Config::getNonConfidentialFieldsToPassToApp() const {
	return fieldsToPassToApp(false);
}

Json::Value
Config::tableToJson(const EnvironmentVariables &table) const {
	Json::Value doc(Json::objectValue);
	for (EnvironmentVariables::ConstIterator it(table); *it != nullptr; it.next()) {
		doc[it.getKey().toString()] = jsonString(it.getValue());
	}
	return doc;
}

// Members and their conditions are those of the spawn arguments; the
// non-confidential form masks the three secrets but keeps their presence.
Json::Value
Config::fieldsToPassToApp(bool confidential) const {
	// A generic application counts as not wrapped even with startsUsingWrapper set, so
	// wrapper_supplied_by_third_party and startup_file are then left out.
	bool wrapped = !genericApp && startsUsingWrapper;
	Json::Value doc(Json::objectValue);

	doc["app_group_name"] = jsonString(appGroupName);
	doc["app_root"] = jsonString(appRoot);
	doc["log_level"] = logLevel;
	doc["generic_app"] = bool(genericApp);
	if (!genericApp) {
		doc["starts_using_wrapper"] = bool(startsUsingWrapper);
	}
	if (wrapped) {
		doc["wrapper_supplied_by_third_party"] = bool(wrapperSuppliedByThirdParty);
	}
	if (appType == "ruby") {
		doc["preload_bundler"] = bool(preloadBundler);
	}
	doc["load_shell_envvars"] = bool(loadShellEnvvars);
	doc["start_command"] = jsonString(startCommand);
	if (wrapped) {
		doc["startup_file"] = jsonString(startupFile);
	}
	if (!processTitle.empty()) {
		doc["process_title"] = jsonString(processTitle);
	}
	doc["app_type"] = jsonString(appType);
	doc["app_env"] = jsonString(appEnv);
	doc["spawn_method"] = jsonString(spawnMethod);
	doc["bind_address"] = jsonString(bindAddress);
	doc["base_uri"] = jsonString(baseURI);
	doc["user"] = jsonString(user);
	doc["group"] = jsonString(group);
	// The masked form is a string instead of an object, also when the table is empty.
	doc["environment_variables"] = confidential
		? tableToJson(environmentVariables) : Json::Value(SECRET);
	doc["log_file"] = jsonString(logFile);
	if (!apiKey.empty()) {
		doc["api_key"] = confidential ? jsonString(apiKey) : Json::Value(SECRET);
	}
	if (!groupUuid.empty()) {
		doc["group_uuid"] = confidential ? jsonString(groupUuid) : Json::Value(SECRET);
	}
	if (fileDescriptorUlimit != 0) {
		doc["file_descriptor_ulimit"] = Json::UInt(fileDescriptorUlimit);
	}
	return doc;
}

} // namespace SpawningKit
