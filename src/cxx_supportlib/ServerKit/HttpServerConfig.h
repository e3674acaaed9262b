// Settings of an HTTP server: the base server's schema plus the bound of the
// request freelist, its realised form, and a prepared change between the two
// phases of a live change.
//
// The schemas of concrete servers derive from HttpServerSchema. A server
// holds one HttpServerConfigRealization and changes it only on its loop
// thread, in commitConfigChange.
#ifndef _CORVANE_SERVER_KIT_HTTP_SERVER_CONFIG_H_
#define _CORVANE_SERVER_KIT_HTTP_SERVER_CONFIG_H_

#include <boost/cstdint.hpp>
#include <memory>
#include <ConfigKit/ConfigKit.h>
#include <ServerKit/BaseServerConfig.h>

namespace ServerKit {

extern const char REQUEST_FREELIST_LIMIT_KEY[];

class HttpServerSchema: public BaseServerSchema {
public:
	// A complete, finalized schema.
	HttpServerSchema();
	// For derived schemas: adds the same keys, leaves finalizing to them.
	explicit HttpServerSchema(bool subclassing);

private:
	void addKeys();
};

struct HttpServerConfigRealization {
	boost::uint32_t requestFreelistLimit;

	explicit HttpServerConfigRealization(const ConfigKit::Store &store);
	void swap(HttpServerConfigRealization &other);
};

struct HttpServerConfigChangeRequest: public BaseServerConfigChangeRequest {
	// Set by a successful prepare; holds the old realization after a commit.
	std::unique_ptr<HttpServerConfigRealization> newHttpConfigRlz;
};

} // namespace ServerKit

#endif
