// Requests and application responses for the response cache tests: real
// Core::Request objects whose heads (secure block included) are parsed by
// the HTTP layer's parsers, on a real controller that is never started,
// with the fields set that the controller fills before the cache runs
// (Host, request config, Date and the moved Set-Cookie).
#ifndef _CORVANE_TEST_CORE_RESPONSE_CACHE_FIXTURE_H_
#define _CORVANE_TEST_CORE_RESPONSE_CACHE_FIXTURE_H_

#include <ctime>
#include <memory>
#include <string>
#include <TestSupport.h>
#include <utility>
#include <vector>
#include <json/json.h>
#include <BackgroundEventLoop.h>
#include <ServerKit/Context.h>
#include "Core/Controller/Controller.h"
#include "Core/ResponseCache/ResponseCache.h"

namespace ResponseCacheTest {

typedef std::vector<std::pair<std::string, std::string>> HeaderList;
typedef Core::ResponseCache<Core::Request> Cache;

// A fixed loop time for the tests: no test sleeps.
const double NOW = 1767000000.25;

using TestSupport::httpDate;

class Fixture {
public:
	// `controllerConfig` adds to or replaces the minimal configuration.
	explicit Fixture(const Json::Value &controllerConfig = Json::Value());
	~Fixture();

	// A parsed request "<method> <path> HTTP/1.1" with the headers and,
	// when `group` is not empty, the secure header
	// "!~CORVANE_APP_GROUP_NAME" plus `secure` (names without "!~").
	Core::Request *request(const std::string &method, const std::string &path,
		const HeaderList &headers = HeaderList(), const HeaderList &secure = HeaderList(),
		const std::string &group = "app");
	// Parses the application's response head into req->appResponse and
	// sets dateHeader and setCookie as the response relay does.
	void respond(Core::Request *req, const std::string &head);

	// A GET of `path` on example.com whose key is prepared.
	Core::Request *preparedGet(const std::string &path,
		const HeaderList &headers = HeaderList());
	// Prepares, checks the response and stores it at `now`; whether an
	// entry was stored.
	bool storeResponse(Core::Request *req, const std::string &head, double now = NOW,
		unsigned int headerSize = 100, unsigned int bodySize = 10);

	std::unique_ptr<Cache> cache;
	std::unique_ptr<Core::Controller> controller;

private:
	BackgroundEventLoop loop;
	ServerKit::Schema contextSchema;
	std::unique_ptr<ServerKit::Context> context;
	Core::ControllerSchema schema;
	std::unique_ptr<Core::ControllerSingleAppModeSchema> singleAppSchema;
	std::vector<std::unique_ptr<Core::Request>> requests;
	std::vector<MemoryKit::mbuf> buffers;

	void release(Core::Request *req);
};

} // namespace ResponseCacheTest

#endif
