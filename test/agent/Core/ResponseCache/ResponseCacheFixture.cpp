/*
 * Builds a controller on an event loop and turns header text into requests and responses by
 * running the HTTP parsers over it. request() makes a request, preparedGet() also gives it a cache
 * key, respond() fills its application response, and storeResponse() takes the pair into the
 * cache, in that order. The fixture keeps each request and each buffer it parsed from until its
 * destructor, so the pointers it hands out are valid as long as the fixture lives.
 */
#include "ResponseCacheFixture.h"

#include <cstring>
#include <gtest/gtest.h>
#include <ServerKit/HttpHeaderNames.h>
#include <ServerKit/HttpHeaderParser.h>

using namespace Core;
using namespace std;

namespace ResponseCacheTest {

Fixture::Fixture(const Json::Value &controllerConfig)
	: cache(new Cache()),
	  loop(true, true)
{
	Json::Value contextConfig;
	contextConfig["secure_mode_password"] = "secret";
	context.reset(new ServerKit::Context(contextSchema, contextConfig));
	context->libev = loop.safe;
	context->libuv = loop.libuvLoop;
	context->initialize();

	Json::Value config;
	config["thread_number"] = 1;
	config["default_server_name"] = "localhost";
	config["default_server_port"] = 80;
	config["default_user"] = "root";
	for (const string &key: controllerConfig.getMemberNames()) {
		config[key] = controllerConfig[key];
	}
	Json::Value appConfig;
	if (config.isMember("multi_app") && !config["multi_app"].asBool()) {
		singleAppSchema.reset(new ControllerSingleAppModeSchema(nullptr));
		appConfig["app_root"] = "/tmp";
		appConfig["app_start_command"] = "true";
	}
	controller.reset(new Controller(context.get(), schema, config,
		ConfigKit::DummyTranslator(), singleAppSchema.get(), appConfig));
}

Fixture::~Fixture() {
	for (unique_ptr<Request> &req: requests) {
		release(req.get());
	}
	requests.clear();
	buffers.clear();
	controller->shutdown(true);
	// The controller member is declared before the context, so without this reset it would be
	// destroyed after the context it was built on.
	controller.reset();
}

void
Fixture::release(Request *req) {
	// Released while the pool still exists: the Set-Cookie string itself is allocated from it, in
	// respond().
	ServerKit::releaseHeaders(req->headers);
	ServerKit::releaseHeaders(req->secureHeaders);
	ServerKit::releaseHeaders(req->appResponse.headers);
	ServerKit::releaseHeaders(req->appResponse.secureHeaders);
	if (req->appResponse.setCookie != NULL) {
		cvn_lstr_deinit(req->appResponse.setCookie);
	}
	cvn_lstr_deinit(&req->path);
	req->requestConfig.reset();
	cvn_destroy_pool(req->pool);
	req->pool = NULL;
}

Request *
Fixture::request(const string &method, const string &path, const HeaderList &headers,
	const HeaderList &secure, const string &group)
{
	string text = method + " " + path + " HTTP/1.1\r\n";
	for (const auto &header: headers) {
		text += header.first + ": " + header.second + "\r\n";
	}
	// The secure block opens with a "!~" line that carries the password configured in the context
	// and closes with an empty one. With neither a group nor secure headers it is left out
	// entirely.
	if (!group.empty() || !secure.empty()) {
		text += "!~: secret\r\n";
		if (!group.empty()) {
			text += "!~CORVANE_APP_GROUP_NAME: " + group + "\r\n";
		}
		for (const auto &header: secure) {
			text += "!~" + header.first + ": " + header.second + "\r\n";
		}
		text += "!~: \r\n";
	}
	text += "\r\n";

	requests.emplace_back(new Request());
	Request *req = requests.back().get();
	req->pool = cvn_create_pool(16384);
	// `text` is gone when this method returns, so the parser reads a copy that the fixture keeps,
	// and header strings that refer to it cannot dangle.
	buffers.push_back(MemoryKit::mbuf_get_with_size(&context->mbuf_pool, text.size()));
	memcpy(buffers.back().start, text.data(), text.size());

	ServerKit::HttpHeaderParserState state = ServerKit::HttpHeaderParserState();
	typedef ServerKit::HttpHeaderParser<Request, ServerKit::HttpParseRequest> Parser;
	Parser(context.get(), &state, req, req->pool).initialize();
	// Two temporaries work as one parser, because the progress is kept in `state` and the request
	// and not in the parser object.
	Parser(context.get(), &state, req, req->pool).feed(buffers.back());
	state.releaseCurrentHeader();
	EXPECT_TRUE(req->httpState == ServerKit::BaseHttpRequest::COMPLETE
		|| req->httpState == ServerKit::BaseHttpRequest::UPGRADED) << text;

	req->hostHeader = req->headers.lookup(ServerKit::HTTP_HOST);
	req->requestConfig = controller->requestConfig;
	return req;
}

void
Fixture::respond(Request *req, const string &head) {
	buffers.push_back(MemoryKit::mbuf_get_with_size(&context->mbuf_pool, head.size()));
	memcpy(buffers.back().start, head.data(), head.size());
	AppResponse &resp = req->appResponse;
	ServerKit::HttpHeaderParserState state = ServerKit::HttpHeaderParserState();
	typedef ServerKit::HttpHeaderParser<AppResponse, ServerKit::HttpParseResponse> Parser;
	// The method goes along because a response to HEAD has no body, whatever its Content-Length
	// says.
	Parser(context.get(), &state, &resp, req->pool, req->method).initialize();
	Parser(context.get(), &state, &resp, req->pool, req->method).feed(buffers.back());
	state.releaseCurrentHeader();
	EXPECT_NE(AppResponse::PARSING_HEADERS, resp.httpState) << head;
	EXPECT_NE(AppResponse::ERROR, resp.httpState) << head;

	resp.dateHeader = resp.headers.lookup(HashedStaticString("date"));
	LString *setCookie = resp.headers.lookup(ServerKit::HTTP_SET_COOKIE);
	if (setCookie != NULL) {
		// Moved out of the table, as the response relay does.
		resp.setCookie = static_cast<LString *>(cvn_palloc(req->pool, sizeof(LString)));
		cvn_lstr_init(resp.setCookie);
		cvn_lstr_move_and_append(setCookie, req->pool, resp.setCookie);
		cvn_lstr_append(setCookie, req->pool, "x", 1);
		resp.headers.erase(ServerKit::HTTP_SET_COOKIE);
	}
}

Request *
Fixture::preparedGet(const string &path, const HeaderList &headers) {
	HeaderList all = headers;
	all.insert(all.begin(), make_pair("Host", "example.com"));
	Request *req = request("GET", path, all);
	// The key is made here, so a test that changes the request afterwards, such as its `https`
	// flag, must call prepareRequest() again.
	EXPECT_TRUE(cache->prepareRequest(controller.get(), req));
	return req;
}

bool
Fixture::storeResponse(Request *req, const string &head, double now,
	unsigned int headerSize, unsigned int bodySize)
{
	respond(req, head);
	// A response refused here does not reach store(), so it does not show up in the `stores`
	// counter either.
	if (!cache->prepareRequestForStoring(req)) {
		return false;
	}
	return cache->store(req, now, headerSize, bodySize).valid();
}

} // namespace ResponseCacheTest
