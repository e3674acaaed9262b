// Core::Controller: the core's HTTP front end towards the web-server
// module, one per controller thread. An HTTP server of the server kit whose
// hooks turn every request into pool options (from the secure headers,
// cached per application group), a session checkout from the application
// pool and, when that fails, an error response. Repeated cacheable
// requests are answered from its turbocache; with the "B" flag a request
// body is read whole before the checkout.
//
// Construction and initialize() run on the core's main thread before the
// loops start; everything else runs on the controller's own event-loop
// thread without locks. Other threads reach a controller only through its
// loop's command queue (the pool's checkout answers included).
//
// Operations that may end a request or disconnect a client take the
// caller's client and request pointers by address and set them to null when
// they did; callers check `req->ended()` before touching a request again.
//
// The definitions are split by concern: ControllerLifecycle.cpp (objects
// and hooks), RequestAnalysis.cpp and PoolOptionsFilling.cpp (request
// analysis), SessionCheckout.cpp and SessionInitiation.cpp (a session and
// its connection), SessionProtocolHeader.cpp and HttpRequestHead.cpp (the
// request head in either protocol), BodyBuffering.cpp, BodyForwarding.cpp,
// ResponseRelay.cpp, ResponseHeaders.cpp, ResponseFlowControl.cpp,
// TurboCacheHooks.cpp (with the turbocache of TurboCaching.h),
// ErrorResponses.cpp.
#ifndef _CORVANE_CORE_CONTROLLER_CONTROLLER_H_
#define _CORVANE_CORE_CONTROLLER_CONTROLLER_H_

#include <sys/uio.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <boost/cstdint.hpp>
#include <boost/shared_ptr.hpp>
#include <sys/uio.h>
#include <ev.h>
#include <ConfigKit/ConfigKit.h>
#include <DataStructures/HashedStaticString.h>
#include <DataStructures/LString.h>
#include <DataStructures/StringKeyTable.h>
#include <ResourceLocator.h>
#include <ServerKit/HttpChunkedBodyParser.h>
#include <ServerKit/HttpServer.h>
#include <WrapperRegistry/Registry.h>
#include "Core/ApplicationPool/Options.h"
#include "Core/SpawningKit/Exceptions.h"
#include "Core/Controller/Client.h"
#include "Core/Controller/ControllerConfig.h"
#include "Core/Controller/ControllerConfigChange.h"
#include "Core/Controller/ControllerSchema.h"
#include "Core/ApplicationPool/AbstractSession.h"
#include "Core/ApplicationPool/ExceptionPtr.h"
#include "Core/ApplicationPool/GetCallback.h"
#include "Core/ApplicationPool/Pool.h"
#include "Core/Controller/Request.h"
#include "Core/Controller/SingleAppModeSchema.h"
#include "Core/Controller/TurboCaching.h"

namespace Core {

class Controller: public ServerKit::HttpServer<Controller, Client> {
public:
	typedef ServerKit::HttpServer<Controller, Client> ParentClass;
	typedef ControllerConfigChangeRequest ConfigChangeRequest;
	typedef boost::shared_ptr<ApplicationPool2::Options> OptionsPtr;
	// (name, value) views into one contiguous cookie header.
	typedef std::vector<std::pair<StaticString, StaticString> > CookiePairs;

	// What onRequestBegin passes to the analysis steps.
	struct RequestAnalysis {
		const LString *flagsHeader;
		// Always null in single-application mode.
		ServerKit::HeaderTable::Cell *appGroupNameCell;
	};

	ControllerMainConfig mainConfig;
	ControllerRequestConfigPtr requestConfig;
	// App group name -> self-contained options with no per-request fields.
	StringKeyTable<OptionsPtr> poolOptionsCache;

