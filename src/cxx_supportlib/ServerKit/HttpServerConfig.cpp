/*
 * Registers the HTTP server's option keys in its schema and copies a store's values for them into
 * plain integers. Both constructors go through addKeys, but just the default one finalizes, which
 * leaves a derived schema free to change its keys first. The realization reads the store once, at
 * construction, and is exchanged by swap.
 */
#include <ServerKit/HttpServerConfig.h>

namespace ServerKit {

const char REQUEST_FREELIST_LIMIT_KEY[] = "request_freelist_limit";
const char CLIENT_HEADER_TIMEOUT_KEY[] = "client_header_timeout";
const char KEEPALIVE_TIMEOUT_KEY[] = "keepalive_timeout";
const char CLIENT_BODY_TIMEOUT_KEY[] = "client_body_timeout";
const char SEND_TIMEOUT_KEY[] = "send_timeout";

HttpServerSchema::HttpServerSchema()
	: BaseServerSchema(true)
{
	addKeys();
	finalize();
}

// The value of the flag is ignored: passing false leaves the schema unfinalized as well.
HttpServerSchema::HttpServerSchema(bool subclassing)
	: BaseServerSchema(true)
{
	(void) subclassing;
	addKeys();
}

void
HttpServerSchema::addKeys() {
	using namespace ConfigKit;
	add(REQUEST_FREELIST_LIMIT_KEY, UNSIGNED_INTEGER_TYPE, OPTIONAL, 1024);
	add(CLIENT_HEADER_TIMEOUT_KEY, UNSIGNED_INTEGER_TYPE, OPTIONAL,
		DEFAULT_CLIENT_HEADER_TIMEOUT);
	add(KEEPALIVE_TIMEOUT_KEY, UNSIGNED_INTEGER_TYPE, OPTIONAL, DEFAULT_KEEPALIVE_TIMEOUT);
	add(CLIENT_BODY_TIMEOUT_KEY, UNSIGNED_INTEGER_TYPE, OPTIONAL, DEFAULT_CLIENT_BODY_TIMEOUT);
	add(SEND_TIMEOUT_KEY, UNSIGNED_INTEGER_TYPE, OPTIONAL, DEFAULT_SEND_TIMEOUT);
}

// The keys exist once the base constructor has run, so a derived constructor can call this in its
// body, before it finalizes.
void
HttpServerSchema::eraseBodyAndSendTimeouts() {
	erase(CLIENT_BODY_TIMEOUT_KEY);
	erase(SEND_TIMEOUT_KEY);
}

HttpServerConfigRealization::HttpServerConfigRealization(const ConfigKit::Store &store)
	: requestFreelistLimit(store[REQUEST_FREELIST_LIMIT_KEY].asUInt()),
	  headerTimeout(store[CLIENT_HEADER_TIMEOUT_KEY].asUInt()),
	  keepAliveTimeout(store[KEEPALIVE_TIMEOUT_KEY].asUInt()),
	  bodyTimeout(store[CLIENT_BODY_TIMEOUT_KEY].asUInt()),
	  sendTimeout(store[SEND_TIMEOUT_KEY].asUInt())
	{ }

// A field added to the struct must be added here too, or a swap would leave its old value in
// place.
void
HttpServerConfigRealization::swap(HttpServerConfigRealization &other) {
	std::swap(requestFreelistLimit, other.requestFreelistLimit);
	std::swap(headerTimeout, other.headerTimeout);
	std::swap(keepAliveTimeout, other.keepAliveTimeout);
	std::swap(bodyTimeout, other.bodyTimeout);
	std::swap(sendTimeout, other.sendTimeout);
}

} // namespace ServerKit
