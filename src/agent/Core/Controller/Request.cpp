/*
 * Maps a request's state to the enumerator's name as a string literal, which nobody frees; the two
 * spare values of the 3-bit field give "UNKNOWN".
 */
#include "Core/Controller/Request.h"

namespace Core {

const char *
Request::getStateString() const {
	switch (state) {
	case ANALYZING_REQUEST:
		return "ANALYZING_REQUEST";
	case BUFFERING_REQUEST_BODY:
		return "BUFFERING_REQUEST_BODY";
	case CHECKING_OUT_SESSION:
		return "CHECKING_OUT_SESSION";
	case SENDING_HEADER_TO_APP:
		return "SENDING_HEADER_TO_APP";
	case FORWARDING_BODY_TO_APP:
		return "FORWARDING_BODY_TO_APP";
	case WAITING_FOR_APP_OUTPUT:
		return "WAITING_FOR_APP_OUTPUT";
	default:
		return "UNKNOWN";
	}
}

} // namespace Core