	// The header keys of every request, hashed once.
	HashedStaticString CORVANE_APP_GROUP_NAME;
	HashedStaticString CORVANE_ENV_VARS;
	HashedStaticString CORVANE_MAX_REQUESTS;
	HashedStaticString CORVANE_SHOW_VERSION_IN_HEADER;
	HashedStaticString CORVANE_STICKY_SESSIONS;
	HashedStaticString CORVANE_STICKY_SESSIONS_COOKIE_NAME;
	HashedStaticString CORVANE_STICKY_SESSIONS_COOKIE_ATTRIBUTES;
	HashedStaticString CORVANE_REQUEST_OOB_WORK;
	HashedStaticString REMOTE_ADDR;
	HashedStaticString REMOTE_PORT;
	HashedStaticString REMOTE_USER;
	HashedStaticString FLAGS;
	HashedStaticString HTTP_COOKIE;
	HashedStaticString HTTP_DATE;
	HashedStaticString HTTP_HOST;
	HashedStaticString HTTP_CONTENT_LENGTH;
	HashedStaticString HTTP_CONTENT_TYPE;
	HashedStaticString HTTP_EXPECT;
	HashedStaticString HTTP_CONNECTION;
	HashedStaticString HTTP_KEEP_ALIVE;
	HashedStaticString HTTP_STATUS;
	HashedStaticString HTTP_TRANSFER_ENCODING;
	HashedStaticString HTTP_SET_COOKIE;

	// Runs onEventLoopCheck once per loop iteration.
	ev_check checkWatcher;
	TurboCaching turboCaching;

	// Present only in single-application mode.
	std::unique_ptr<ConfigKit::Store> singleAppModeConfig;
	// Set by the core before initialize(); not owned.
	const ResourceLocator *resourceLocator;
	const WrapperRegistry::Registry *wrapperRegistry;
	ApplicationPool2::PoolPtr appPool;

	// Throws what building the stores throws (ArgumentException with the
	// validators' messages); nothing is left half-built then.
	Controller(ServerKit::Context *context, const ControllerSchema &schema,
		const Json::Value &initialConfig,
		const ConfigKit::Translator &translator = ConfigKit::DummyTranslator(),
		const ControllerSingleAppModeSchema *singleAppModeSchema = NULL,
		const Json::Value &singleAppModeConfig = Json::Value(),
		const ConfigKit::Translator &singleAppModeTranslator = ConfigKit::DummyTranslator());
	virtual ~Controller();

	// Throws RuntimeException "ResourceLocator not initialized",
	// "WrapperRegistry not initialized", "AppPool not initialized" (in this
	// order), the texts of MISSING_SECURE_MODE_PASSWORD_MESSAGE and of a
	// too long application root, then what the base throws.
	virtual void initialize() override;

	virtual unsigned int getClientName(const Client *client, char *buf, size_t size)
		const override;
	virtual StaticString getServerName() const override;
	unsigned int getThreadNumber() const {
		return mainConfig.threadNumber;
	}

	/***** Calls of the core, on the loop thread (ControllerConfigChange.cpp,
	       LongRunningConnections.cpp, ControllerInspection.cpp) *****/

	// Validates the updates and builds the new records into `req`; the
	// running controller is not touched. True when `errors` stays empty.
	bool prepareConfigChange(const Json::Value &updates,
		std::vector<ConfigKit::Error> &errors, ControllerConfigChangeRequest &req);
	// Only after a successful prepare: swaps the records in; the old ones
	// stay in `req` (requests that began under them keep theirs).
	void commitConfigChange(ControllerConfigChangeRequest &req);

	// Disconnects every client whose upgraded request runs on the process
	// with this gupid, unless its group keeps them on process shutdown.
	void disconnectLongRunningConnections(const std::string &gupid);

	virtual Json::Value inspectStateAsJson() const override;
	virtual Json::Value inspectClientStateAsJson(const Client *client) const override;
	virtual Json::Value inspectRequestStateAsJson(const Request *req) const override;

	// Helpers of the request analysis, public for their tests.
	static void parseCookieHeader(cvn_pool_t *pool, const LString *headerValue,
		CookiePairs &result);
	// One level of symbolic link resolution of a NUL-terminated path; the
	// result lives in `pool`. Throws FileSystemException.
	static LString *resolveSymlink(const StaticString &path, cvn_pool_t *pool);
	void fillPoolOptionsFromConfigCaches(ApplicationPool2::Options &options,
		cvn_pool_t *pool, const ControllerRequestConfigPtr &config);

protected:
	/***** Hooks of the server kit (ControllerLifecycle.cpp) *****/

	// Advances the turbocache's state with the loop time.
	static void onEventLoopCheck(struct ev_loop *loop, ev_check *watcher, int revents);

