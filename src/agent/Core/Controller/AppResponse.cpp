/*
 * Turns a response record's parsing state and its body type into the spelling of their
 * enumerators. The returned strings are literals, so a caller never frees them and they stay valid
 * after the record is reset. A new enumerator needs its own case here, or it reads as UNKNOWN.
 */
#include <Core/Controller/AppResponse.h>

namespace Core {

const char *
AppResponse::getHttpStateString() const {
	switch (httpState) {
	case PARSING_HEADERS:
		return "PARSING_HEADERS";
	case PARSED_HEADERS:
		return "PARSED_HEADERS";
	case COMPLETE:
		return "COMPLETE";
	case PARSING_BODY_WITH_LENGTH:
		return "PARSING_BODY_WITH_LENGTH";
	case PARSING_CHUNKED_BODY:
		return "PARSING_CHUNKED_BODY";
	case PARSING_BODY_UNTIL_EOF:
		return "PARSING_BODY_UNTIL_EOF";
	case UPGRADED:
		return "UPGRADED";
	case ONEHUNDRED_CONTINUE:
		return "ONEHUNDRED_CONTINUE";
	case ERROR:
		return "ERROR";
	default:
		return "UNKNOWN";
	}
}

const char *
AppResponse::getBodyTypeString() const {
	// The enumerators are distinct bits, but the switch matches one value at a time:
	// CONTENT_LENGTH | CHUNKED, which is 6, would give "UNKNOWN".
	switch (bodyType) {
	case NO_BODY:
		return "NO_BODY";
	case UPGRADE:
		return "UPGRADE";
	case CONTENT_LENGTH:
		return "CONTENT_LENGTH";
	case CHUNKED:
		return "CHUNKED";
	case RBT_UNTIL_EOF:
		return "RBT_UNTIL_EOF";
	default:
		return "UNKNOWN";
	}
}

} // namespace Core
