// Parser of HTTP/1.x message heads on top of llhttp, filling a message
// object: request heads into a request (`HttpParseRequest`, with the secure
// header block that the web-server module adds) and application response
// heads into the request controller's `Core::AppResponse`
// (`HttpParseResponse`).
//
// All state of a parse lives in a pooled `HttpHeaderParserState` and in the
// message; the parser object is built on the stack around each call of
// `initialize` or `feed`. Names, values and the target stay parts that refer
// to the received mbuf blocks; only lower-cased names are copied.
//
// Every byte may be hostile: a head that breaks a syntax rule or a limit
// (ServerKit/HttpHeadLimits.h) ends as the message's ERROR state with the
// code in `aux.parseError`, never in an assertion.
//
// Used only on the event-loop thread of the server; nothing is locked.
#ifndef _CORVANE_SERVER_KIT_HTTP_HEADER_PARSER_H_
#define _CORVANE_SERVER_KIT_HTTP_HEADER_PARSER_H_

#include <cstring>
#include <type_traits>
#include <llhttp.h>
#include <MemoryKit/mbuf.h>
#include <MemoryKit/palloc.h>
#include <DataStructures/LString.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/StrIntUtils.h>
#include <ServerKit/Context.h>
#include <ServerKit/Errors.h>
#include <ServerKit/HeaderTable.h>
#include <ServerKit/HttpHeaderNames.h>
#include <ServerKit/HttpHeaderParserState.h>
#include <ServerKit/HttpHeadLimits.h>
#include <ServerKit/HttpHeadSyntax.h>
#include <ServerKit/Invariants.h>

namespace ServerKit {

struct HttpParseRequest {};
struct HttpParseResponse {};

// The llhttp version whose behaviour this parser reproduces; reported as
// the server version when the web server does not give its own.
const char *llhttp_version();

template<typename Message, typename MessageType>
class HttpHeaderParser {
private:
	typedef HttpHeaderParserState State;
	static const bool REQUEST = std::is_same<MessageType, HttpParseRequest>::value;

	Context *ctx;
	State *state;
	Message *message;
	cvn_pool_t *pool;
	const MemoryKit::mbuf *currentBuffer;
	int requestMethod;

	static HttpHeaderParser *self(llhttp_t *parser) {
		return static_cast<HttpHeaderParser *>(parser->data);
	}

	int refuse(int errcode) {
		state->callbackError = errcode;
		return HPE_USER;
	}

	void startLlhttp() {
		llhttp_init(&state->parser, REQUEST ? HTTP_REQUEST : HTTP_RESPONSE,
			&state->settings);
		state->parser.data = this;
		state->state = State::PARSING_NOT_STARTED;
		state->secureMode = false;
		state->interimResponse = false;
	}

	static bool isValueState(State::State s) {
		return s == State::PARSING_FIRST_HEADER_VALUE || s == State::PARSING_HEADER_VALUE;
	}

	static bool isFieldState(State::State s) {
		return s == State::PARSING_FIRST_HEADER_FIELD || s == State::PARSING_HEADER_FIELD;
	}

	// 1xx other than 101: consumed whole, then the next head follows.
	bool isInterimStatus() const {
		int status = llhttp_get_status_code(&state->parser);
		return status >= 100 && status < 200 && status != 101;
	}

	/***** Callbacks *****/

	static int onUrl(llhttp_t *parser, const char *data, size_t size) {
		HttpHeaderParser *p = self(parser);
		if constexpr (REQUEST) {
			p->state->state = State::PARSING_URL;
			cvn_lstr_append(&p->message->path, p->pool, *p->currentBuffer, data, size);
		}
		return 0;
	}

	static int onStatus(llhttp_t *, const char *, size_t) {
		return 0;
	}

	static int onHeaderField(llhttp_t *parser, const char *data, size_t size) {
		HttpHeaderParser *p = self(parser);
		State *st = p->state;

		if (!isFieldState(st->state)) {
			if (isValueState(st->state)) {
				int ret = p->completeCurrentHeader(HPE_CB_HEADER_FIELD_COMPLETE);
				if (ret != 0) {
					return ret;
				}
			}
			if (st->headerCount >= MAX_HTTP_HEADER_COUNT) {
				return p->refuse(ERR_HEADER_FIELDS_TOO_LARGE);
			}
			st->headerCount++;
			p->beginHeader();
		}

		Header *header = st->currentHeader;
		if (header->origKey.size + size > MAX_HTTP_HEADER_NAME_SIZE) {
			return p->refuse(ERR_HEADER_FIELDS_TOO_LARGE);
		}
		if (!isHttpToken(data, size)) {
			return p->refuse(ERR_LLHTTP_BASE - HPE_INVALID_HEADER_TOKEN);
		}
		if (size == 0) {
			return 0;
		}
		cvn_lstr_append(&header->origKey, p->pool, *p->currentBuffer, data, size);
		if (header->origKey.head->data[0] == '!') {
			// Secure names keep their case, so all pieces of one are kept.
			cvn_lstr_append(&header->key, p->pool, *p->currentBuffer, data, size);
			st->hash.update(data, size);
		} else {
			char *lower = static_cast<char *>(cvn_pnalloc(p->pool, size));
			convertLowerCase(reinterpret_cast<const unsigned char *>(data),
				reinterpret_cast<unsigned char *>(lower), size);
			cvn_lstr_append(&header->key, p->pool, lower, size);
			st->hash.update(lower, size);
		}
		return 0;
	}

