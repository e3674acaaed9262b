// Core::Controller: construction, initialisation, destruction and the small
// hooks that only set up, reset or dispatch.
#include "Core/Controller/Controller.h"

#include <poll.h>
#include <sys/socket.h>
#include <cstdio>
#include <boost/make_shared.hpp>
#include <Exceptions.h>
#include <IOTools/Sockets.h>
#include <LoggingKit/Logging.h>
#include <ServerKit/Errors.h>
#include <SystemTools/SystemTime.h>
#include "Core/Controller/BenchmarkMode.h"
#include "Core/Controller/ControllerTexts.h"

namespace Core {

using namespace std;
using namespace ServerKit;
using ApplicationPool2::Options;

Controller::Controller(Context *context, const ControllerSchema &schema,
	const Json::Value &initialConfig, const ConfigKit::Translator &translator,
	const ControllerSingleAppModeSchema *singleAppModeSchema,
	const Json::Value &singleAppModeConfigDoc,
	const ConfigKit::Translator &singleAppModeTranslator)
	: ParentClass(context, schema, initialConfig, translator),
	  mainConfig(config),
	  requestConfig(new ControllerRequestConfig(config)),
	  poolOptionsCache(4, 240),
	  resourceLocator(NULL),
	  wrapperRegistry(NULL)
{
	try {
		if (mainConfig.singleAppMode) {
			if (singleAppModeSchema == NULL) {
				throw RuntimeException("Single-application mode needs its schema");
			}
			singleAppModeConfig.reset(new ConfigKit::Store(*singleAppModeSchema,
				singleAppModeConfigDoc, singleAppModeTranslator));
		}
	} catch (...) {
		// The base may only be destroyed once shut down; it has no
		// clients yet, so this finishes at once.
		shutdown(true);
		throw;
	}
	preinitialize();
}

Controller::~Controller() {
	ev_check_stop(ctx->libev->getLoop(), &checkWatcher);
	// The members release the pool, the options cache and the configs.
}

void
Controller::preinitialize() {
	ev_check_init(&checkWatcher, onEventLoopCheck);
	ev_set_priority(&checkWatcher, EV_MAXPRI);
	checkWatcher.data = this;
	ev_check_start(ctx->libev->getLoop(), &checkWatcher);

	CORVANE_APP_GROUP_NAME = "!~CORVANE_APP_GROUP_NAME";
	CORVANE_ENV_VARS = "!~CORVANE_ENV_VARS";
	CORVANE_MAX_REQUESTS = "!~CORVANE_MAX_REQUESTS";
	CORVANE_SHOW_VERSION_IN_HEADER = "!~CORVANE_SHOW_VERSION_IN_HEADER";
	CORVANE_STICKY_SESSIONS = "!~CORVANE_STICKY_SESSIONS";
	CORVANE_STICKY_SESSIONS_COOKIE_NAME = "!~CORVANE_STICKY_SESSIONS_COOKIE_NAME";
	CORVANE_STICKY_SESSIONS_COOKIE_ATTRIBUTES = "!~CORVANE_STICKY_SESSIONS_COOKIE_ATTRIBUTES";
	CORVANE_REQUEST_OOB_WORK = "!~Request-OOB-Work";
	REMOTE_ADDR = "!~REMOTE_ADDR";
	REMOTE_PORT = "!~REMOTE_PORT";
	REMOTE_USER = "!~REMOTE_USER";
	FLAGS = "!~FLAGS";
	HTTP_COOKIE = "cookie";
	HTTP_DATE = "date";
	HTTP_HOST = "host";
	HTTP_CONTENT_LENGTH = "content-length";
	HTTP_CONTENT_TYPE = "content-type";
	HTTP_EXPECT = "expect";
	HTTP_CONNECTION = "connection";
	HTTP_KEEP_ALIVE = "keep-alive";
	HTTP_STATUS = "status";
	HTTP_TRANSFER_ENCODING = "transfer-encoding";
	HTTP_SET_COOKIE = "set-cookie";
}

void
Controller::initialize() {
	if (resourceLocator == NULL) {
		throw RuntimeException("ResourceLocator not initialized");
	}
	if (wrapperRegistry == NULL) {
		throw RuntimeException("WrapperRegistry not initialized");
	}
	if (appPool == NULL) {
		throw RuntimeException("AppPool not initialized");
	}
	// Without a password the HTTP layer opens no secure block, so a
	// multi-application controller could not learn any application.
	if (!mainConfig.singleAppMode && ctx->config.secureModePassword.empty()) {
		throw RuntimeException(MISSING_SECURE_MODE_PASSWORD_MESSAGE);
	}
	if (mainConfig.singleAppMode) {
		// Checked before the base starts anything.
		string appRoot = (*singleAppModeConfig)["app_root"].asString();
		if (appRoot.size() > StringKeyTable<OptionsPtr>::MAX_KEY_LENGTH) {
			throw RuntimeException("The application root '" + appRoot
				+ "' is longer than 255 bytes");
		}
	}
	ParentClass::initialize();
	turboCaching.initialize(config["turbocaching"].asBool(), SystemTime::getUsec() / 1e6);
	if (mainConfig.singleAppMode) {
		createSingleAppPoolOptions();
	}
}

void
Controller::onEventLoopCheck(struct ev_loop *loop, ev_check *watcher, int revents) {
	(void) revents;
	Controller *self = static_cast<Controller *>(watcher->data);
	self->turboCaching.updateState(ev_now(loop));
}

// The one cache entry of single-application mode, keyed by the app root.
void
Controller::createSingleAppPoolOptions() {
	const ConfigKit::Store &appConfig = *singleAppModeConfig;
	// Owns the texts until persist() has copied them.
	string appRoot = appConfig["app_root"].asString();
	string environment = config["default_environment"].asString();
	string appType = appConfig["app_type"].isNull() ? string() : appConfig["app_type"].asString();
	string startupFile = appConfig["startup_file"].isNull() ? string()
		: appConfig["startup_file"].asString();
	string startCommand = appConfig["app_start_command"].isNull() ? string()
		: appConfig["app_start_command"].asString();
	cvn_pool_t *pool = cvn_create_pool(1024);
	Options options;
	fillPoolOptionsFromConfigCaches(options, pool, requestConfig);
	options.appRoot = appRoot;
	options.environment = environment;
	options.appType = appType;
	options.startupFile = startupFile;
	options.appStartCommand = startCommand;
	OptionsPtr entry = boost::make_shared<Options>(options.copyAndPersist());
	cvn_destroy_pool(pool);
	entry->clearPerRequestFields();
	poolOptionsCache.insert(entry->getAppGroupName(), entry, true);
}

unsigned int
Controller::getClientName(const Client *client, char *buf, size_t size) const {
	if (size == 0) {
		return 0;
	}
	int len = snprintf(buf, size, "%u-%u", mainConfig.threadNumber, client->number);
	if (len < 0) {
		buf[0] = '\0';
		return 0;
	}
	return std::min<unsigned int>(len, size - 1);
}

StaticString
Controller::getServerName() const {
	return mainConfig.serverLogName;
}

void
Controller::onClientAccepted(Client *client) {
	ParentClass::onClientAccepted(client);
	client->connectedAt = ev_now(ctx->libev->getLoop());
	client->peerAddressState = Client::PEER_ADDRESS_UNKNOWN;
}

// A response whose end only the close of the connection marks (a body
// until end of stream, or a chunked one passed on decoded) is cut short
// here: an orderly close would pass it off as complete, so the client gets
// a reset instead. A response framed by its length or by chunks shows the
// cut by itself.
void
Controller::onClientDisconnecting(Client *client) {
	Request *req = client->currentRequest;
	if (req != NULL && req->responseBegun && !req->ended()
		&& req->appResponse.bodyEndsWithClose(req->dechunkResponse))
	{
		SKC_DEBUG(client, "Resetting the connection: its response was cut short");
		setResetOnClose(client->input.getFd());
	}
	ParentClass::onClientDisconnecting(client);
}

void
Controller::deinitializeClient(Client *client) {
	ParentClass::deinitializeClient(client);
	client->output.buffersFlushedCallback = NULL;
	client->output.dataFlushedCallback = ParentClass::_onClientOutputDataFlushed;
}

bool
Controller::shouldDisconnectClientOnShutdown(Client *client) {
	return ParentClass::shouldDisconnectClientOnShutdown(client) || !mainConfig.gracefulExit;
}

void
Controller::onRequestObjectCreated(Client *client, Request *req) {
	ParentClass::onRequestObjectCreated(client, req);
	req->appSink.setContext(ctx);
	req->appSink.hooks = &req->hooks;
	req->appSource.setContext(ctx);
	req->appSource.hooks = &req->hooks;
	// Another thread's loop may take the connection over next: it must
	// leave this loop's epoll set when the request ends (FdSourceChannel.h).
	req->appSource.readsOnEdges = true;
	req->appSource.readsOnEdgesAlways = true;
	req->bodyBuffer.setContext(ctx);
	req->bodyBuffer.hooks = &req->hooks;
	// The data callback of appSource belongs to the response relay; that
	// of bodyBuffer delivers nothing before body forwarding starts it.
	req->bodyBuffer.dataCallback = onBodyBufferData;
}

Channel::Result
Controller::onRequestBody(Client *client, Request *req, const MemoryKit::mbuf &buffer,
	int errcode)
{
	// Body data flows only in the states that consume it; the analysis and
	// checkout keep the body channel stopped.
	switch (req->state) {
	case Request::BUFFERING_REQUEST_BODY:
		return whenBufferingBody_onRequestBody(client, req, buffer, errcode);
	case Request::FORWARDING_BODY_TO_APP:
		return whenSendingRequest_onRequestBody(client, req, buffer, errcode);
	default:
		break;
	}
	P_BUG("Unknown state " << (int) req->state);
	return Channel::Result(0, true);
}

// After a request, the client's input failed (a reset) or ended. An end is
// a half-close, with an answer still awaited, unless the connection is hung
// up in both directions: a Unix socket whose peer closed it reports that.
static bool
clientHasGone(Client *client, int errcode) {
	if (errcode > 0) {
		return true;
	}
	struct pollfd pfd;
	pfd.fd = client->input.getFd();
	pfd.events = 0;
	pfd.revents = 0;
	return errcode == ERR_CLIENT_CLOSED_EARLY && pfd.fd != -1
		&& poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLHUP | POLLERR)) != 0;
}

