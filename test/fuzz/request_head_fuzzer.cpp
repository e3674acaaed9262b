// Request heads from hostile clients: any bytes, split anywhere, with and
// without a secure-mode password.
#include <memory>
#include <ServerKit/Context.h>
#include <ServerKit/HttpHeaderParser.h>
#include <ServerKit/HttpRequest.h>
#include "FuzzSupport.h"

using namespace ServerKit;

typedef HttpHeaderParser<BaseHttpRequest, HttpParseRequest> RequestParser;

static Context *
makeContext(const char *password) {
	static Schema schema;
	Json::Value config;
	config["secure_mode_password"] = password;
	return new Context(schema, config);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	static Context *withPassword = makeContext("pw");
	static Context *withoutPassword = makeContext("");
	Context *context = (size > 0 && (data[0] & 0x80)) ? withPassword : withoutPassword;

	FuzzMemory memory;
	{
		BaseHttpRequest req;
		req.pool = memory.pool;
		HttpHeaderParserState state = HttpHeaderParserState();
		RequestParser(context, &state, &req, memory.pool).initialize();

		for (const MemoryKit::mbuf &buffer: memory.split(data, size)) {
			size_t consumed = RequestParser(context, &state, &req, memory.pool).feed(buffer);
			fuzzCheck(consumed <= buffer.size(), "feed consumes at most its buffer");
			if (req.httpState != BaseHttpRequest::PARSING_HEADERS) {
				break;
			}
			fuzzCheck(consumed == buffer.size(), "an unfinished head uses the whole buffer");
		}
		if (req.httpState == BaseHttpRequest::COMPLETE || req.httpState == BaseHttpRequest::PARSING_BODY
		 || req.httpState == BaseHttpRequest::PARSING_CHUNKED_BODY || req.httpState == BaseHttpRequest::UPGRADED)
		{
			fuzzCheck(req.path.size == 0 || req.path.head->next == NULL, "a parsed path is contiguous");
			fuzzCheck(req.headers.size() + req.secureHeaders.size() <= MAX_HTTP_HEADER_COUNT,
				"the header count is bounded");
		}
		state.releaseCurrentHeader();
		releaseHeaders(req.headers);
		releaseHeaders(req.secureHeaders);
		cvn_lstr_deinit(&req.path);
	}
	return 0;
}
