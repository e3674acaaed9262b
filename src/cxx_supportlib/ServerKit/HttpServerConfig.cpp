#include <ServerKit/HttpServerConfig.h>

namespace ServerKit {

const char REQUEST_FREELIST_LIMIT_KEY[] = "request_freelist_limit";

HttpServerSchema::HttpServerSchema()
	: BaseServerSchema(true)
{
	addKeys();
	finalize();
}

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
}

HttpServerConfigRealization::HttpServerConfigRealization(const ConfigKit::Store &store)
	: requestFreelistLimit(store[REQUEST_FREELIST_LIMIT_KEY].asUInt())
	{ }

void
HttpServerConfigRealization::swap(HttpServerConfigRealization &other) {
	std::swap(requestFreelistLimit, other.requestFreelistLimit);
}

} // namespace ServerKit
