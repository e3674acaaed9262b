// The status lines of HTTP responses: "404 Not Found" and so on.
// Stateless; any thread.
#ifndef _CORVANE_SERVER_KIT_HTTP_STATUS_CODES_H_
#define _CORVANE_SERVER_KIT_HTTP_STATUS_CODES_H_

// The code, one space and the reason phrase as a static text; NULL for a code
// without an entry.
const char *getStatusCodeAndReasonPhrase(int code);

#endif
