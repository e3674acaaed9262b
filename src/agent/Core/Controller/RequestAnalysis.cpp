// Core::Controller: what happens to a fresh request before its session
// checkout: the benchmark short-cut, the flag letters, the pool options of
// its application (from the per-group cache or built from the secure
// headers) and the per-request overrides.
#include "Core/Controller/Controller.h"
#include "Core/Controller/LStringView.h"

#include <boost/make_shared.hpp>
#include <AppTypeDetector/Detector.h>
#include <Exceptions.h>
#include <FileTools/PathManip.h>
#include <LoggingKit/Logging.h>
#include "Core/Controller/BenchmarkMode.h"
#include "Core/Controller/ControllerTexts.h"

namespace Core {

using namespace std;
using namespace ServerKit;
using ApplicationPool2::Options;

// Entry point for a fresh request. Exceptions from the analysis are caught here and end this
// request. The handler gets the addresses of the local pointers, so neither may be used after it.
void
Controller::onRequestBegin(Client *client, Request *req) {
	ParentClass::onRequestBegin(client, req);
	try {
		analyzeRequest(client, req);
	} catch (const std::exception &e) {
		endRequestAfterException(&client, &req, "onRequestBegin", e);
	}
}

// Runs the steps in a fixed order: flags, turbo cache, pool options, sticky session, then body
// buffering or checkout. Each step that may answer or disconnect the client is followed by a
// check, so no session is checked out for a request that is already finished.
void
Controller::analyzeRequest(Client *client, Request *req) {
	if (mainConfig.benchmarkMode == BM_AFTER_ACCEPT) {
		writeBenchmarkResponse(&client, &req, true);
		return;
	}

	RequestAnalysis analysis;
	analysis.flagsHeader = req->secureHeaders.lookup(FLAGS);
	// In single-app mode the options cache holds one entry, which is used whatever the group name,
	// so the header is not looked up.
	analysis.appGroupNameCell = mainConfig.singleAppMode
		? NULL : req->secureHeaders.lookupCell(CORVANE_APP_GROUP_NAME);
	req->stickySession = getBoolOption(req, CORVANE_STICKY_SESSIONS,
		mainConfig.defaultStickySessions);
	req->hostHeader = req->headers.lookup(HTTP_HOST);

	SKC_DEBUG2(client, "Initiating request");
	// ev_now() is the time libev cached for this loop iteration, not a fresh clock reading.
	req->startedAt = ev_now(ctx->libev->getLoop());
	// Body data is held back during analysis, because whether it goes to the buffer or to the
	// application is settled only at the end of this method.
	req->bodyChannel.stop();

	// 0 would fire at once; the default stays.
	const LString *connectTimeout = secureHeaderValue(req, "!~CORVANE_APP_CONNECT_TIMEOUT");
	if (connectTimeout != NULL) {
		unsigned int value = stringToUint(lstrView(connectTimeout));
		if (value > 0) {
			req->connectTimeout = value;
		}
	}

	// Must come before the buffering decision below, which reads the flag that the letter B sets.
	initializeFlags(client, req, analysis);
	// A hit finishes the request here, without pool options or a session.
	if (respondFromTurboCache(client, req)) {
		return;
	}
	initializePoolOptions(client, req, analysis);
	if (req->ended()) {
		return;
	}
	// Must follow initializePoolOptions(), which assigns the whole options struct and would
	// overwrite a session id stored earlier.
	setStickySessionId(client, req);

	if (req->hasBody() && req->requestBodyBuffering) {
		beginBufferingBody(client, req);
	} else {
		// Also clears the flag for a request that asked for buffering but has no body, so from
		// here on a set flag means that the body really is being buffered.
		req->requestBodyBuffering = false;
		checkoutSession(client, req);
	}
}

// Walks the header part by part, as its value may be split over several chunks. Letters only
// switch flags on, so order and repeats don't matter: "SB" and "BSB" both set https and
// requestBodyBuffering. Unknown letters are ignored, and without the header the flags keep their
// values.
void
Controller::initializeFlags(Client *client, Request *req, RequestAnalysis &analysis) {
	if (analysis.flagsHeader == NULL) {
		return;
	}
	for (const LString::Part *part = analysis.flagsHeader->head; part != NULL;
		part = part->next)
	{
		for (unsigned int i = 0; i < part->size; i++) {
			switch (part->data[i]) {
			case 'B':
				req->requestBodyBuffering = true;
				break;
			case 'C':
				req->strip100Continue = true;
				break;
			case 'D':
				req->dechunkResponse = true;
				break;
			case 'S':
				req->https = true;
				break;
			default:
				break;
			}
		}
	}
	if (req->dechunkResponse) {
		SKC_DEBUG2(client, "Dechunk flag detected");
	}
	if (req->requestBodyBuffering) {
		SKC_DEBUG2(client, "Request body buffering enabled");
	}
	if (req->https) {
		SKC_DEBUG2(client, "HTTPS flag detected");
	}
	if (req->strip100Continue) {
		SKC_DEBUG2(client, "Stripping 100 Continue header");
	}
}

// Takes the options from the single entry, from the group's cached entry, or builds them on a
// miss. A hit skips application root and type detection. Headers that differ from those the entry
// was built with are then ignored, except the ones applied again here: base URI, environment
// variables and maximum requests.
void
Controller::initializePoolOptions(Client *client, Request *req, RequestAnalysis &analysis) {
	if (mainConfig.singleAppMode) {
		// With exactly one entry, the random lookup below can only return the application's
		// options; any other count is a broken invariant.
		if (poolOptionsCache.size() != 1) {
			P_BUG("Expected poolOptionsCache.size() to be 1, got "
				<< poolOptionsCache.size());
		}
		HashedStaticString key;
		OptionsPtr *entry;
		poolOptionsCache.lookupRandom(&key, &entry);
		req->poolOptions = **entry;
	} else if (analysis.appGroupNameCell != NULL
		&& analysis.appGroupNameCell->header->val.size > 0)
	{
		// The cache key needs the name as one block of memory. It is joined in the request's pool,
		// so the key's text lives as long as that pool.
		const LString *value = cvn_lstr_make_contiguous(
			&analysis.appGroupNameCell->header->val, req->pool);
		HashedStaticString appGroupName(value->head->data, value->size);
		OptionsPtr *entry;
		if (poolOptionsCache.lookup(appGroupName, &entry)) {
			req->poolOptions = **entry;
			const LString *scriptName = secureHeaderValue(req, "!~SCRIPT_NAME");
			if (scriptName != NULL) {
				// Requests of one group can arrive under different script names, so the cached
				// base URI is replaced by this request's own.
				req->poolOptions.baseURI = lstrView(scriptName);
			}
		} else {
			createNewPoolOptions(client, req, appGroupName);
		}
	} else {
		// Reached when the group name is absent or empty outside single-app mode. The ended()
		// check below then stops the method, as it does when building new options failed.
		disconnectWithError(&client, MISSING_APP_GROUP_NAME_MESSAGE);
	}
	if (req->ended()) {
		return;
	}

	const LString *envvars = secureHeaderValue(req, CORVANE_ENV_VARS);
	if (envvars != NULL) {
		req->envvarsHeader = const_cast<LString *>(envvars);
		req->poolOptions.environmentVariables = lstrView(envvars);
	}
	fillPoolOption(req, req->poolOptions.maxRequests, CORVANE_MAX_REQUESTS);
}

// Builds the options in layers, where a later step overrides an earlier one: defaults, application
// root, configuration, application type, secure headers, process limit. A failed step has
// disconnected the client and returns before the cache is touched, so the group's next request
// starts from scratch.
void
Controller::createNewPoolOptions(Client *client, Request *req,
	const HashedStaticString &appGroupName)
{
	SKC_DEBUG2(client, "Creating new pool options: app group name=" << appGroupName);
	// The cache cannot key such a group: refused before anything is built.
	if (appGroupName.size() > StringKeyTable<OptionsPtr>::MAX_KEY_LENGTH) {
		disconnectWithError(&client, APP_GROUP_NAME_TOO_LONG_MESSAGE);
		return;
	}
	// Only groups missing from the cache get here, so groups already cached keep working when the
	// table is full.
	if (poolOptionsCache.size() >= StringKeyTable<OptionsPtr>::MAX_ITEMS) {
		disconnectWithError(&client, TOO_MANY_APP_GROUPS_MESSAGE);
		return;
	}

	req->poolOptions = Options();
	if (!determineAppRoot(&client, &req)) {
		return;
	}
	fillPoolOptionsFromConfigCaches(req->poolOptions, req->pool, req->requestConfig);
	if (!determineAppType(&client, &req)) {
		return;
	}
	req->poolOptions.appGroupName = appGroupName;
	fillPoolOptionsFromSecureHeaders(req);
	// Set after the headers so that the configured limit is the one that counts.
	req->poolOptions.maxProcesses = mainConfig.maxInstancesPerApp;
	cachePoolOptions(&client, &req);
}

// appRoot (and baseURI) from "!~SCRIPT_NAME", "!~CORVANE_APP_ROOT" and
// "!~DOCUMENT_ROOT". False when the client was disconnected.
bool
Controller::determineAppRoot(Client **client, Request **req) {
	// An explicit application root wins. Otherwise it is the parent of the document root:
	// "/srv/app/public" gives "/srv/app". With a script name the document root's symlink is
	// resolved first, so "/var/www/shop" pointing to "/srv/app/public" also gives "/srv/app" and
	// not "/var/www".
	Request *r = *req;
	const LString *scriptName = secureHeaderValue(r, "!~SCRIPT_NAME");
	const LString *appRoot = secureHeaderValue(r, "!~CORVANE_APP_ROOT");
	if (appRoot != NULL) {
		r->poolOptions.appRoot = lstrView(appRoot);
	} else {
		const LString *documentRoot = secureHeaderValue(r, "!~DOCUMENT_ROOT");
		if (documentRoot == NULL) {
			disconnectWithError(client, scriptName != NULL
				? MISSING_DOCUMENT_ROOT_MESSAGE : MISSING_APP_ROOT_MESSAGE);
			return false;
		}
		if (scriptName != NULL) {
			const LString *terminated = cvn_lstr_null_terminate(documentRoot, r->pool);
			LString *resolved;
			try {
				resolved = resolveSymlink(lstrView(terminated), r->pool);
			} catch (const SystemException &e) {
				disconnectWithError(client, e.what());
				return false;
			}
			r->poolOptions.appRoot = extractDirNameStatic(lstrView(resolved));
		} else {
			r->poolOptions.appRoot = extractDirNameStatic(lstrView(documentRoot));
		}
	}
	if (scriptName != NULL) {
		r->poolOptions.baseURI = lstrView(scriptName);
	}
	return true;
}

// appType or appStartCommand from the headers or by detection. False when
// the client was disconnected.
bool
Controller::determineAppType(Client **client, Request **req) {
	// The type header wins over the start command header, and the application's directory is
	// inspected only when both are absent. It needs appRoot, so determineAppRoot() must have
	// succeeded before.
	Request *r = *req;
	const LString *appType = secureHeaderValue(r, "!~CORVANE_APP_TYPE");
	const LString *startCommand = secureHeaderValue(r, "!~CORVANE_APP_START_COMMAND");
	if (appType != NULL) {
		r->poolOptions.appType = lstrView(appType);
		return true;
	}
	if (startCommand != NULL) {
		r->poolOptions.appStartCommand = lstrView(startCommand);
		return true;
	}

	AppTypeDetector::Detector detector(*wrapperRegistry, NULL, NULL, 1);
	AppTypeDetector::Detector::Result result =
		detector.checkAppRoot(r->poolOptions.appRoot);
	if (result.isNull()) {
		disconnectWithError(client, UNRECOGNIZED_APP_TYPE_MESSAGE);
		return false;
	}
	if (result.wrapperRegistryEntry != NULL) {
		// Copied into the request's pool, as the options hold only a reference to the text and
		// must not depend on the detector's objects.
		r->poolOptions.appType = cvn_pstrdup(r->pool, result.wrapperRegistryEntry->language);
	} else {
		// The application's own configuration names its start command.
		r->poolOptions.appStartCommand = cvn_pstrdup(r->pool, result.appStartCommand);
	}
	return true;
}

// Applies the optional per-application headers. It runs after type detection, so a start command
// header is stored here even when the type header was the one that decided.
void
Controller::fillPoolOptionsFromSecureHeaders(Request *req) {
	Options &options = req->poolOptions;
	fillPoolOption(req, options.appLogFile, "!~CORVANE_APP_LOG_FILE");
	fillPoolOption(req, options.environment, "!~CORVANE_APP_ENV");
	fillPoolOption(req, options.ruby, "!~CORVANE_RUBY");
	fillPoolOption(req, options.python, "!~CORVANE_PYTHON");
	fillPoolOption(req, options.nodejs, "!~CORVANE_NODEJS");
	fillPoolOption(req, options.meteorAppSettings, "!~CORVANE_METEOR_APP_SETTINGS");
	fillPoolOption(req, options.user, "!~CORVANE_USER");
	fillPoolOption(req, options.group, "!~CORVANE_GROUP");
	fillPoolOption(req, options.minProcesses, "!~CORVANE_MIN_PROCESSES");
	fillPoolOption(req, options.spawnMethod, "!~CORVANE_SPAWN_METHOD");
	fillPoolOption(req, options.bindAddress, "!~CORVANE_DIRECT_INSTANCE_REQUEST_ADDRESS");
	fillPoolOption(req, options.appStartCommand, "!~CORVANE_APP_START_COMMAND");
	fillPoolOptionSecToMsec(req, options.startTimeout, "!~CORVANE_START_TIMEOUT");
	fillPoolOption(req, options.maxPreloaderIdleTime, "!~CORVANE_MAX_PRELOADER_IDLE_TIME");
	fillPoolOption(req, options.maxRequestQueueSize, "!~CORVANE_MAX_REQUEST_QUEUE_SIZE");
	fillPoolOption(req, options.abortWebsocketsOnProcessShutdown,
		"!~CORVANE_ABORT_WEBSOCKETS_ON_PROCESS_SHUTDOWN");
	fillPoolOption(req, options.forceMaxConcurrentRequestsPerProcess,
		"!~CORVANE_FORCE_MAX_CONCURRENT_REQUESTS_PER_PROCESS");
	fillPoolOption(req, options.restartDir, "!~CORVANE_RESTART_DIR");
	fillPoolOption(req, options.startupFile, "!~CORVANE_STARTUP_FILE");
	fillPoolOption(req, options.loadShellEnvvars, "!~CORVANE_LOAD_SHELL_ENVVARS");
	fillPoolOption(req, options.preloadBundler, "!~CORVANE_PRELOAD_BUNDLER");
	fillPoolOption(req, options.fileDescriptorUlimit, "!~CORVANE_APP_FILE_DESCRIPTOR_ULIMIT");
	fillPoolOption(req, options.raiseInternalError, "!~CORVANE_RAISE_INTERNAL_ERROR");
	fillPoolOption(req, options.lveMinUid, "!~CORVANE_LVE_MIN_UID");
	fillPoolOption(req, options.stickySessionsCookieAttributes,
		CORVANE_STICKY_SESSIONS_COOKIE_ATTRIBUTES);
}

// A self-contained copy of req->poolOptions goes into the cache; the
// request's own options keep pointing into its pool.
void
Controller::cachePoolOptions(Client **client, Request **req) {
	(void) client;
	Request *r = *req;
	OptionsPtr entry = boost::make_shared<Options>(r->poolOptions.copyAndPersist());
	// Clears the copy only; the current request still needs its own values for the checkout.
	entry->clearPerRequestFields();
	poolOptionsCache.insert(entry->getAppGroupName(), entry, true);
}

// Finds the cookie that ties the client to a process. The first cookie with the name wins: for the
// name "route", "a=1; route=77; route=5" gives 77. Without a match, stickySessionId stays as the
// pool options left it.
void
Controller::setStickySessionId(Client *client, Request *req) {
	(void) client;
	if (!req->stickySession) {
		return;
	}
	const LString *cookieHeader = req->headers.lookup(HTTP_COOKIE);
	if (cookieHeader == NULL || cookieHeader->size == 0) {
		return;
	}
	const LString *cookieName = getStickySessionCookieName(req);
	// The name may be stored in several parts; the comparison below needs it in one piece.
	StaticString name = lstrView(cvn_lstr_make_contiguous(cookieName, req->pool));
	CookiePairs cookies;
	parseCookieHeader(req->pool, cookieHeader, cookies);
	for (const auto &cookie: cookies) {
		if (cookie.first == name) {
			req->poolOptions.stickySessionId = stringToUint(cookie.second);
			return;
		}
	}
}

// An empty header counts as absent. The configured default is then wrapped in a string from the
// request's pool, so the caller handles both cases alike and frees nothing.
const LString *
Controller::getStickySessionCookieName(Request *req) {
	const LString *value = req->secureHeaders.lookup(CORVANE_STICKY_SESSIONS_COOKIE_NAME);
	if (value != NULL && value->size > 0) {
		return value;
	}
	return cvn_lstr_create(req->pool, req->requestConfig->defaultStickySessionsCookieName);
}

} // namespace Core