	virtual void onClientAccepted(Client *client) override;
	virtual void deinitializeClient(Client *client) override;
	virtual void onClientDisconnecting(Client *client) override;
	virtual bool shouldDisconnectClientOnShutdown(Client *client) override;
	virtual void onRequestObjectCreated(Client *client, Request *req) override;
	virtual ServerKit::Channel::Result onRequestBody(Client *client, Request *req,
		const MemoryKit::mbuf &buffer, int errcode) override;
	virtual void onNextRequestEarlyReadError(Client *client, Request *req,
		int errcode) override;
	// Logs a wrong secure-header password (PasswordMismatchLog.cpp).
	virtual void onRequestParseError(Client *client, Request *req) override;
	virtual bool supportsUpgrade(Client *client, Request *req) override;
	virtual bool shouldAutoDechunkBody(Client *client, Request *req) override;
	virtual void reinitializeRequest(Client *client, Request *req) override;
	virtual void deinitializeRequest(Client *client, Request *req) override;

	// Runs after the whole hook (RequestAnalysis.cpp); an exception that
	// escapes the analysis ends the request (endRequestAfterException).
	virtual void onRequestBegin(Client *client, Request *req) override;

	/***** Added by the controller (SessionCheckout.cpp) *****/

	// Asks the pool for a session for req->poolOptions, with lock-now true.
	// Overridable, so that a different pool can answer.
	virtual void asyncGetFromApplicationPool(Request *req,
		const ApplicationPool2::GetCallback &callback);
	virtual int getSessionSocketConnectIoWatchConditions() const;
	virtual double getSessionSocketEffectiveConnectTimeout(const Request *req) const;

	/***** Request analysis (RequestAnalysis.cpp, PoolOptionsFilling.cpp) *****/

	void analyzeRequest(Client *client, Request *req);
	void initializeFlags(Client *client, Request *req, RequestAnalysis &analysis);
	void initializePoolOptions(Client *client, Request *req, RequestAnalysis &analysis);
	void createNewPoolOptions(Client *client, Request *req,
		const HashedStaticString &appGroupName);
	bool determineAppRoot(Client **client, Request **req);
	bool determineAppType(Client **client, Request **req);
	void fillPoolOptionsFromSecureHeaders(Request *req);
	void cachePoolOptions(Client **client, Request **req);
	void fillPoolOption(Request *req, StaticString &field, const HashedStaticString &name);
	void fillPoolOption(Request *req, bool &field, const HashedStaticString &name);
	void fillPoolOption(Request *req, int &field, const HashedStaticString &name);
	void fillPoolOption(Request *req, unsigned int &field, const HashedStaticString &name);
	void fillPoolOption(Request *req, unsigned long &field, const HashedStaticString &name);
	void fillPoolOption(Request *req, long &field, const HashedStaticString &name);
	void fillPoolOptionSecToMsec(Request *req, unsigned int &field,
		const HashedStaticString &name);
	void setStickySessionId(Client *client, Request *req);
	const LString *getStickySessionCookieName(Request *req);
	// The contiguous value of a secure header; null when absent or empty.
	const LString *secureHeaderValue(Request *req, const HashedStaticString &name);

	/***** Request body buffering (BodyBuffering.cpp) *****/

	// The "B" flag and a body: the whole body is read before checkout.
	void beginBufferingBody(Client *client, Request *req);
	ServerKit::Channel::Result whenBufferingBody_onRequestBody(Client *client, Request *req,
		const MemoryKit::mbuf &buffer, int errcode);
	static void _bodyBufferFlushed(ServerKit::FileBufferedChannel *channel);
	// The buffer file holds the whole body now: it may be handed on.
	static void _bodyBufferWrittenWhole(ServerKit::FileBufferedChannel *channel);
	static void _bodyBufferFailed(ServerKit::FileBufferedChannel *channel);
	// Ends the buffering and checks out a session; the buffer holds the
	// whole body in memory or on disk.
	void finishBufferingBody(Client *client, Request *req);
	static ServerKit::Channel::Result onBodyBufferData(ServerKit::Channel *channel,
		const MemoryKit::mbuf &buffer, int errcode);
	// Answers 413 and closes the connection: the body exceeds
	// "max_request_body_buffer_size".
	void endRequestAsBodyTooLarge(Client **client, Request **req);
	void replaceChunkedFramingWithContentLength(Request *req);

	/***** Session checkout (SessionCheckout.cpp) *****/

