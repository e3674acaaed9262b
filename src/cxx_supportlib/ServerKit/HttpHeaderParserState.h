// Everything a head parse keeps between two received buffers: one object
// per message whose head is being parsed, recycled through the object pool
// of its HTTP server (which also lends states to the request controller for
// application responses).
//
// Used only on the event-loop thread of the server; nothing is locked.
#ifndef _CORVANE_SERVER_KIT_HTTP_HEADER_PARSER_STATE_H_
#define _CORVANE_SERVER_KIT_HTTP_HEADER_PARSER_STATE_H_

#include <boost/cstdint.hpp>
#include <llhttp.h>
#include <DataStructures/HashedStaticString.h>
#include <ServerKit/HeaderTable.h>

namespace ServerKit {

struct HttpHeaderParserState {
	enum State {
		PARSING_NOT_STARTED,
		PARSING_URL,
		PARSING_FIRST_HEADER_FIELD,
		PARSING_FIRST_HEADER_VALUE,
		PARSING_HEADER_FIELD,
		PARSING_HEADER_VALUE,
		ERROR_SECURITY_PASSWORD_MISMATCH,
		ERROR_SECURE_HEADER_NOT_ALLOWED,
		ERROR_NORMAL_HEADER_NOT_ALLOWED_AFTER_SECURITY_PASSWORD
	};

	State state;
	// Inside a block of secure headers.
	bool secureMode;
	// The application response being parsed is an interim 1xx one: its
	// headers are dropped and the next head follows.
	bool interimResponse;
	// Last byte of the head seen so far, for the line rules.
	char lastHeadByte;
	// The error code a callback refused the head with (0: none).
	int callbackError;
	// Head bytes and header lines of this message so far.
	boost::uint32_t headSize;
	boost::uint32_t headerCount;

	llhttp_t parser;
	llhttp_settings_t settings;
	// The header being assembled, in the message's pool; NULL between
	// headers.
	Header *currentHeader;
	// Running hash of currentHeader's key.
	JenkinsHash hash;

	// To be called before the state goes back to its pool: drops the block
	// references of a header that was still being assembled (or refused).
	void releaseCurrentHeader() {
		if (currentHeader != NULL) {
			HeaderTable::releaseHeader(currentHeader);
			currentHeader = NULL;
		}
	}
};

} // namespace ServerKit

#endif
