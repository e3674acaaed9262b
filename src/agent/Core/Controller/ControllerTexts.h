// The request controller's own texts: messages of disconnects and error
// pages, byte for byte as the web-server module and its users see them.
#ifndef _CORVANE_CORE_CONTROLLER_CONTROLLER_TEXTS_H_
#define _CORVANE_CORE_CONTROLLER_CONTROLLER_TEXTS_H_

namespace Core {

// Disconnects of request analysis.
const char MISSING_APP_GROUP_NAME_MESSAGE[] = "the !~CORVANE_APP_GROUP_NAME header must be set";
const char MISSING_DOCUMENT_ROOT_MESSAGE[] = "client did not send a !~DOCUMENT_ROOT header";
const char MISSING_APP_ROOT_MESSAGE[] =
	"client did not send a !~CORVANE_APP_ROOT or a !~DOCUMENT_ROOT header";
const char UNRECOGNIZED_APP_TYPE_MESSAGE[] =
	"client did not send a recognized !~CORVANE_APP_TYPE header";
// An application group name the options cache cannot key.
const char APP_GROUP_NAME_TOO_LONG_MESSAGE[] =
	"the application group name is longer than 255 bytes";
const char TOO_MANY_APP_GROUPS_MESSAGE[] =
	"too many application groups: the pool options cache is full";

// initialize().
const char MISSING_SECURE_MODE_PASSWORD_MESSAGE[] =
	"A secure mode password ('secure_mode_password') must be set when serving multiple applications";

// Error pages.
const char QUEUE_FULL_PAGE[] =
	"<h2>This website is under heavy load (queue full)</h2><p>We're sorry, "
	"too many people are accessing this website at the same time. We're "
	"working on this problem. Please try again later.</p>";
const char APP_NOT_STARTED_PAGE[] =
	"<h2>Internal server error</h2>Application could not be started. Please try again later.";
const char INTERNAL_SERVER_ERROR_PAGE[] = "<h2>Internal server error</h2>";
const char NO_CACHE_VALUE[] = "no-cache, no-store, must-revalidate";

// The benchmark response, keep-alive (144 bytes) and close (139 bytes).
const char BENCHMARK_RESPONSE_KEEP_ALIVE[] =
	"HTTP/1.1 200 OK\r\n"
	"Status: 200 OK\r\n"
	"Date: Wed, 15 Nov 1995 06:25:24 GMT\r\n"
	"Content-Type: text/plain\r\n"
	"Content-Length: 3\r\n"
	"Connection: keep-alive\r\n"
	"\r\n"
	"ok\n";
const char BENCHMARK_RESPONSE_CLOSE[] =
	"HTTP/1.1 200 OK\r\n"
	"Status: 200 OK\r\n"
	"Date: Wed, 15 Nov 1995 06:25:24 GMT\r\n"
	"Content-Type: text/plain\r\n"
	"Content-Length: 3\r\n"
	"Connection: close\r\n"
	"\r\n"
	"ok\n";

} // namespace Core

#endif