	void checkoutSession(Client *client, Request *req);
	static void sessionCheckedOut(const ApplicationPool2::SessionPtr &session,
		const ApplicationPool2::ExceptionPtr &e, void *userData);
	void sessionCheckedOutFromAnotherThread(Client *client, Request *req,
		ApplicationPool2::SessionPtr session, ApplicationPool2::ExceptionPtr e);
	void sessionCheckedOutFromEventLoopThread(Client *client, Request *req,
		const ApplicationPool2::SessionPtr &session,
		const ApplicationPool2::ExceptionPtr &e);
	void maybeSend100Continue(Client *client, Request *req);
	// HTTP/1.1 or later, a body, no "C" flag, "expect: 100-continue" (any
	// letter case) and no 100 Continue of the controller's yet.
	bool clientAwaits100Continue(Request *req);
	// Writes the interim response; the final one is still written whole.
	void write100Continue(Client *client, Request *req);

	/***** Connecting to the process (SessionInitiation.cpp) *****/

	void initiateSession(Client *client, Request *req);
	void finishInitiatingSession(Client *client, Request *req);
	static void onSessionSocketConnected(struct ev_loop *loop, ev_io *io, int revents);
	static void onSessionSocketConnectTimeout(struct ev_loop *loop, ev_timer *timer,
		int revents);
	void handleSessionInitiationError(Client *client, Request *req,
		const std::exception &e);
	static void checkoutSessionLater(Request *req);

	/***** A request sent again on a new connection (RequestResending.cpp) *****/

	// The application's end of a kept-alive connection came (end of file,
	// a reset or a broken pipe: `errcode`) before any byte of an answer: the process
	// closed it just as the request was on its way (it was exiting, or its
	// keep-alive time ran out). A request that may safely be sent twice (no
	// body, an idempotent method) is sent once more, on a new connection,
	// by resendOnNewConnectionLater.
	bool mayResendOnNewConnection(Request *req, int errcode);
	void resendOnNewConnectionLater(Client *client, Request *req);
	static void resendOnNewConnection(Request *req);

	/***** A waiting request's header, sent on hand-over (PreparedAppHeaderSending.cpp) *****/

	// After the checkout, when the request waits: a bodiless request's
	// session-protocol header is prepared and published.
	void prepareHeaderForHandOver(Request *req);
	// On the thread that hands `session` to the request's controller:
	// claims the prepared header and, when the process has an idle
	// connection, sends it there. Touches only the prepared header and the
	// session.
	static void sendPreparedHeaderOnHandOver(Request *req,
		const ApplicationPool2::SessionPtr &session);
	// On the controller's thread, when the session came without a
	// hand-over that used the header: claims it for the controller's own
	// sending, with the session's password. False when nothing is left to
	// claim or the password is not a normal key.
	bool claimPreparedHeader(Request *req);
	// On the controller's thread, for a claimed header: queues what the
	// hand-over did not send and forgets the password.
	void finishSendingPreparedHeader(Client *client, Request *req);

	/***** Session protocol header (SessionProtocolHeader.cpp) *****/

	// What one session header needs, computed once for sizing and building.
	struct SessionProtocolWorkingState {
		StaticString pathWithoutBase;
		StaticString queryText;
		StaticString methodName;
		StaticString hostName;
		StaticString hostPort;
		const LString *clientAddress;
		const LString *clientPort;
		const LString *clientUser;
		// Without clientAddress: the peer's (lookUpPeerAddress).
		StaticString peerAddress;
		StaticString peerPort;
		const LString *contentTypeHeader;
		const LString *contentLengthHeader;
		char *decodedEnvironment;
		size_t decodedEnvironmentSize;
		bool underBaseUri;

		SessionProtocolWorkingState();
		~SessionProtocolWorkingState();
	};

	// Throws RuntimeException for an environment that is not base64.
	void sendHeaderToAppWithSessionProtocol(Client *client, Request *req);
	// A buffer of at least `size` bytes for a header to the application:
	// a block of the context's pool, or the request's pool when it is
	// larger than a block.
	MemoryKit::mbuf headerBufferForApp(Request *req, unsigned int size);
	unsigned int determineMaxHeaderSizeForSessionProtocol(Request *req,
		SessionProtocolWorkingState &state);
	// With `password` as the connect password (at most ApiKey::SIZE
	// bytes); `passwordOffset`, when given, receives its position.
	bool constructHeaderForSessionProtocol(Request *req, char *buffer,
		unsigned int &size, const SessionProtocolWorkingState &state,
		const StaticString &password, unsigned int *passwordOffset = NULL);
	// A header of the client's that neither protocol passes on: forwarding
	// information only the controller itself may give, and "Proxy".
	static bool isForwardingHeader(const LString &key);
	static void httpHeaderToScgiUpperCase(unsigned char *data, unsigned int size);
	static bool containsNonAlphaNumDash(const LString &str);
	static bool isAlphaNum(char ch) {
		return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z')
			|| (ch >= 'A' && ch <= 'Z');
	}

