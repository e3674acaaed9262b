// Response heads from misbehaving applications, split anywhere, parsed the
// way the request controller does: a fresh response after each 100
// Continue.
#include <ServerKit/Context.h>
#include <ServerKit/HttpHeaderParser.h>
#include <Core/Controller/AppResponse.h>
#include "FuzzSupport.h"

using namespace ServerKit;
using Core::AppResponse;

typedef HttpHeaderParser<AppResponse, HttpParseResponse> ResponseParser;

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	static Schema schema;
	static Context context(schema);
	// The parser has to know the method, because a response to HEAD has no body even if its
	// headers announce one.
	int method = (size > 0 && (data[0] & 0x80)) ? HTTP_HEAD : HTTP_GET;

	FuzzMemory memory;
	{
		// These buffers hold block references, so they have to be gone before FuzzMemory's
		// destructor counts what is left.
		std::vector<MemoryKit::mbuf> buffers = memory.split(data, size);
		AppResponse resp;
		HttpHeaderParserState state = HttpHeaderParserState();
		ResponseParser(&context, &state, &resp, memory.pool, method).initialize();

		for (size_t i = 0; i < buffers.size(); i++) {
			MemoryKit::mbuf buffer = buffers[i];
			// One buffer may hold an interim response and the start of the next head, so its
			// remainder is fed again. Once a final head is done or has failed, the remaining bytes
			// are skipped.
			while (!buffer.empty() && resp.httpState == AppResponse::PARSING_HEADERS) {
				size_t consumed = ResponseParser(&context, &state, &resp, memory.pool, method).feed(buffer);
				fuzzCheck(consumed <= buffer.size(), "feed consumes at most its buffer");
				if (resp.httpState == AppResponse::ONEHUNDRED_CONTINUE) {
					fuzzCheck(resp.headers.size() == 0, "an interim response leaves no headers");
					// Has to precede the new `state` below, which would overwrite the only record
					// of the header being read.
					state.releaseCurrentHeader();
					resp.httpState = AppResponse::PARSING_HEADERS;
					resp.bodyType = AppResponse::NO_BODY;
					state = HttpHeaderParserState();
					ResponseParser(&context, &state, &resp, memory.pool, method).initialize();
				} else if (resp.httpState == AppResponse::PARSING_HEADERS) {
					// Also guarantees progress: the buffer is empty after this round and the inner
					// loop ends.
					fuzzCheck(consumed == buffer.size(), "an unfinished head uses the whole buffer");
				}
				buffer = MemoryKit::mbuf(buffer, consumed);
			}
		}
		// An announced length of 0 must not lead to this state, which stands for a body still to
		// be read.
		if (resp.httpState == AppResponse::PARSING_BODY_WITH_LENGTH) {
			fuzzCheck(resp.aux.bodyInfo.contentLength > 0
				&& resp.aux.bodyInfo.contentLength <= MAX_HTTP_CONTENT_LENGTH,
				"a body length is positive and sane");
		}
		// Runs for finished, failed and unfinished heads alike, so that no header keeps a block
		// reference.
		state.releaseCurrentHeader();
		releaseHeaders(resp.headers);
		releaseHeaders(resp.secureHeaders);
	}
	return 0;
}