	static int onHeaderValue(llhttp_t *parser, const char *data, size_t size) {
		HttpHeaderParser *p = self(parser);
		State *st = p->state;

		if (isFieldState(st->state)) {
			st->state = (st->state == State::PARSING_FIRST_HEADER_FIELD)
				? State::PARSING_FIRST_HEADER_VALUE
				: State::PARSING_HEADER_VALUE;
			st->currentHeader->hash = st->hash.finalize();
			if (st->currentHeader->key.size == 0) {
				return p->refuse(ERR_LLHTTP_BASE - HPE_INVALID_HEADER_TOKEN);
			}
		} else if (!isValueState(st->state)) {
			return p->refuse(ERR_LLHTTP_BASE - HPE_INVALID_HEADER_TOKEN);
		}

		Header *header = st->currentHeader;
		if (header->val.size + size > MAX_HTTP_HEADER_VALUE_SIZE) {
			return p->refuse(ERR_HEADER_FIELDS_TOO_LARGE);
		}
		cvn_lstr_append(&header->val, p->pool, *p->currentBuffer, data, size);
		return 0;
	}

	static int onHeadersComplete(llhttp_t *parser) {
		HttpHeaderParser *p = self(parser);
		State *st = p->state;

		if (isValueState(st->state)) {
			int ret = p->completeCurrentHeader(-1);
			if (ret != 0) {
				return ret;
			}
		}
		st->currentHeader = NULL;

		if constexpr (REQUEST) {
			p->message->httpState = Message::PARSED_HEADERS;
			p->makePathContiguous();
		} else {
			if (llhttp_get_status_code(parser) == 100) {
				p->message->httpState = Message::ONEHUNDRED_CONTINUE;
			} else if (p->isInterimStatus()) {
				st->interimResponse = true;
			} else {
				p->message->httpState = Message::PARSED_HEADERS;
			}
		}
		// Stop right after the head, so that feed() returns exactly its
		// length and leaves the body (or the next message) to the caller.
		return HPE_PAUSED;
	}

	/***** Header assembly *****/

	void beginHeader() {
		Header *header = static_cast<Header *>(cvn_palloc(pool, sizeof(Header)));
		cvn_lstr_init(&header->key);
		cvn_lstr_init(&header->origKey);
		cvn_lstr_init(&header->val);
		header->hash = 0;
		state->currentHeader = header;
		state->hash.reset();
		state->state = (state->state == State::PARSING_URL || state->state == State::PARSING_NOT_STARTED)
			? State::PARSING_FIRST_HEADER_FIELD
			: State::PARSING_HEADER_FIELD;
	}

	// Validates and stores the current header; returns 0 or the value for
	// the llhttp callback to return (`ruleErrorReturn` for a broken secure
	// header rule).
	int completeCurrentHeader(int ruleErrorReturn) {
		if (!validateHeader()) {
			return ruleErrorReturn;
		}
		return insertCurrentHeader();
	}

	bool isSecureHeader() const {
		return cvn_lstr_cmp(&state->currentHeader->key, StaticString("!~", 2), 2);
	}

	bool validateHeader() {
		if constexpr (REQUEST) {
			return validateRequestHeader();
		} else {
			state->secureMode = isSecureHeader();
			return true;
		}
	}