	/***** The client's address (ClientAddress.cpp) *****/

	// For a request whose front sent no "!~REMOTE_ADDR": the address and
	// port of the client connection when it is TCP that the core accepted
	// itself (looked up once per connection), else empty views.
	void lookUpPeerAddress(Client *client, StaticString &address, StaticString &port);

	/***** HTTP request head (HttpRequestHead.cpp) *****/

	struct HttpHeaderConstructionCache {
		StaticString methodName;
		const LString *clientAddress;
		// Without clientAddress: the peer's (lookUpPeerAddress).
		StaticString peerAddress;
		const LString *setCookieHeader;
		bool filled;

		HttpHeaderConstructionCache()
			: clientAddress(NULL),
			  setCookieHeader(NULL),
			  filled(false)
			{ }
	};

	// False when the request does not go on from here: it has ended, or is
	// to be sent again on a new connection (the kept-alive one was gone).
	bool sendHeaderToAppWithHttpProtocol(Client *client, Request *req);
	bool constructHeaderBuffersForHttpProtocol(Request *req, struct iovec *buffers,
		unsigned int maxbuffers, unsigned int &nbuffers, unsigned int &dataSize,
		HttpHeaderConstructionCache &cache);
	bool sendHeaderToAppWithHttpProtocolAndWritev(Request *req, ssize_t &bytesWritten,
		HttpHeaderConstructionCache &cache);
	void sendHeaderToAppWithHttpProtocolWithBuffering(Request *req, unsigned int offset,
		HttpHeaderConstructionCache &cache);
	static void gatherBuffers(char *dest, unsigned int size, const struct iovec *buffers,
		unsigned int nbuffers);
	// Ordinary headers that the HTTP head leaves out or writes itself.
	bool isHttpHeadSkippedHeader(const ServerKit::Header *header) const;

	/***** Request body forwarding (BodyForwarding.cpp) *****/

	void sendHeaderToApp(Client *client, Request *req);
	void sendBodyToApp(Client *client, Request *req);
	static void sendBodyToAppWhenAppSinkIdle(ServerKit::Channel *channel, unsigned int size);
	ServerKit::Channel::Result whenSendingRequest_onRequestBody(Client *client, Request *req,
		const MemoryKit::mbuf &buffer, int errcode);
	static void resumeRequestBodyChannelWhenAppSinkIdle(ServerKit::Channel *channel,
		unsigned int size);
	void maybeHalfCloseAppSinkBecauseRequestBodyEndReached(Client *client, Request *req);
	void startBodyChannel(Client *client, Request *req);
	void stopBodyChannel(Client *client, Request *req);
	void logAppSocketWriteError(Client *client, int errcode);
	// "error reading request body: <description> (errno=<code>)", at warn.
	void disconnectWithClientBodyReadError(Client **client, Request *req, int errcode);

	/***** A request body that ends short (CutBody.cpp) *****/

	// Every way a request body can end before its announced length or its
	// last chunk comes here: the client reset or closed its connection, its
	// input failed, or the buffered body could not be read back. The
	// application connection, if any, is reset so that the application sees
	// an error and never a short body as whole; the client is disconnected,
	// or answered 500 when the fault is ours and no response has begun.
	void endRequestAsCutBody(Client **client, Request **req, int errcode);
	// The session's connection will close with an RST instead of a FIN.
	void resetAppConnection(Client *client, Request *req);
	// The buffer of a "B" body failed before the body was whole: 507 for a
	// full disk or quota, 500 otherwise; no session is checked out.
	void endRequestAsBodyBufferError(Client **client, Request **req, int errcode);

	// The application's head said UPGRADED: the client bytes that the
	// body channel holds back start to flow to the application. Any other
	// final response ends the request without them.
	void startUpgradedBodyForwarding(Client *client, Request *req);

