// Core::Controller: every way of giving up on a request: error responses
// for failed checkouts and gateway errors, disconnects once a response has
// begun, the benchmark response and the readers of status and boolean
// secure headers.
#include "Core/Controller/Controller.h"
#include "Core/Controller/LStringView.h"

#include <cxxabi.h>
#include <cstdlib>
#include <cstring>
#include <typeinfo>
#include <Exceptions.h>
#include <LoggingKit/Logging.h>
#include <ServerKit/Errors.h>
#include <StrIntTools/StrIntUtils.h>
#include "Core/Controller/ControllerTexts.h"
#include "Core/Controller/CustomErrorPage.h"
#include "Core/SpawningKit/ErrorRenderer.h"

namespace Core {

using namespace std;
using namespace ServerKit;
using ApplicationPool2::ExceptionPtr;

// Names the dynamic type of `e` in readable form for logs and error pages. `typeid` on a
// polymorphic reference looks at the object itself, so a subclass caught as `std::exception` is
// reported under its own name.
static string
demangledTypeName(const std::exception &e) {
	const char *raw = typeid(e).name();
	int status;
	char *demangled = abi::__cxa_demangle(raw, NULL, NULL, &status);
	// Demangling can fail; the mangled name is then still better than none.
	if (demangled == NULL) {
		return raw;
	}
	// `__cxa_demangle` returns memory from `malloc` that the caller owns, so the text is copied
	// before it is freed, and with `free`, not `delete`.
	string result(demangled);
	free(demangled);
	return result;
}

// Picks the response by the exception's dynamic type. A full queue and a spawn failure have
// writers of their own, and whatever else the pool reports falls through to the last branch, so a
// new exception class gets the generic answer until a branch is added for it.
void
Controller::reportSessionCheckoutError(Client *client, Request *req, const ExceptionPtr &e) {
	const SpawningKit::SpawnException *spawnException;
	if (dynamic_cast<const RequestQueueFullException *>(e.get()) != NULL) {
		writeRequestQueueFullExceptionErrorResponse(client, req, e);
	} else if ((spawnException = dynamic_cast<const SpawningKit::SpawnException *>(e.get()))
		!= NULL)
	{
		writeSpawnExceptionErrorResponse(client, req, *spawnException);
	} else {
		writeOtherExceptionErrorResponse(client, req, e);
	}
}

void
Controller::writeRequestQueueFullExceptionErrorResponse(Client *client, Request *req,
	const ExceptionPtr &e)
{
	// A full queue is a temporary overload, hence 503 unless the web server configured another
	// final status.
	int code = lookupCodeFromHeader(req, "!~CORVANE_REQUEST_QUEUE_OVERFLOW_STATUS_CODE", 503);
	SKC_WARN(client, "Returning HTTP " << code << " due to: " << e->what());
	endRequestWithSimpleResponse(&client, &req, QUEUE_FULL_PAGE, code);
}

void
Controller::writeSpawnExceptionErrorResponse(Client *client, Request *req,
	const SpawningKit::SpawnException &e)
{
	// The same header governs the status here and in writeOtherExceptionErrorResponse, so both
	// kinds of failed start answer alike.
	int code = lookupCodeFromHeader(req, "!~CORVANE_SPAWN_EXCEPTION_STATUS_CODE", 500);
	// The pool hands a failure on to the requests of its back-off without
	// spawning again: logged with the first ones, it is not logged anew
	// for each.
	SKC_LOG(e.isRepeated() ? ::LoggingKit::DEBUG : ::LoggingKit::ERROR, client,
		"Cannot checkout session because a spawning error "
		"occurred. The identifier of the error is " << e.getId() << ". Please see earlier "
		"logs for details about the error.");
	endRequestWithErrorResponse(&client, &req, e, code);
}

// Chooses one of three pages: a configured custom page wins, then the detailed page if friendly
// pages are on, otherwise the page without details. Rendering works on files and may itself fail,
// which must not leave the request unanswered.
void
Controller::endRequestWithErrorResponse(Client **client, Request **req,
	const SpawningKit::SpawnException &e, int code)
{
	StaticString customPage = customErrorPageEnabled(*req);
	// False whenever a custom page is set. If reading that page fails, the fallback below is
	// therefore the plain internal-error page and not the summary of the spawn error.
	bool friendly = customPage.empty() && friendlyErrorPagesEnabled(*req);
	string page;
	try {
		SpawningKit::ErrorRenderer renderer(*appPool->getSpawningKitContext());
		if (!customPage.empty()) {
			// The path comes from a request header: only a plain public file.
			page = readCustomErrorPage(customPage);
		} else if (friendly) {
			page = renderer.renderWithDetails(e);
		} else {
			page = renderer.renderWithoutDetails(e);
		}
	} catch (const SystemException &renderError) {
		// Only the rendering problem is logged here; the client still gets the status code of the
		// original failure.
		SKC_LOG(::LoggingKit::ERROR, *client, "Cannot render an error page: "
			<< renderError.what() << "\n" << renderError.backtrace());
		page = friendly ? e.getSummary() : string(INTERNAL_SERVER_ERROR_PAGE);
	}
	// `page` is a local, so the body is copied into the request's pool to outlive this method.
	endRequestWithSimpleResponse(client, req, cvn_pstrdup((*req)->pool, page), code);
}

void
Controller::writeOtherExceptionErrorResponse(Client *client, Request *req,
	const ExceptionPtr &e)
{
	// Handles errors that are neither a full queue nor a spawn exception. The log gets type,
	// message and any backtrace in every case, while the client sees them only with friendly pages
	// on.
	int code = lookupCodeFromHeader(req, "!~CORVANE_SPAWN_EXCEPTION_STATUS_CODE", 500);
	string typeName = demangledTypeName(*e);
	string message = e->what();
	string backtrace = e->backtrace();
	if (backtrace.empty()) {
		SKC_WARN(client, "Cannot checkout session due to " << typeName << ": " << message);
	} else {
		SKC_WARN(client, "Cannot checkout session due to " << typeName << ": " << message
			<< "\n" << backtrace);
	}

	if (!friendlyErrorPagesEnabled(req)) {
		endRequestWithSimpleResponse(&client, &req, APP_NOT_STARTED_PAGE, code);
		return;
	}
	// The texts may come from an application's output: escaped.
	string page = string(INTERNAL_SERVER_ERROR_PAGE)
		+ "<p>Application could not be started.</p>"
		+ "<p>Exception type: " + escapeHTML(typeName)
		+ "<br>Error message: " + escapeHTML(message);
	if (!backtrace.empty()) {
		page += "<br>Backtrace:<br>" + escapeHTML(backtrace);
	}
	page += "</p>";
	endRequestWithSimpleResponse(&client, &req, cvn_pstrdup(req->pool, page), code);
}

// Returns the configured page's path, or an empty view when the header is absent or empty, which
// callers take as "no custom page". The view points at the request's header text and must not
// outlive the request.
StaticString
Controller::customErrorPageEnabled(Request *req) {
	const LString *value = secureHeaderValue(req, "!~CORVANE_CUSTOM_ERROR_PAGE");
	if (value == NULL) {
		return StaticString("", 0);
	}
	return lstrView(value);
}

// The configured default applies only if the request's secure header is missing or empty. With
// "auto" the default depends on the environment in the request's pool options, so those must be
// filled in first: "development" gives true, "production" gives false.
bool
Controller::friendlyErrorPagesEnabled(Request *req) {
	StaticString configured = req->requestConfig->defaultFriendlyErrorPages;
	bool defaultValue;
	if (configured == "auto") {
		defaultValue = req->poolOptions.environment == "development";
	} else {
		defaultValue = configured == "true";
	}
	return getBoolOption(req, "!~CORVANE_FRIENDLY_ERROR_PAGES", defaultValue);
}

int
Controller::lookupCodeFromHeader(Request *req, const HashedStaticString &name,
	int defaultCode)
{
	const LString *value = secureHeaderValue(req, name);
	if (value == NULL) {
		return defaultCode;
	}
	// Anything else is no final status a client could act on.
	int code = stringToInt(lstrView(value));
	// For example, "404" is returned as 404, while "101" and "600" both give `defaultCode`.
	if (code < 200 || code > 599) {
		return defaultCode;
	}
	return code;
}

// Only the first byte decides: "true" is true, while "false", "1" and "True" are false. As one
// byte is enough, the value need not be made contiguous first. An absent or empty value gives the
// default.
bool
Controller::getBoolOption(Request *req, const HashedStaticString &name, bool defaultValue) {
	const LString *value = req->secureHeaders.lookup(name);
	if (value == NULL || value->size == 0) {
		return defaultValue;
	}
	return value->head->data[0] == 't';
}

// Uses the same test on the request's content type as getFormattedMessage. Change both together,
// or a formatted message and its content-type header will disagree.
void
Controller::getHeadersWithContentType(Request *req, HeaderTable &headers) {
	const LString *contentType = req->headers.lookup(HTTP_CONTENT_TYPE);
	if (contentType != NULL && cvn_lstr_cmp(contentType, "application/json")) {
		headers.insert(req->pool, "content-type", "application/json");
	}
}

// Wraps `message` as JSON or as an HTML heading, after the content type the client itself sent.
// The message is inserted as it is, so it must be plain text without quotes or markup, like the
// fixed texts passed by the gateway-error methods.
StaticString
Controller::getFormattedMessage(Request *req, const StaticString &message) {
	const LString *contentType = req->headers.lookup(HTTP_CONTENT_TYPE);
	string text;
	if (contentType != NULL && cvn_lstr_cmp(contentType, "application/json")) {
		text = "{\"status\":\"error\", \"message\": \"" + message.toString() + "\"}";
	} else {
		text = "<h1>" + message.toString() + "</h1>";
	}
	return cvn_pstrdup(req->pool, text);
}

void
Controller::endRequestWithSimpleResponse(Client **client, Request **req,
	const StaticString &body, int code)
{
	// The common end of the error pages: headers, then the response, then endRequest. `req`
	// supplies the pool for the headers, so ending the request has to come last.
	HeaderTable headers(64);
	getHeadersWithContentType(*req, headers);
	headers.insert((*req)->pool, "cache-control", NO_CACHE_VALUE);
	writeSimpleResponse(*client, code, &headers, body);
	endRequest(client, req);
}

// A status can be sent only while no response has begun. After that the client already has a
// status line, and closing the connection is the way left to signal failure. `message` is meant
// for the client, `disconnectText` for the disconnect.
void
Controller::endRequestAsGatewayError(Client **client, Request **req, int code,
	const StaticString &message, const StaticString &disconnectText)
{
	if ((*req)->responseBegun) {
		disconnectWithError(client, disconnectText);
	} else {
		endRequestWithSimpleResponse(client, req, getFormattedMessage(*req, message), code);
	}
}

void
Controller::endRequestAsBadGateway(Client **client, Request **req) {
	endRequestAsGatewayError(client, req, 502, "Bad Gateway", "bad gateway");
}

void
Controller::endRequestAsGatewayTimeout(Client **client, Request **req) {
	endRequestAsGatewayError(client, req, 504, "Gateway Timeout", "gateway timeout");
}

void
Controller::endRequestWithAppSocketIncompleteResponse(Client **client, Request **req) {
	// Logged only if a 502 will really be sent; otherwise disconnectWithError receives its own
	// text. A client that half-closed is a likely cause of the short response, so that case is
	// logged at debug level and not as a warning.
	if (!(*req)->responseBegun) {
		if ((*req)->halfClosePolicy == Request::HALF_CLOSE_DONE) {
			SKC_DEBUG(*client, "Sending 502 response: application did not send a complete "
				"response (likely because client half-closed)");
		} else {
			SKC_WARN(*client, "Sending 502 response: application did not send a complete "
				"response");
		}
	}
	endRequestAsGatewayError(client, req, 502, "Incomplete response received from application",
		"application did not send a complete response");
}

void
Controller::endRequestWithAppSocketReadError(Client **client, Request **req, int errcode) {
	// Does not go through endRequestAsGatewayError, because the disconnect text here includes the
	// error code.
	if ((*req)->responseBegun) {
		disconnectWithAppSocketReadError(client, errcode);
		return;
	}
	SKC_WARN(*client, "Sending 502 response: application socket read error");
	endRequestWithSimpleResponse(client, req,
		getFormattedMessage(*req, "Application socket read error"), 502);
}

// Builds the text from the operation, the error's description and its number, ending for example
// in "(errno=32)". The code is passed in by the caller, since calls made in between could change
// `errno`.
void
Controller::disconnectWithErrcode(Client **client, const char *what, int errcode,
	LoggingKit::Level level)
{
	string message = string(what) + ": " + getErrorDesc(errcode)
		+ " (errno=" + toString(errcode) + ")";
	disconnectWithError(client, message, level);
}

void
Controller::disconnectWithClientSocketWriteError(Client **client, int errcode) {
	// EPIPE and ECONNRESET mean that the client closed its end, an everyday event that deserves no
	// warning.
	disconnectWithErrcode(client, "client socket write error", errcode,
		(errcode == EPIPE || errcode == ECONNRESET) ? LoggingKit::INFO : LoggingKit::WARN);
}

void
Controller::disconnectWithAppSocketIncompleteResponseError(Client **client) {
	disconnectWithError(client, "application did not send a complete response");
}

void
Controller::disconnectWithAppSocketReadError(Client **client, int errcode) {
	disconnectWithErrcode(client, "app socket read error", errcode, LoggingKit::WARN);
}

void
Controller::disconnectWithAppSocketWriteError(Client **client, int errcode) {
	disconnectWithErrcode(client, "app socket write error", errcode, LoggingKit::WARN);
}

void
Controller::writeBenchmarkResponse(Client **client, Request **req, bool end) {
	// `sizeof` minus one is the text's length without its terminating NUL. This holds only while
	// the constants are char arrays; as pointers they would yield the pointer's size.
	if (canKeepAlive(*req)) {
		writeResponse(*client, StaticString(BENCHMARK_RESPONSE_KEEP_ALIVE,
			sizeof(BENCHMARK_RESPONSE_KEEP_ALIVE) - 1));
	} else {
		writeResponse(*client, StaticString(BENCHMARK_RESPONSE_CLOSE,
			sizeof(BENCHMARK_RESPONSE_CLOSE) - 1));
	}
	// With `end` false the caller remains responsible for ending the request. The second test
	// keeps a request that has already ended from being ended twice.
	if (end && !(*req)->ended()) {
		endRequest(client, req);
	}
}

// Answers according to how far the request got: once ended it is only logged, after the response
// began the client is disconnected, and before that it gets a 500 page. The exception's text goes
// to the log and not to the client.
void
Controller::endRequestAfterException(Client **client, Request **req, const char *where,
	const std::exception &e)
{
	SKC_LOG(::LoggingKit::ERROR, *client, "Unexpected exception in " << where << ": "
		<< demangledTypeName(e) << ": " << e.what());
	if ((*req)->ended()) {
		return;
	}
	if ((*req)->responseBegun) {
		disconnectWithError(client, "internal error after the response began");
	} else {
		endRequestWithSimpleResponse(client, req, INTERNAL_SERVER_ERROR_PAGE, 500);
	}
}

} // namespace Core
