/*
 * Sets the defaults of a checkout's options, moves their texts into storage of their own, and
 * derives start command, startup file and process title from the wrapper registry. One ordered
 * list of text fields drives the copying: persist() walks it for source and target in step, packs
 * the characters into one block and re-points the target's views. copyAndPersist() first copies
 * the whole object, so that scalars come along too. The registry lookups go by appType, and
 * explicit settings serve as override or fallback.
 */
#include <Core/ApplicationPool/Options.h>
#include <cassert>
#include <Utils.h>

namespace ApplicationPool2 {

// The default texts view string literals, which live as long as the program, so a fresh object
// needs no storage. Texts not named here start out empty.
Options::Options()
	: logLevel(3),
	  startTimeout(90000),
	  environment("production"),
	  baseURI("/"),
	  spawnMethod("smart"),
	  bindAddress("127.0.0.1"),
	  defaultUser("nobody"),
	  lveMinUid(500),
	  integrationMode("standalone"),
	  ruby("ruby"),
	  python("python"),
	  nodejs("node"),
	  fileDescriptorUlimit(0),
	  forceMaxConcurrentRequestsPerProcess(-1),
	  debugger(false),
	  loadShellEnvvars(true),
	  preloadBundler(false),
	  userSwitching(true),
	  raiseInternalError(false),
	  minProcesses(1),
	  maxProcesses(0),
	  maxPreloaderIdleTime(-1),
	  maxOutOfBandWorkInstances(1),
	  maxRequestQueueSize(100),
	  abortWebsocketsOnProcessShutdown(true),
	  stickySessionsCookieAttributes("SameSite=Lax; Secure;"),
	  stickySessionId(0),
	  statThrottleRate(10),
	  maxRequests(0),
	  currentTime(0),
	  noop(false),
	  callerThread(0)
	{ }

// One list for both constness variants, so that persist() pairs the fields
// of two objects by position.
template<typename OptionsType, typename List>
static void
collectStringFields(OptionsType &o, List &out) {
	// A new text field must be added here and counted in STRING_FIELD_COUNT. Left out, it would
	// still view the source's memory after persist().
	out.push_back(&o.appRoot);
	out.push_back(&o.appGroupName);
	out.push_back(&o.appLogFile);
	out.push_back(&o.appType);
	out.push_back(&o.appStartCommand);
	out.push_back(&o.startupFile);
	out.push_back(&o.reservedAppText);
	out.push_back(&o.environment);
	out.push_back(&o.baseURI);
	out.push_back(&o.spawnMethod);
	out.push_back(&o.bindAddress);
	out.push_back(&o.user);
	out.push_back(&o.group);
	out.push_back(&o.defaultUser);
	out.push_back(&o.defaultGroup);
	out.push_back(&o.restartDir);
	out.push_back(&o.preexecChroot);
	out.push_back(&o.postexecChroot);
	out.push_back(&o.integrationMode);
	out.push_back(&o.ruby);
	out.push_back(&o.python);
	out.push_back(&o.nodejs);
	out.push_back(&o.meteorAppSettings);
	out.push_back(&o.environmentVariables);
	out.push_back(&o.apiKey);
	out.push_back(&o.groupUuid);
	out.push_back(&o.reservedRequestText1);
	out.push_back(&o.reservedRequestText2);
	out.push_back(&o.stickySessionsCookieAttributes);
}

// The pointers lead into this object, so writing through them changes its fields, and they are
// good only while it lives.
Options::StringFields
Options::getStringFields() {
	StringFields result;
	collectStringFields(*this, result);
	return result;
}

Options::ConstStringFields
Options::getStringFields() const {
	ConstStringFields result;
	collectStringFields(*this, result);
	return result;
}

// Only StaticString's part of the two hashed fields is re-pointed; their
// hashes are then taken from `other`, never recomputed. `other` may be this
// object: the old storage lives until the end.
Options &
Options::persist(const Options &other) {
	StringFields strings = getStringFields();
	ConstStringFields otherStrings = other.getStringFields();
	assert(strings.size() == otherStrings.size());

	StringPacker packer;
	// All texts are added before the single allocation, and no field is assigned until it has
	// succeeded, so a failure leaves the fields as they were.
	for (const StaticString *text: otherStrings) {
		packer.add(*text);
	}
	packer.allocate();
	for (std::size_t i = 0; i < strings.size(); i++) {
		*strings[i] = packer.copy(*otherStrings[i]);
	}
	storage = packer.getStorage();
	// The loop assigned through StaticString pointers, which bypass the hash. Without these lines,
	// a target that held "/a" and now holds "/b" would keep the hash of "/a".
	appRoot.setHash(other.appRoot.hash());
	appGroupName.setHash(other.appGroupName.hash());
	return *this;
}

Options
Options::copyAndPersist() const {
	Options copy(*this);
	copy.persist(*this);
	return copy;
}

// Only the views are emptied; characters already packed stay in the storage block.
Options &
Options::clearPerRequestFields() {
	reservedRequestText1 = StaticString();
	reservedRequestText2 = StaticString();
	stickySessionId = 0;
	currentTime = 0;
	noop = false;
	callerThread = 0;
	return *this;
}

// Meteor's loader is a Ruby script. The registry's default interpreters are
// not used: the Options defaults play that part.
std::string
Options::getStartCommand(const ResourceLocator &resourceLocator,
	const WrapperRegistry::Registry &registry) const
{
	const WrapperRegistry::Entry &entry = registry.lookup(appType);
	StaticString interpreter;
	if (entry.language == "ruby" || entry.language == "meteor") {
		interpreter = ruby;
	} else if (entry.language == "python") {
		interpreter = python;
	} else if (entry.language == "nodejs") {
		interpreter = nodejs;
	} else {
		return appStartCommand.toString();
	}
	// Each part is escaped on its own, so the space between them still separates command and
	// argument.
	return escapeShell(interpreter) + " "
		+ escapeShell(resourceLocator.getHelperScriptsDir() + "/" + entry.loaderScript);
}

// The result is a view that owns no characters. Of several default files the first is taken,
// without checking that it exists.
StaticString
Options::getStartupFile(const WrapperRegistry::Registry &registry) const {
	if (!startupFile.empty()) {
		return startupFile;
	}
	const WrapperRegistry::Entry &entry = registry.lookup(appType);
	if (entry.defaultStartupFiles.empty()) {
		return StaticString();
	}
	return entry.defaultStartupFiles[0];
}

StaticString
Options::getProcessTitle(const WrapperRegistry::Registry &registry) const {
	return registry.lookup(appType).processTitle;
}

} // namespace ApplicationPool2