	bool validateRequestHeader() {
		Header *header = state->currentHeader;
		bool secure = isSecureHeader();
		bool isPasswordHeader = secure && header->key.size == 2;

		if (!state->secureMode) {
			if (!secure) {
				return true;
			} else if (isPasswordHeader) {
				// Without a password no secure block can be opened: an
				// empty password would let any client set secure headers.
				const std::string &password = ctx->config.secureModePassword;
				if (!password.empty() && constantTimeEquals(&header->val, password, pool)) {
					state->secureMode = true;
					return true;
				}
				state->state = State::ERROR_SECURITY_PASSWORD_MISMATCH;
				return false;
			} else {
				state->state = State::ERROR_SECURE_HEADER_NOT_ALLOWED;
				return false;
			}
		} else if (secure) {
			if (isPasswordHeader) {
				state->secureMode = false;
			}
			return true;
		} else {
			state->state = State::ERROR_NORMAL_HEADER_NOT_ALLOWED_AFTER_SECURITY_PASSWORD;
			return false;
		}
	}

	int insertCurrentHeader() {
		if constexpr (!REQUEST) {
			if (isInterimStatus()) {
				// An interim response's headers do not belong to the final one.
				state->releaseCurrentHeader();
				return 0;
			}
		}
		if (state->secureMode) {
			message->secureHeaders.insert(&state->currentHeader, pool);
		} else {
			if constexpr (REQUEST) {
				// Two Host headers may name two sites: which one a proxy in
				// front of us routed by is unknown.
				if (state->currentHeader->hash == HTTP_HOST.hash()
				 && cvn_lstr_cmp(&state->currentHeader->key, HTTP_HOST)
				 && message->headers.lookupCell(HTTP_HOST) != NULL)
				{
					return refuse(ERR_DUPLICATE_HOST_HEADER);
				}
			}
			message->headers.insert(&state->currentHeader, pool);
		}
		return 0;
	}

	void makePathContiguous() {
		LString *contiguous = cvn_lstr_make_contiguous(&message->path, pool);
		if (contiguous != &message->path) {
			cvn_lstr_deinit(&message->path);
			message->path = *contiguous;
		}
		if (message->path.size > 0) {
			const char *data = message->path.head->data;
			const char *q = static_cast<const char *>(std::memchr(data, '?', message->path.size));
			if (q != NULL) {
				message->queryOffset = q - data;
			}
		}
	}

	/***** Feeding *****/

	int errorCodeForLlhttpErrno(llhttp_errno_t e) const {
		if (state->callbackError != 0) {
			return state->callbackError;
		}
		switch (e) {
		case HPE_UNEXPECTED_CONTENT_LENGTH:
		case HPE_INVALID_TRANSFER_ENCODING:
			return ERR_REQUEST_LENGTH_AND_CHUNKED;
		case HPE_CB_HEADERS_COMPLETE:
		case HPE_CB_HEADER_FIELD_COMPLETE:
			switch (state->state) {
			case State::ERROR_SECURITY_PASSWORD_MISMATCH:
				return ERR_SECURE_PASSWORD_MISMATCH;
			case State::ERROR_SECURE_HEADER_NOT_ALLOWED:
				return ERR_SECURE_HEADER_WITHOUT_PASSWORD;
			case State::ERROR_NORMAL_HEADER_NOT_ALLOWED_AFTER_SECURITY_PASSWORD:
				return ERR_NORMAL_HEADER_IN_SECURE_BLOCK;
			default:
				return ERR_LLHTTP_BASE - e;
			}
		default:
			return ERR_LLHTTP_BASE - e;
		}
	}

	// The code of such a refusal covers several conflicts (Content-Length
	// with Transfer-Encoding, two Content-Lengths, a Transfer-Encoding that
	// does not end in chunked): llhttp's own reason tells which one.
	void logFramingConflict(llhttp_errno_t e) const {
		if (state->callbackError == 0
		 && (e == HPE_UNEXPECTED_CONTENT_LENGTH || e == HPE_INVALID_TRANSFER_ENCODING))
		{
			const char *reason = llhttp_get_error_reason(&state->parser);
			P_INFO("Refused an HTTP message with conflicting framing headers: "
				<< getErrorDesc(errorCodeForLlhttpErrno(e)) << " (llhttp: "
				<< (reason == nullptr ? "no reason given" : reason) << ")");
		}
	}

	size_t fail(int errcode, size_t result) {
		message->httpState = Message::ERROR;
		message->aux.parseError = errcode;
		message->wantKeepAlive = false;
		llhttp_finish(&state->parser);
		return result;
	}

	// Runs llhttp over the rest of the buffer from `offset`, at most up to
	// the head size limit. Returns the llhttp result; `used` receives the
	// bytes llhttp consumed, `capped` whether the limit cut the input.
	llhttp_errno_t execute(const MemoryKit::mbuf &buffer, size_t offset,
		size_t &used, bool &capped)
	{
		const char *data = buffer.start + offset;
		size_t size = buffer.size() - offset;
		size_t room = MAX_HTTP_HEAD_SIZE - state->headSize;
		capped = size > room;
		if (capped) {
			size = room;
		}
		llhttp_errno_t e = llhttp_execute(&state->parser, data, size);
		if (e == HPE_OK) {
			used = size;
		} else {
			used = llhttp_get_error_pos(&state->parser) - data;
		}
		state->headSize += used;
		return e;
	}