	/***** Response relay (ResponseRelay.cpp) *****/

	// Readies req->appResponse for the application's answer (a head
	// parser state from the pool, state PARSING_HEADERS).
	virtual void reinitializeAppResponse(Client *client, Request *req);
	void deinitializeAppResponse(Client *client, Request *req);
	// The request head is with appSink (or appSink failed): from here on
	// the application's response is read, while the body may still flow.
	virtual void startReadingAppOutput(Client *client, Request *req);
	static ServerKit::Channel::Result _onAppSourceData(ServerKit::Channel *channel,
		const MemoryKit::mbuf &buffer, int errcode);
	ServerKit::Channel::Result onAppSourceData(Client *client, Request *req,
		const MemoryKit::mbuf &buffer, int errcode);
	ServerKit::Channel::Result onAppResponseHeadData(Client *client, Request *req,
		const MemoryKit::mbuf &buffer, int errcode);
	ServerKit::Channel::Result onAppResponseFixedBodyData(Client *client, Request *req,
		const MemoryKit::mbuf &buffer, int errcode);
	ServerKit::Channel::Result onAppResponseChunkedBodyData(Client *client, Request *req,
		const MemoryKit::mbuf &buffer, int errcode);
	// Bodies until end of stream and upgraded connections.
	ServerKit::Channel::Result onAppResponseStreamData(Client *client, Request *req,
		const MemoryKit::mbuf &buffer, int errcode);
	// Cleans the parsed head and sends it. `bodyStart`: the body bytes that
	// arrived with a fixed-length head, which may leave in the head's own
	// write (one send, one wake-up of the client, instead of two). Returns
	// how many of them did; the caller forwards the rest as usual.
	// `answeredInFull`: the process has sent its whole response (a bodiless
	// one, or every byte of a fixed-length body is in `bodyStart`); its
	// connection then goes back before the client's write (unless a sticky
	// session's cookie is still to be taken from the session), so that the
	// process has its next request one system call and wake-up sooner.
	unsigned int onAppResponseBegin(Client *client, Request *req,
		const MemoryKit::mbuf &bodyStart = MemoryKit::mbuf(), bool answeredInFull = false);
	// The part of `buffer` after the head's `consumed` bytes that belongs to
	// a fixed-length body.
	MemoryKit::mbuf bodyBytesAfterHead(Request *req, const MemoryKit::mbuf &buffer,
		size_t consumed) const;
	// Accounts for `sent` body bytes that the head's write took along (they
	// begin at `consumed` in `buffer`) and ends the response when they
	// complete the body.
	ServerKit::Channel::Result onAppResponseBodySentWithHead(Client *client, Request *req,
		const MemoryKit::mbuf &buffer, size_t consumed, unsigned int sent);
	// After a forwarded piece of a fixed-length body: the response ends when
	// the body is complete, else the application may be throttled. Nothing
	// when the request has ended.
	void endOrThrottleAfterFixedBodyPiece(Client *client, Request *req);
	void takeAppResponseSetCookie(Request *req);
	unsigned int sendAppResponseHeader(Client *client, Request *req,
		const MemoryKit::mbuf &bodyStart);
	void onAppResponse100Continue(Client *client, Request *req);
	void prepareAppResponseChunkedBodyParsing(Client *client, Request *req);
	ServerKit::HttpChunkedBodyParser createAppResponseChunkedBodyParser(Request *req);
	static unsigned int formatAppResponseChunkedBodyParserLoggingPrefix(char *buf,
		unsigned int size, void *userData);

	/***** Response head (ResponseHeaders.cpp) *****/

	bool constructHeaderBuffersForResponse(Request *req, struct iovec *buffers,
		unsigned int maxbuffers, unsigned int &nbuffers, unsigned int &dataSize,
		unsigned int &nCacheableBuffers);
	unsigned int constructDateHeaderBuffersForResponse(char *dateStr, unsigned int bufsize);
	// True when the whole head was written; `bytesWritten` is writev's
	// result, which counts the bytes of `bodyStart` written after the head
	// (`headSize` bytes).
	bool sendResponseHeaderWithWritev(Client *client, Request *req,
		const MemoryKit::mbuf &bodyStart, ssize_t &bytesWritten, unsigned int &headSize);
	void sendResponseHeaderWithBuffering(Client *client, Request *req,
		unsigned int offset);
	void logResponseHeaders(Client *client, Request *req, struct iovec *buffers,
		unsigned int nbuffers, unsigned int dataSize);

