// Chunked bodies, split anywhere: the decoder must always make progress,
// stay inside its buffers, keep trailer bytes apart from the framing and
// stop for good at END or ERROR.
#include <ServerKit/HttpChunkedBodyParser.h>
#include "FuzzSupport.h"

using namespace ServerKit;

static unsigned int
formatPrefix(char *buf, unsigned int size, void *) {
	return snprintf(buf, size, "fuzz: ");
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	FuzzMemory memory;
	HttpChunkedBodyParserState state;
	HttpChunkedBodyParser(&state, formatPrefix, NULL).initialize();

	// A NONE event that left bytes over stopped before a trailer section.
	bool trailerNext = false;
	for (MemoryKit::mbuf buffer: memory.split(data, size)) {
		while (!buffer.empty()) {
			HttpChunkedEvent event = HttpChunkedBodyParser(&state, formatPrefix, NULL).feed(buffer);
			fuzzCheck(event.consumed <= buffer.size(), "an event stays inside its buffer");
			fuzzCheck(!trailerNext || event.type == HttpChunkedEvent::TRAILER
				|| event.type == HttpChunkedEvent::ERROR,
				"a NONE event that leaves bytes over stops before a trailer");
			trailerNext = false;
			if (event.type == HttpChunkedEvent::DATA) {
				fuzzCheck(event.consumed > 0 && !event.data.empty(), "data events make progress");
				fuzzCheck(event.data.start >= buffer.start && event.data.end <= buffer.end,
					"data lies inside the buffer");
			} else if (event.type == HttpChunkedEvent::NONE) {
				fuzzCheck(event.consumed > 0, "no events make progress");
				trailerNext = event.consumed < buffer.size();
			} else if (event.type == HttpChunkedEvent::TRAILER) {
				fuzzCheck(event.consumed > 0, "trailer events make progress");
				fuzzCheck(event.consumed == buffer.size() || buffer.start[event.consumed] == '\r',
					"a trailer event stops at the buffer's end or the final CR");
			} else {
				fuzzCheck(event.end, "END and ERROR are final");
				return 0;
			}
			buffer = MemoryKit::mbuf(buffer, event.consumed);
		}
	}
	return 0;
}