	void processParseResult() {
		message->httpMajor = llhttp_get_http_major(&state->parser);
		message->httpMinor = llhttp_get_http_minor(&state->parser);
		message->wantKeepAlive = llhttp_should_keep_alive(&state->parser);
		if constexpr (REQUEST) {
			processRequestParseResult();
		} else {
			processResponseParseResult();
		}
	}

	void processRequestParseResult() {
		llhttp_t *parser = &state->parser;
		bool chunked = parser->flags & F_CHUNKED;
		bool hasLength = parser->flags & F_CONTENT_LENGTH;
		boost::uint64_t contentLength = hasLength ? parser->content_length : 0;
		message->method = llhttp_get_method(parser);

		if (message->httpMajor == 0) {
			// HTTP/0.9 has no headers: nothing of ours could be trusted.
			message->httpMajor = 1;
			message->httpMinor = 0;
			fail(ERR_LLHTTP_BASE - HPE_INVALID_VERSION, 0);
		} else if (message->httpMajor * 1000 + message->httpMinor * 10 > 1010) {
			message->httpMajor = 1;
			message->httpMinor = 1;
			fail(ERR_HTTP_VERSION_UNSUPPORTED, 0);
		} else if (((parser->flags & F_TRANSFER_ENCODING)
			|| message->headers.lookupCell(HTTP_TRANSFER_ENCODING) != NULL)
			&& (!chunked || message->httpMinor == 0))
		{
			// The body length cannot be known; llhttp's own check would run
			// only after our pause. llhttp raises no flag for an empty
			// value, which still overrides any Content-Length for a proxy;
			// and an HTTP/1.0 proxy ignores codings it does not know.
			fail(ERR_LLHTTP_BASE - HPE_INVALID_TRANSFER_ENCODING, 0);
		} else if (contentLength > MAX_HTTP_CONTENT_LENGTH) {
			fail(ERR_LLHTTP_BASE - HPE_INVALID_CONTENT_LENGTH, 0);
		} else if (hasLength && chunked) {
			fail(ERR_REQUEST_LENGTH_AND_CHUNKED, 0);
		} else if (contentLength > 0 || chunked) {
			message->aux.bodyInfo.contentLength = contentLength;
			if (llhttp_get_upgrade(parser)) {
				fail(ERR_UPGRADE_WITH_BODY, 0);
			} else if (chunked) {
				message->httpState = Message::PARSING_CHUNKED_BODY;
				message->bodyType = Message::CHUNKED;
			} else {
				message->httpState = Message::PARSING_BODY;
				message->bodyType = Message::CONTENT_LENGTH;
			}
		} else {
			if (llhttp_get_upgrade(parser)) {
				if (message->method == HTTP_HEAD) {
					fail(ERR_UPGRADE_ON_HEAD, 0);
					return;
				}
				message->httpState = Message::UPGRADED;
				message->bodyType = Message::UPGRADE;
				message->wantKeepAlive = false;
			} else {
				message->httpState = Message::COMPLETE;
				SKIT_ASSERT_EQ(message->bodyType, 0);
			}
			llhttp_finish(parser);
		}
	}

