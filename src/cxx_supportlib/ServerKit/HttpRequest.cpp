/*
 * Maps a request's state and body type to their enumerator names, returned as string literals that
 * callers must not free.
 */
#include <ServerKit/HttpRequest.h>

namespace ServerKit {

const char *
BaseHttpRequest::getHttpStateString() const {
	switch (httpState) {
	case PARSING_HEADERS:
		return "PARSING_HEADERS";
	case PARSED_HEADERS:
		return "PARSED_HEADERS";
	case COMPLETE:
		return "COMPLETE";
	case PARSING_BODY:
		return "PARSING_BODY";
	case PARSING_CHUNKED_BODY:
		return "PARSING_CHUNKED_BODY";
	case UPGRADED:
		return "UPGRADED";
	case ERROR:
		return "ERROR";
	case FLUSHING_OUTPUT:
		return "FLUSHING_OUTPUT";
	case WAITING_FOR_REFERENCES:
		return "WAITING_FOR_REFERENCES";
	case IN_FREELIST:
		return "IN_FREELIST";
	// A state added to HttpState without its own case ends up here.
	default:
		return "UNKNOWN";
	}
}

const char *
BaseHttpRequest::getBodyTypeString() const {
	switch (bodyType) {
	case NO_BODY:
		return "NO_BODY";
	case UPGRADE:
		return "UPGRADE";
	case CONTENT_LENGTH:
		return "CONTENT_LENGTH";
	case CHUNKED:
		return "CHUNKED";
	// The switch compares whole values, not bits as hasBody() does: 2 | 4 = 6 lands here.
	default:
		return "UNKNOWN";
	}
}

} // namespace ServerKit