	/***** Flow control and request end (ResponseFlowControl.cpp) *****/

	void maybeThrottleAppSource(Client *client, Request *req);
	static void _outputBuffersFlushed(ServerKit::FileBufferedChannel *channel);
	static void _outputDataFlushed(ServerKit::FileBufferedChannel *channel);
	void outputBuffersFlushed(Client *client, Request *req);
	void outputDataFlushed(Client *client, Request *req);
	void handleAppResponseBodyEnd(Client *client, Request *req);
	// Closes the session, keeping its connection when the process and the
	// response allow; a no-op once the session is closed.
	void keepAliveAppConnection(Client *client, Request *req);

	/***** Where the turbocache joins the request (TurboCacheHooks.cpp) *****/

	// At request begin: true when the request was answered from the cache.
	bool respondFromTurboCache(Client *client, Request *req);

	void prepareAppResponseCaching(Client *client, Request *req);
	void writeResponseAndMarkForTurboCaching(Client *client, Request *req,
		const MemoryKit::mbuf &buffer);
	void markResponsePartForTurboCaching(Client *client, Request *req,
		const MemoryKit::mbuf &buffer);
	// `buffers`: the head's pieces up to the length headers, the HTTP
	// version first.
	void markHeaderBuffersForTurboCaching(Client *client, Request *req,
		const struct iovec *buffers, unsigned int nbuffers);
	void storeAppResponseInTurboCache(Client *client, Request *req);

	/***** Error responses (ErrorResponses.cpp) *****/

	void reportSessionCheckoutError(Client *client, Request *req,
		const ApplicationPool2::ExceptionPtr &e);
	void writeRequestQueueFullExceptionErrorResponse(Client *client, Request *req,
		const ApplicationPool2::ExceptionPtr &e);
	void writeSpawnExceptionErrorResponse(Client *client, Request *req,
		const SpawningKit::SpawnException &e);
	void writeOtherExceptionErrorResponse(Client *client, Request *req,
		const ApplicationPool2::ExceptionPtr &e);
	// The custom page, the detailed or the short page of a spawn error;
	// a page that cannot be rendered becomes a plain one.
	void endRequestWithErrorResponse(Client **client, Request **req,
		const SpawningKit::SpawnException &e, int code);
	StaticString customErrorPageEnabled(Request *req);
	bool friendlyErrorPagesEnabled(Request *req);
	// The status of a header, or `defaultCode` when the header is missing,
	// empty or outside 200-599.
	int lookupCodeFromHeader(Request *req, const HashedStaticString &name, int defaultCode);
	bool getBoolOption(Request *req, const HashedStaticString &name, bool defaultValue);
	void endRequestWithSimpleResponse(Client **client, Request **req,
		const StaticString &body, int code = 200);
	// Adds "content-type" "application/json" for a JSON request.
	void getHeadersWithContentType(Request *req, ServerKit::HeaderTable &headers);
	StaticString getFormattedMessage(Request *req, const StaticString &message);
	void endRequestAsBadGateway(Client **client, Request **req);
	void endRequestAsGatewayTimeout(Client **client, Request **req);
	void endRequestWithAppSocketIncompleteResponse(Client **client, Request **req);
	void endRequestWithAppSocketReadError(Client **client, Request **req, int errcode);
	void disconnectWithClientSocketWriteError(Client **client, int errcode);
	void disconnectWithAppSocketIncompleteResponseError(Client **client);
	void disconnectWithAppSocketReadError(Client **client, int errcode);
	void disconnectWithAppSocketWriteError(Client **client, int errcode);
	void writeBenchmarkResponse(Client **client, Request **req, bool end = true);
	// An exception that would otherwise leave a hook or callback: logged at
	// error, then a 500, or a disconnect once the response has begun.
	void endRequestAfterException(Client **client, Request **req, const char *where,
		const std::exception &e);

private:
	void preinitialize();
	void createSingleAppPoolOptions();
	void endRequestAsGatewayError(Client **client, Request **req, int code,
		const StaticString &message, const StaticString &disconnectText);
	void disconnectWithErrcode(Client **client, const char *what, int errcode,
		LoggingKit::Level level);
};

} // namespace Core

#endif