	void processResponseParseResult() {
		llhttp_t *parser = &state->parser;
		bool chunked = parser->flags & F_CHUNKED;
		bool hasLength = parser->flags & F_CONTENT_LENGTH;
		unsigned int status = llhttp_get_status_code(parser);
		message->statusCode = status;

		if (llhttp_get_upgrade(parser)) {
			message->httpState = Message::UPGRADED;
			message->bodyType = Message::UPGRADE;
			message->wantKeepAlive = false;
		} else if (message->headers.lookupCell(HTTP_X_SENDFILE) != NULL
			|| message->headers.lookupCell(HTTP_X_ACCEL_REDIRECT) != NULL)
		{
			// The web server sends the file; any length of ours is void.
			message->httpState = Message::COMPLETE;
			message->bodyType = Message::NO_BODY;
			message->headers.erase(HTTP_CONTENT_LENGTH);
			message->headers.erase(HTTP_TRANSFER_ENCODING);
			message->wantKeepAlive = false;
			llhttp_finish(parser);
		} else if (requestMethod == HTTP_HEAD || (status >= 100 && status < 200)
			|| status == 204 || status == 304)
		{
			message->bodyType = Message::NO_BODY;
			if (status == 100) {
				message->httpState = Message::ONEHUNDRED_CONTINUE;
			} else {
				message->httpState = Message::COMPLETE;
				llhttp_finish(parser);
			}
		} else if (chunked) {
			if (hasLength) {
				fail(ERR_RESPONSE_LENGTH_AND_CHUNKED, 0);
			} else {
				message->httpState = Message::PARSING_CHUNKED_BODY;
				message->bodyType = Message::CHUNKED;
			}
		} else if (hasLength) {
			if (parser->content_length > MAX_HTTP_CONTENT_LENGTH) {
				fail(ERR_LLHTTP_BASE - HPE_INVALID_CONTENT_LENGTH, 0);
			} else if (parser->content_length == 0) {
				message->httpState = Message::COMPLETE;
				message->bodyType = Message::NO_BODY;
				llhttp_finish(parser);
			} else {
				message->httpState = Message::PARSING_BODY_WITH_LENGTH;
				message->bodyType = Message::CONTENT_LENGTH;
				message->aux.bodyInfo.contentLength = parser->content_length;
			}
		} else {
			message->httpState = Message::PARSING_BODY_UNTIL_EOF;
			message->bodyType = Message::RBT_UNTIL_EOF;
			message->wantKeepAlive = false;
		}
	}

	bool headParsed() const {
		if constexpr (REQUEST) {
			return message->httpState == Message::PARSED_HEADERS;
		} else {
			return message->httpState == Message::PARSED_HEADERS
				|| message->httpState == Message::ONEHUNDRED_CONTINUE;
		}
	}

public:
	// `requestMethod`: for responses, llhttp's number of the request's
	// method (a HEAD response has no body); unused for requests.
	HttpHeaderParser(Context *context, State *parserState, Message *msg,
		cvn_pool_t *messagePool, int method = HTTP_GET)
		: ctx(context),
		  state(parserState),
		  message(msg),
		  pool(messagePool),
		  currentBuffer(NULL),
		  requestMethod(method)
		{ }

	// Prepares the state for a new head: once per message.
	void initialize() {
		llhttp_settings_init(&state->settings);
		state->settings.on_url = onUrl;
		state->settings.on_status = onStatus;
		state->settings.on_header_field = onHeaderField;
		state->settings.on_header_value = onHeaderValue;
		state->settings.on_headers_complete = onHeadersComplete;
		startLlhttp();
		state->lastHeadByte = 0;
		state->callbackError = 0;
		state->headSize = 0;
		state->headerCount = 0;
		state->currentHeader = NULL;
		state->hash.reset();
	}

	// Parses one buffer and returns how many of its bytes belong to the
	// head. Meaningful once `httpState` has left PARSING_HEADERS (then the
	// rest of the buffer is the body or the next message; for an interim
	// 100 Continue the next head); while it stays PARSING_HEADERS the whole
	// buffer was used. Only to be called in PARSING_HEADERS (a bug
	// otherwise: abort).
	size_t feed(const MemoryKit::mbuf &buffer) {
		SKIT_ASSERT_EQ(message->httpState, 0);
		state->parser.data = this;
		currentBuffer = &buffer;
		size_t offset = 0;

		while (true) {
			size_t used;
			bool capped;
			llhttp_errno_t e = execute(buffer, offset, used, capped);
			size_t syntaxErrorOffset;
			int syntaxError = checkHttpHeadLines(buffer.start + offset, used,
				state->lastHeadByte, syntaxErrorOffset);
			offset += used;
			currentBuffer = NULL;

			if (syntaxError != 0) {
				return fail(syntaxError, offset - used + syntaxErrorOffset);
			}
			if (e == HPE_PAUSED_H2_UPGRADE) {
				// The HTTP/2 preface: no later input would ever complete it.
				message->httpMajor = 1;
				message->httpMinor = 1;
				return fail(ERR_HTTP_VERSION_UNSUPPORTED, offset);
			}
			if (e != HPE_OK && e != HPE_PAUSED && e != HPE_PAUSED_UPGRADE) {
				logFramingConflict(e);
				return fail(errorCodeForLlhttpErrno(e), offset);
			}
			if (headParsed()) {
				processParseResult();
				return offset;
			}
			if (state->interimResponse) {
				startLlhttp();
				currentBuffer = &buffer;
				if (offset < buffer.size()) {
					continue;
				}
				currentBuffer = NULL;
				return offset;
			}
			if (capped || state->headSize >= MAX_HTTP_HEAD_SIZE) {
				return fail(ERR_HEADER_FIELDS_TOO_LARGE, offset);
			}
			return offset;
		}
	}
};

} // namespace ServerKit

#endif
