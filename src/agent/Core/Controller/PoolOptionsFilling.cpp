// Core::Controller: the helpers of request analysis that read secure
// headers and the configured defaults into pool options, split cookie
// headers and resolve a document root's symbolic link.
#include "Core/Controller/Controller.h"
#include "Core/Controller/LStringView.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <Exceptions.h>
#include <FileTools/PathManip.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/StrIntUtils.h>

namespace Core {

using namespace std;
using ApplicationPool2::Options;

// The longest "!~CORVANE_START_TIMEOUT" in seconds whose milliseconds fit
// the 32-bit field.
static const long long MAX_START_TIMEOUT_SECONDS = 4294967;

// Treats an empty header like an absent one, so callers need only a null check. The result has one
// part, as `lstrView` requires, and may live in the request's pool.
const LString *
Controller::secureHeaderValue(Request *req, const HashedStaticString &name) {
	const LString *value = req->secureHeaders.lookup(name);
	if (value == NULL || value->size == 0) {
		return NULL;
	}
	return cvn_lstr_make_contiguous(value, req->pool);
}

// Sets the configured defaults. It has to run before the fillPoolOption calls, which overwrite a
// field only if the request carries a value; in the reverse order the defaults would wipe out the
// request's settings.
void
Controller::fillPoolOptionsFromConfigCaches(Options &options, cvn_pool_t *pool,
	const ControllerRequestConfigPtr &config)
{
	options.ruby = config->defaultRuby;
	options.nodejs = config->defaultNodejs;
	options.python = config->defaultPython;
	options.meteorAppSettings = config->defaultMeteorAppSettings;
	options.fileDescriptorUlimit = config->defaultAppFileDescriptorUlimit;
	options.logLevel = (int) LoggingKit::getLevel();
	// Copied into `pool`, so the options must not be used after that pool is gone.
	options.integrationMode = cvn_pstrdup(pool, mainConfig.integrationMode);
	options.userSwitching = mainConfig.userSwitching;
	options.defaultUser = config->defaultUser;
	options.defaultGroup = config->defaultGroup;
	options.minProcesses = config->defaultMinInstances;
	options.maxPreloaderIdleTime = config->defaultMaxPreloaderIdleTime;
	options.maxRequestQueueSize = config->defaultMaxRequestQueueSize;
	options.abortWebsocketsOnProcessShutdown = config->defaultAbortWebsocketsOnProcessShutdown;
	options.forceMaxConcurrentRequestsPerProcess =
		config->defaultForceMaxConcurrentRequestsPerProcess;
	options.environment = config->defaultEnvironment;
	options.spawnMethod = config->defaultSpawnMethod;
	options.bindAddress = config->defaultBindAddress;
	options.loadShellEnvvars = config->defaultLoadShellEnvvars;
	options.preloadBundler = config->defaultPreloadBundler;
	options.statThrottleRate = mainConfig.statThrottleRate;
	options.maxRequests = config->defaultMaxRequests;
	options.stickySessionsCookieAttributes = config->defaultStickySessionsCookieAttributes;
}

// Each overload leaves `field` alone when the header is absent or empty. Here the field becomes a
// view of the header's text, valid only as long as the request's strings are.
void
Controller::fillPoolOption(Request *req, StaticString &field, const HashedStaticString &name) {
	const LString *value = secureHeaderValue(req, name);
	if (value != NULL) {
		field = lstrView(value);
	}
}

void
Controller::fillPoolOption(Request *req, bool &field, const HashedStaticString &name) {
	const LString *value = req->secureHeaders.lookup(name);
	// Same rule as getBoolOption: the first byte decides, so "true" sets the field and "false" or
	// "1" clears it.
	if (value != NULL && value->size > 0) {
		field = value->head->data[0] == 't';
	}
}

void
Controller::fillPoolOption(Request *req, int &field, const HashedStaticString &name) {
	const LString *value = secureHeaderValue(req, name);
	if (value != NULL) {
		field = stringToInt(lstrView(value));
	}
}

void
Controller::fillPoolOption(Request *req, unsigned int &field, const HashedStaticString &name) {
	const LString *value = secureHeaderValue(req, name);
	if (value != NULL) {
		field = (unsigned int) stringToULL(lstrView(value));
	}
}

void
Controller::fillPoolOption(Request *req, unsigned long &field, const HashedStaticString &name) {
	const LString *value = secureHeaderValue(req, name);
	if (value != NULL) {
		field = stringToULL(lstrView(value));
	}
}

void
Controller::fillPoolOption(Request *req, long &field, const HashedStaticString &name) {
	const LString *value = secureHeaderValue(req, name);
	if (value != NULL) {
		field = stringToLL(lstrView(value));
	}
}

// Seconds in the header, milliseconds in the field. A value outside
// 1 .. MAX_START_TIMEOUT_SECONDS would give no time at all or wrap: ignored.
void
Controller::fillPoolOptionSecToMsec(Request *req, unsigned int &field,
	const HashedStaticString &name)
{
	const LString *value = secureHeaderValue(req, name);
	if (value == NULL) {
		return;
	}
	// Parsed as a signed 64-bit number, so that negative and too large values can be recognised
	// before the multiplication.
	long long seconds = stringToLL(lstrView(value));
	if (seconds >= 1 && seconds <= MAX_START_TIMEOUT_SECONDS) {
		// The largest value, 4294967, becomes 4294967000, just below the 32-bit limit of
		// 4294967295; one second more would wrap.
		field = (unsigned int) (seconds * 1000);
	} else {
		P_WARN("Ignoring " << name << " " << seconds << ": it must be between 1 and "
			<< MAX_START_TIMEOUT_SECONDS << " seconds");
	}
}

// Trims the space character only, not tabs, and returns a view of the same text.
static StaticString
stripSpaces(StaticString text) {
	size_t begin = 0, end = text.size();
	while (begin < end && text[begin] == ' ') {
		begin++;
	}
	while (end > begin && text[end - 1] == ' ') {
		end--;
	}
	return text.substr(begin, end - begin);
}

// Appends name and value pairs in header order, duplicates included. For example, "a=1; b = x=y;
// flag" gives ("a", "1") and ("b", "x=y"), while "flag" is dropped for want of an equals sign. The
// views point into the header's text, so they must not outlive it or `pool`.
void
Controller::parseCookieHeader(cvn_pool_t *pool, const LString *headerValue,
	CookiePairs &result)
{
	// Callers must rule out an empty header, as `lstrView` reads the first part.
	assert(headerValue->size > 0);
	const LString *contiguous = cvn_lstr_make_contiguous(headerValue, pool);
	vector<StaticString> parts;
	split(lstrView(contiguous), ';', parts);
	for (const StaticString &rawPart: parts) {
		StaticString part = stripSpaces(rawPart);
		// The first equals sign separates; later ones belong to the value.
		string::size_type equals = part.find('=');
		if (equals == string::npos) {
			continue;
		}
		StaticString name = stripSpaces(part.substr(0, equals));
		StaticString value = stripSpaces(part.substr(equals + 1));
		result.push_back(make_pair(name, value));
	}
}

// Follows one level of symbolic link: the result may itself be a link and is not normalised.
// Failures are thrown as FileSystemException.
LString *
Controller::resolveSymlink(const StaticString &path, cvn_pool_t *pool) {
	char target[4096];
	// `path` is NUL-terminated.
	string pathText = path.toString();
	ssize_t size = readlink(path.data(), target, sizeof(target));
	if (size == -1) {
		int e = errno;
		// EINVAL is how `readlink` says that the path exists but is no symbolic link; it is then
		// returned as given.
		if (e == EINVAL) {
			return cvn_lstr_create(pool, path);
		}
		throw FileSystemException("Cannot resolve possible symlink '" + pathText + "'",
			e, pathText);
	}
	if (size == 0) {
		throw FileSystemException("The file '" + pathText + "' is a symlink, and it refers "
			"to an empty filename. This is not allowed.", ENOENT, pathText);
	}
	// A target that fills the buffer may have been cut short.
	if ((size_t) size >= sizeof(target)) {
		throw FileSystemException("The symlink '" + pathText + "' refers to a target of "
			"4096 bytes or more", ENAMETOOLONG, pathText);
	}
	// `readlink` adds no terminating NUL, so the length must come from `size`.
	StaticString targetView(target, size);
	if (target[0] == '/') {
		// `target` is on the stack, hence the copy into the pool.
		return cvn_lstr_create(pool, cvn_pstrdup(pool, targetView));
	}
	// A relative target counts from the link's own directory: "/srv/app/current" pointing to
	// "releases/7" gives "/srv/app/releases/7".
	string resolved = extractDirNameStatic(path).toString() + "/" + targetView.toString();
	return cvn_lstr_create(pool, cvn_pstrdup(pool, resolved));
}

} // namespace Core
