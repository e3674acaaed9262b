// Request heads from hostile clients: any bytes, split anywhere, with and
// without a secure-mode password. A head that is accepted must come out the
// same whether it arrived in one buffer or in pieces.
#include <cstdio>
#include <memory>
#include <string>
#include <ServerKit/Context.h>
#include <ServerKit/HttpHeaderParser.h>
#include <ServerKit/HttpRequest.h>
#include "FuzzSupport.h"

using namespace ServerKit;

typedef HttpHeaderParser<BaseHttpRequest, HttpParseRequest> RequestParser;

static Context *
makeContext(const char *password) {
	// Static because both contexts refer to it beyond this call.
	static Schema schema;
	Json::Value config;
	config["secure_mode_password"] = password;
	return new Context(schema, config);
}

// A string that spans received buffers is a chain of parts; joining them makes the text
// independent of where the input was cut.
static std::string
lstringText(const LString *str) {
	std::string result;
	for (const LString::Part *part = str->head; part != NULL; part = part->next) {
		result.append(part->data, part->size);
	}
	return result;
}

// The headers in array order: both parses fill equal tables in equal order.
static std::string
describeTable(const HeaderTable &table) {
	std::string result;
	HeaderTable::ConstIterator it(table);
	while (it.current() != NULL) {
		const Header *header = it->header;
		// Recomputed from the joined key, so a hash that went wrong for a key lying in several
		// parts ends the run.
		fuzzCheck(header->hash == HashedStaticString(lstringText(&header->key)).hash(),
			"a stored header's hash is the hash of its whole key");
		result += lstringText(&header->key) + "|" + lstringText(&header->origKey) + "|"
			+ lstringText(&header->val) + "\n";
		it.next();
	}
	return result;
}

// Everything the request rules decided; for a failed head only the fact.
static std::string
describe(const BaseHttpRequest &req, size_t consumed) {
	if (req.httpState == BaseHttpRequest::ERROR) {
		return "error";
	}
	char summary[200];
	// The content length is printed only for a body of that type and as 0 otherwise, so a field
	// that does not apply cannot make two equal heads differ.
	std::snprintf(summary, sizeof(summary), "%d %d %u.%u %u %d %llu %d %zu\n",
		int(req.httpState), int(req.bodyType), unsigned(req.httpMajor), unsigned(req.httpMinor),
		unsigned(req.method), int(req.wantKeepAlive),
		(unsigned long long) (req.bodyType == BaseHttpRequest::CONTENT_LENGTH
			? req.aux.bodyInfo.contentLength : 0),
		req.queryOffset, consumed);
	return summary + lstringText(&req.path) + "\n" + describeTable(req.headers)
		+ "--\n" + describeTable(req.secureHeaders);
}

// Feeds the buffers in order until the head is finished or has failed, and returns a text that can
// be compared with that of another parse of the same bytes.
static std::string
parse(Context *context, const std::vector<MemoryKit::mbuf> &buffers, cvn_pool_t *pool) {
	BaseHttpRequest req;
	req.pool = pool;
	HttpHeaderParserState state = HttpHeaderParserState();
	RequestParser(context, &state, &req, pool).initialize();

	size_t total = 0;
	for (const MemoryKit::mbuf &buffer: buffers) {
		// A new parser object for each buffer: whatever has to last between pieces is kept in
		// `state` and `req`, and initialize() runs only once.
		size_t consumed = RequestParser(context, &state, &req, pool).feed(buffer);
		fuzzCheck(consumed <= buffer.size(), "feed consumes at most its buffer");
		total += consumed;
		// The head is done or has failed. Later buffers would be body bytes, so `total` is the
		// head's length however the input was cut.
		if (req.httpState != BaseHttpRequest::PARSING_HEADERS) {
			break;
		}
		// The loop goes on with the next buffer, so bytes left over here would be lost.
		fuzzCheck(consumed == buffer.size(), "an unfinished head uses the whole buffer");
	}
	if (req.httpState == BaseHttpRequest::COMPLETE || req.httpState == BaseHttpRequest::PARSING_BODY
	 || req.httpState == BaseHttpRequest::PARSING_CHUNKED_BODY || req.httpState == BaseHttpRequest::UPGRADED)
	{
		// Holds for a path cut across buffers too: the parser has to join the parts before it
		// accepts the head.
		fuzzCheck(req.path.size == 0 || req.path.head->next == NULL, "a parsed path is contiguous");
		fuzzCheck(req.headers.size() + req.secureHeaders.size() <= MAX_HTTP_HEADER_COUNT,
			"the header count is bounded");
	}
	// Must come before the releases below, as it reads the strings they give up.
	std::string result = describe(req, total);
	// Drops the references held by a half-read header, both tables and the path; one left over
	// would trip the check in FuzzMemory's destructor.
	state.releaseCurrentHeader();
	releaseHeaders(req.headers);
	releaseHeaders(req.secureHeaders);
	cvn_lstr_deinit(&req.path);
	return result;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	static Context *withPassword = makeContext("pw");
	static Context *withoutPassword = makeContext("");
	// The first byte serves twice: its top bit picks the context and its remainder by 17 the piece
	// size. 0x83 (131) means with password, in pieces of 12 bytes.
	Context *context = (size > 0 && (data[0] & 0x80)) ? withPassword : withoutPassword;

	FuzzMemory memory;
	std::string split = parse(context, memory.split(data, size), memory.pool);
	// A single byte is only the selector, and whole() needs at least one byte of data.
	if (size > 1) {
		std::vector<MemoryKit::mbuf> whole;
		// Skips the selector byte as split() does, so both parses see the same bytes.
		whole.push_back(memory.whole(data + 1, size - 1));
		std::string one = parse(context, whole, memory.pool);
		if (one != split) {
			std::fprintf(stderr, "one buffer:\n%s\npieces:\n%s\n", one.c_str(), split.c_str());
			fuzzCheck(false, "a head parses the same in pieces as in one buffer");
		}
	}
	return 0;
}
