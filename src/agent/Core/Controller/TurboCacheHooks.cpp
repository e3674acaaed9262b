// Core::Controller: where the turbocache joins a request: the answer from
// the cache at request begin, the decision at response begin whether the
// response is collected (or invalidates entries), the collection of the
// head pieces and body parts while they are relayed, and the store at the
// end of the body. A request whose `turboCacheKey` is emptied is no longer
// collected.
#include "Core/Controller/Controller.h"

#include <LoggingKit/Logging.h>
#include <StrIntTools/StrIntUtils.h>
#include "Core/Controller/BenchmarkMode.h"

namespace Core {

using namespace std;
using namespace ServerKit;

namespace {

typedef TurboCaching::Cache Cache;

bool
isCollecting(const TurboCaching &turboCaching, const Request *req) {
	return turboCaching.isEnabled() && !req->turboCacheKey.empty();
}

unsigned int
totalSize(const struct iovec *buffers, unsigned int nbuffers) {
	unsigned int size = 0;
	for (unsigned int i = 0; i < nbuffers; i++) {
		size += buffers[i].iov_len;
	}
	return size;
}

} // namespace

bool
Controller::respondFromTurboCache(Client *client, Request *req) {
	Cache &cache = turboCaching.responseCache;
	if (!turboCaching.isEnabled() || !cache.prepareRequest(this, req)) {
		return false;
	}
	SKC_DEBUG2(client, "Turbocaching: trying to reply from cache (key \""
		<< Cache::describeKey(req) << "\")");
	SKC_DEBUG2(client, "Turbocache entries:\n" << cache.inspect());

	if (!cache.requestAllowsFetching(req)) {
		SKC_DEBUG2(client, "Turbocaching: request not eligible for caching");
		return false;
	}
	Cache::Entry entry(cache.fetch(req, ev_now(ctx->libev->getLoop())));
	if (!entry.valid()) {
		SKC_DEBUG2(client, "Turbocaching: cache miss: "
			<< Cache::getCacheMissReasonString(entry.cacheMissReason)
			<< " (key \"" << Cache::describeKey(req) << "\")");
		return false;
	}
	SKC_DEBUG2(client, "Turbocaching: cache hit (key \"" << Cache::describeKey(req) << "\")");
	turboCaching.writeResponse(this, client, req, entry);
	if (!req->ended()) {
		endRequest(&client, &req);
	}
	return true;
}

void
Controller::prepareAppResponseCaching(Client *client, Request *req) {
	if (!isCollecting(turboCaching, req)) {
		return;
	}
	Cache &cache = turboCaching.responseCache;
	AppResponse *resp = &req->appResponse;
	SKC_DEBUG2(client, "Turbocache: preparing response caching");
	if (req->method != HTTP_HEAD && cache.requestAllowsFetching(req)
		&& cache.prepareRequestForStoring(req))
	{
		if (resp->bodyType == AppResponse::CONTENT_LENGTH
			&& resp->aux.bodyInfo.contentLength > Cache::MAX_BODY_SIZE)
		{
			SKC_DEBUG(client, "Response body larger than " << Cache::MAX_BODY_SIZE
				<< " bytes, so response is not eligible for turbocaching");
			cache.stores++;
			req->turboCacheKey = HashedStaticString();
		}
	} else if (cache.requestAllowsInvalidating(req)) {
		SKC_DEBUG(client, "Processing turbocache invalidation based on response");
		cache.invalidate(req);
		req->turboCacheKey = HashedStaticString();
		SKC_DEBUG2(client, "Turbocache entries:\n" << cache.inspect());
	} else {
		// Counted, so that mostly uncacheable responses turn the cache off.
		SKC_DEBUG2(client, "Turbocache: response not eligible for turbocaching");
		cache.stores++;
		req->turboCacheKey = HashedStaticString();
	}
}

void
Controller::writeResponseAndMarkForTurboCaching(Client *client, Request *req,
	const MemoryKit::mbuf &buffer)
{
	// In the benchmark mode "response_begin" the benchmark response stands
	// in for the application's whole response, its body included.
	if (mainConfig.benchmarkMode != BM_RESPONSE_BEGIN) {
		writeResponse(client, buffer);
	}
	markResponsePartForTurboCaching(client, req, buffer);
}

void
Controller::markResponsePartForTurboCaching(Client *client, Request *req,
	const MemoryKit::mbuf &buffer)
{
	if (req->ended() || !isCollecting(turboCaching, req)) {
		return;
	}
	LString &body = req->appResponse.cachedBody;
	if (body.size + buffer.size() <= Cache::MAX_BODY_SIZE) {
		cvn_lstr_append(&body, req->pool, buffer, buffer.start, buffer.size());
	} else {
		SKC_DEBUG(client, "Response body larger than " << Cache::MAX_BODY_SIZE
			<< " bytes, so response is not eligible for turbocaching");
		turboCaching.responseCache.stores++;
		req->turboCacheKey = HashedStaticString();
		cvn_lstr_deinit(&body);
	}
}

// The first piece, the HTTP version, is left out: a reply from the cache
// carries the version of the request it answers.
void
Controller::markHeaderBuffersForTurboCaching(Client *client, Request *req,
	const struct iovec *buffers, unsigned int nbuffers)
{
	if (!isCollecting(turboCaching, req)) {
		return;
	}
	if (totalSize(buffers + 1, nbuffers - 1) <= Cache::MAX_HEADER_SIZE) {
		req->appResponse.cachedHeaderBuffers = const_cast<struct iovec *>(buffers + 1);
		req->appResponse.cachedHeaderBufferCount = nbuffers - 1;
	} else {
		SKC_DEBUG(client, "Response headers larger than " << Cache::MAX_HEADER_SIZE
			<< " bytes, so response is not eligible for turbocaching");
		turboCaching.responseCache.stores++;
		req->turboCacheKey = HashedStaticString();
	}
}

void
Controller::storeAppResponseInTurboCache(Client *client, Request *req) {
	if (!isCollecting(turboCaching, req)) {
		return;
	}
	AppResponse *resp = &req->appResponse;
	Cache &cache = turboCaching.responseCache;
	if (resp->cachedHeaderBuffers == NULL) {
		// No head of the application's was sent (the benchmark mode
		// "response_begin" answers in its place).
		SKC_DEBUG(client, "Could not store app response for turbocaching");
		return;
	}
	unsigned int headerSize = totalSize(resp->cachedHeaderBuffers,
		resp->cachedHeaderBufferCount);
	Cache::Entry entry(cache.store(req, ev_now(ctx->libev->getLoop()), headerSize,
		resp->cachedBody.size));
	if (!entry.valid()) {
		SKC_DEBUG(client, "Could not store app response for turbocaching");
		return;
	}
	SKC_DEBUG(client, "Storing app response in turbocache");
	SKC_DEBUG2(client, "Turbocache entries:\n" << cache.inspect());
	gatherBuffers(entry.body->httpHeaderData, Cache::MAX_HEADER_SIZE,
		resp->cachedHeaderBuffers, resp->cachedHeaderBufferCount);
	entry.body->framedByHead = resp->bodyType == AppResponse::NO_BODY;
	char *pos = entry.body->httpBodyData;
	const char *end = entry.body->httpBodyData + Cache::MAX_BODY_SIZE;
	for (const LString::Part *part = resp->cachedBody.head; part != NULL; part = part->next) {
		pos = appendData(pos, end, part->data, part->size);
	}
}

} // namespace Core