void
Controller::onNextRequestEarlyReadError(Client *client, Request *req, int errcode) {
	ParentClass::onNextRequestEarlyReadError(client, req, errcode);
	if (clientHasGone(client, errcode)) {
		// Not a half-close: nobody waits for the answer any more. Ending
		// the request takes it off the pool's wait list, or closes its
		// application connection; a process that works on it goes on.
		disconnectWithErrcode(&client, req->state == Request::CHECKING_OUT_SESSION
				? "client socket read error while waiting for a session"
				: "client socket read error while waiting for the response",
			errcode, LoggingKit::INFO);
		return;
	}
	if (req->halfClosePolicy != Request::HALF_CLOSE_ON_EARLY_READ_ERROR) {
		return;
	}
	SKC_DEBUG3(client, "Half-closing application socket with SHUT_WR because the next "
		"request's early read error has been detected: " << getErrorDesc(errcode)
		<< " (errno=" << errcode << ")");
	if (req->session == NULL) {
		P_BUG("Expected req->session != NULL");
	}
	req->halfClosePolicy = Request::HALF_CLOSE_DONE;
	// A failure only means that the socket is gone already.
	::shutdown(req->session->fd(), SHUT_WR);
}

bool
Controller::supportsUpgrade(Client *client, Request *req) {
	(void) client;
	(void) req;
	return true;
}

