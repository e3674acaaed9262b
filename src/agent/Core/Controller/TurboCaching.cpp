// Core::TurboCaching: the state machine and replies from the cache.
#include "Core/Controller/TurboCaching.h"

#include <cstring>
#include <ev.h>
#include <LoggingKit/Logging.h>
#include <MemoryKit/mbuf.h>
#include <StrIntTools/StrIntUtils.h>
#include "Core/Controller/Controller.h"

namespace Core {

using namespace std;

namespace {

const StaticString POWERED_BY_WITH_VERSION("X-Powered-By: Halvern Corvane(R) 6.1.0\r\n");
const StaticString POWERED_BY("X-Powered-By: Halvern Corvane(R)\r\n");
const StaticString CONNECTION_KEEP_ALIVE("Connection: keep-alive\r\n");
const StaticString CONNECTION_CLOSE("Connection: close\r\n");

// Writes `text` at `pos` when there is an output buffer; the position
// moves on in both cases, so that counting and building agree.
char *
put(char *output, char *pos, const char *end, const StaticString &text) {
	if (output != NULL) {
		// The check applies only to the building pass; the counting pass has no buffer and merely
		// adds up sizes.
		if (pos + text.size() > end) {
			P_BUG("Turbocache response header does not fit its buffer");
		}
		memcpy(pos, text.data(), text.size());
	}
	return pos + text.size();
}

// Appends `value` in decimal under the same null-output rule as put(). `digits` must be the exact
// decimal length of `value`, because it decides both how many characters are copied and how far
// the position moves: 350 needs 3, and a 2 would write "35".
char *
putNumber(char *output, char *pos, const char *end, unsigned long long value,
	unsigned int digits)
{
	if (output != NULL) {
		if (pos + digits > end) {
			P_BUG("Turbocache response header does not fit its buffer");
		}
		// Large enough for the 20 digits of the largest 64-bit value and a terminator; the
		// terminator is not copied.
		char buf[24];
		integerToOtherBase<unsigned long long, 10>(value, buf, sizeof(buf));
		memcpy(pos, buf, digits);
	}
	return pos + digits;
}

} // namespace

void
TurboCaching::initialize(bool enabled, double now) {
	// With `now` at 100 the first evaluation is due at 102.
	state = enabled ? ENABLED : DISABLED;
	lastTimeout = now;
	nextTimeout = now + CLEAR_INTERVAL;
}

const char *
TurboCaching::getStateString() const {
	switch (state) {
	case DISABLED:
		return "DISABLED";
	case ENABLED:
		return "ENABLED";
	case TEMPORARILY_DISABLED:
		return "TEMPORARILY_DISABLED";
	default:
		return "UNKNOWN";
	}
}

void
TurboCaching::updateState(double now) {
	// A cache that was configured off stops here whatever the time, so no later step can turn it
	// on.
	if (state == DISABLED || now < nextTimeout) {
		return;
	}
	switch (state) {
	case ENABLED:
		evaluateEnabled(now);
		break;
	case TEMPORARILY_DISABLED:
		P_INFO("Re-enabling turbocaching");
		// Nothing needs clearing here: evaluateEnabled() emptied the cache and reset its counters
		// when it switched it off, and the controller's hooks neither fetch nor store while the
		// state is not ENABLED.
		state = ENABLED;
		nextTimeout = now + CLEAR_INTERVAL;
		break;
	default:
		P_BUG("Unknown turbocaching state " << (int) state);
	}
	lastTimeout = now;
}

// A poor ratio (over enough fetches) switches the cache off; either way
// it starts again empty with fresh counters. No store attempts at all is
// not a poor store ratio.
void
TurboCaching::evaluateEnabled(double now) {
	const Cache &cache = responseCache;
	unsigned int delay = CLEAR_INTERVAL;
	// The cast keeps the fraction, which integer division would drop. For example, 9 hits in 20
	// fetches give 0.45 and switch the cache off, 10 give exactly 0.5 and keep it on, and with 19
	// fetches no ratio is judged.
	if (cache.fetches >= MIN_SAMPLES && (double) cache.hits / cache.fetches < MIN_RATIO) {
		logPoorRatio("hit", "hits", "fetches", cache.hits, cache.fetches);
		state = TEMPORARILY_DISABLED;
		// The store ratio also takes its sample size from the fetches. With 20 fetches, enough
		// hits and a single store that failed, the ratio is 0 and the cache goes off. The test for
		// `stores` also prevents a division by zero.
		delay = DISABLE_DURATION;
	} else if (cache.fetches >= MIN_SAMPLES && cache.stores > 0
		&& (double) cache.storeSuccesses / cache.stores < MIN_RATIO)
	{
		logPoorRatio("store success", "store successes", "stores", cache.storeSuccesses,
			cache.stores);
		state = TEMPORARILY_DISABLED;
		delay = DISABLE_DURATION;
	} else {
		P_DEBUG("Clearing turbocache");
	}
	nextTimeout = now + delay;
	// Resetting in every branch makes each ratio cover one interval only.
	responseCache.resetStatistics();
	responseCache.clear();
}

void
TurboCaching::logPoorRatio(const char *what, const char *successName, const char *totalName,
	unsigned int successes, unsigned int total)
{
	// `total` must not be zero. The percentage is cut, not rounded: 7 of 30 is logged as 23%.
	P_INFO("Poor turbocaching " << what << " ratio detected (" << successes << " "
		<< successName << ", " << total << " " << totalName << ", "
		<< (unsigned int) ((double) successes / total * 100)
		<< "%). Temporarily disabling turbocaching for " << DISABLE_DURATION << " seconds");
}

void
TurboCaching::prepareResponseHeader(ResponsePreparation &prep, Controller *controller,
	Request *req, const Cache::Entry &entry)
{
	prep.req = req;
	prep.entry = entry;
	prep.now = (time_t) ev_now(controller->ctx->libev->getLoop());
	// A negative age would turn into a huge number in the unsigned conversion below, hence the 0
	// for an entry dated ahead of the loop time.
	prep.age = prep.now > entry.header->date ? prep.now - entry.header->date : 0;
	prep.ageValueSize = integerSizeInOtherBase<unsigned long long, 10>(prep.age);
	prep.contentLengthValueSize = integerSizeInOtherBase<unsigned long long, 10>(
		entry.body->httpBodySize);
	prep.majorVersionSize = integerSizeInOtherBase<unsigned long long, 10>(req->httpMajor);
	prep.minorVersionSize = integerSizeInOtherBase<unsigned long long, 10>(req->httpMinor);
	prep.showVersionInHeader = req->requestConfig->showVersionInHeader;
}

// Runs twice for each reply, first to count and then to write. Both passes must take the same
// branches, so whatever decides a branch, canKeepAlive() included, has to give the same answer
// both times.
unsigned int
TurboCaching::buildResponseHeader(const ResponsePreparation &prep, Controller *controller,
	char *output, unsigned int outputSize)
{
	const Cache::Entry &entry = prep.entry;
	Request *req = prep.req;
	char *pos = output;
	const char *end = output + outputSize;

	pos = put(output, pos, end, "HTTP/");
	pos = putNumber(output, pos, end, req->httpMajor, prep.majorVersionSize);
	pos = put(output, pos, end, ".");
	pos = putNumber(output, pos, end, req->httpMinor, prep.minorVersionSize);
	// The stored head was collected without its HTTP version piece, so it continues directly after
	// the version just written and brings the rest of the status line with it.
	pos = put(output, pos, end, StaticString(entry.body->httpHeaderData,
		entry.body->httpHeaderSize));
	if (!entry.body->framedByHead) {
		pos = put(output, pos, end, "Content-Length: ");
		pos = putNumber(output, pos, end, entry.body->httpBodySize,
			prep.contentLengthValueSize);
		pos = put(output, pos, end, "\r\n");
	}
	pos = put(output, pos, end, "Age: ");
	pos = putNumber(output, pos, end, prep.age, prep.ageValueSize);
	pos = put(output, pos, end, "\r\n");
	pos = put(output, pos, end, prep.showVersionInHeader ? POWERED_BY_WITH_VERSION : POWERED_BY);

	// HTTP/1.0 becomes 1000 and HTTP/1.1 becomes 1010. Persistent connections are the default from
	// 1.1 on, so a Connection line is needed only where the outcome differs from the version's
	// default.
	int version = req->httpMajor * 1000 + req->httpMinor * 10;
	bool keepAlive = controller->canKeepAlive(req);
	if (keepAlive && version < 1010) {
		pos = put(output, pos, end, CONNECTION_KEEP_ALIVE);
	} else if (!keepAlive && version >= 1010) {
		pos = put(output, pos, end, CONNECTION_CLOSE);
	}
	pos = put(output, pos, end, "\r\n");
	return pos - output;
}

void
TurboCaching::writeResponse(Controller *controller, Client *client, Request *req,
	const Cache::Entry &entry)
{
	ResponsePreparation prep;
	prepareResponseHeader(prep, controller, req, entry);
	unsigned int headerSize = buildResponseHeader(prep, controller, NULL, 0);
	// A HEAD reply leaves out the body bytes, but its Content-Length still gives the size of the
	// stored body.
	unsigned int bodySize = req->method == HTTP_HEAD ? 0 : entry.body->httpBodySize;
	unsigned int total = headerSize + bodySize;

	MemoryKit::mbuf_pool *mbufPool = &controller->ctx->mbuf_pool;
	// A reply that does not fit one mbuf is built in a single block from the request's pool, so
	// that it can still go out in one write.
	if (total > MemoryKit::mbuf_pool_data_size(mbufPool)) {
		char *buffer = (char *) cvn_pnalloc(req->pool, total);
		// The bound passed in is the whole reply, not just the head, so put() alone would let a
		// longer head run into the room for the body. Comparing the sizes catches that, and also a
		// shorter head that would leave a gap.
		if (buildResponseHeader(prep, controller, buffer, total) != headerSize) {
			P_BUG("Turbocache response header size changed between counting and building");
		}
		memcpy(buffer + headerSize, entry.body->httpBodyData, bodySize);
		controller->writeResponse(client, buffer, total);
	} else {
		MemoryKit::mbuf buffer(MemoryKit::mbuf_get(mbufPool));
		// Narrows the mbuf to the reply's length, so that the unused rest of its data area is not
		// sent.
		buffer = MemoryKit::mbuf(buffer, 0, total);
		if (buildResponseHeader(prep, controller, buffer.start, total) != headerSize) {
			P_BUG("Turbocache response header size changed between counting and building");
		}
		memcpy(buffer.start + headerSize, entry.body->httpBodyData, bodySize);
		controller->writeResponse(client, buffer);
	}
}

} // namespace Core
