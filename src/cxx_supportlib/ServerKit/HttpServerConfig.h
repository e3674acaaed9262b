// Settings of an HTTP server: the base server's schema plus the bound of the
// request freelist and the client time-outs, their realised form, and a
// prepared change between the two phases of a live change.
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
// The client time-outs, in seconds; 0 switches one off. The defaults are
// nginx's, so that behind nginx its own time-outs decide first.
extern const char CLIENT_HEADER_TIMEOUT_KEY[];
extern const char KEEPALIVE_TIMEOUT_KEY[];
extern const char CLIENT_BODY_TIMEOUT_KEY[];
extern const char SEND_TIMEOUT_KEY[];
const unsigned int DEFAULT_CLIENT_HEADER_TIMEOUT = 60;
const unsigned int DEFAULT_KEEPALIVE_TIMEOUT = 75;
const unsigned int DEFAULT_CLIENT_BODY_TIMEOUT = 60;
const unsigned int DEFAULT_SEND_TIMEOUT = 60;

class HttpServerSchema: public BaseServerSchema {
public:
	// A complete, finalized schema.
	HttpServerSchema();
	// For derived schemas: adds the same keys, leaves finalizing to them.
	explicit HttpServerSchema(bool subclassing);

protected:
	// For servers that serve no bodies or responses of their own size
	// worth bounding (the administrative APIs): only the head and idle
	// time-outs apply to them.
	void eraseBodyAndSendTimeouts();

private:
	void addKeys();
};

struct HttpServerConfigRealization {
	boost::uint32_t requestFreelistLimit;
	// Seconds; 0: off. A key that the schema lacks reads as off.
	boost::uint32_t headerTimeout;
	boost::uint32_t keepAliveTimeout;
	boost::uint32_t bodyTimeout;
	boost::uint32_t sendTimeout;

	explicit HttpServerConfigRealization(const ConfigKit::Store &store);
	void swap(HttpServerConfigRealization &other);

	bool anyClientTimeout() const {
		return headerTimeout != 0 || keepAliveTimeout != 0 || bodyTimeout != 0
			|| sendTimeout != 0;
	}
};

struct HttpServerConfigChangeRequest: public BaseServerConfigChangeRequest {
	// Set by a successful prepare; holds the old realization after a commit.
	std::unique_ptr<HttpServerConfigRealization> newHttpConfigRlz;
};

} // namespace ServerKit

#endif