bool
Controller::shouldAutoDechunkBody(Client *client, Request *req) {
	(void) client;
	return req->requestBodyBuffering;
}

void
Controller::reinitializeRequest(Client *client, Request *req) {
	ParentClass::reinitializeRequest(client, req);
	req->startedAt = 0;
	req->state = Request::ANALYZING_REQUEST;
	req->dechunkResponse = false;
	req->requestBodyBuffering = false;
	req->https = false;
	req->stickySession = false;
	req->sessionCheckoutTry = 0;
	req->halfClosePolicy = Request::HALF_CLOSE_POLICY_UNINITIALIZED;
	req->appResponseInitialized = false;
	req->strip100Continue = false;
	req->hasPragma = false;
	req->sent100Continue = false;
	req->resentOnNewConnection = false;
	req->connectTimeout = 30;
	req->hostHeader = NULL;
	req->requestConfig = requestConfig;
	req->bodyBytesBuffered = 0;
	req->turboCacheKey = HashedStaticString();
	req->cacheControlHeader = NULL;
	req->varyCookieValue = NULL;
	req->envvarsHeader = NULL;
}

void
Controller::deinitializeRequest(Client *client, Request *req) {
	if (req->state == Request::CHECKING_OUT_SESSION) {
		// An abandoned request must not hold a place in a request queue,
		// nor be given a process later, nor be sent to one on hand-over.
		req->preparedHeader.withdraw();
		appPool->removeGetWaiter(req);
	}
	struct ev_loop *loop = ctx->libev->getLoop();
	if (ev_is_active(&req->connectWatcher)) {
		ev_io_stop(loop, &req->connectWatcher);
	}
	if (ev_is_active(&req->connectTimer)) {
		ev_timer_stop(loop, &req->connectTimer);
	}
	req->session.reset();
	req->requestConfig.reset();
	req->appSink.consumedCallback = NULL;
	req->appSink.deinitialize();
	req->appSource.deinitialize();
	req->appSource.dataCallback = NULL;
	deinitializeAppResponse(client, req);
	// A request that ends while the application is paused must not leave
	// its resume callback to the client's next request.
	client->output.buffersFlushedCallback = NULL;
	client->output.dataFlushedCallback = ParentClass::_onClientOutputDataFlushed;
	req->bodyBuffer.buffersFlushedCallback = NULL;
	req->bodyBuffer.failureCallback = NULL;
	req->bodyBuffer.deinitialize();
	// The application response is set up only once a request is sent.
	req->appResponseInitialized = false;
	ParentClass::deinitializeRequest(client, req);
}

} // namespace Core
