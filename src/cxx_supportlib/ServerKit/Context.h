// The environment of one event-loop thread of the server kit: its settings,
// its libev loop (shared `SafeLibev`), its libuv loop (file I/O of buffer
// files only) and the mbuf pool from which every I/O buffer of the loop is
// taken.
//
// Created by the owner of a server, which sets `libev` and `libuv` and then
// calls `initialize()`. Afterwards used only on the loop's thread, without
// locks. Outlives every server, client and channel on the loop: they keep
// plain pointers to it.
#ifndef _CORVANE_SERVER_KIT_CONTEXT_H_
#define _CORVANE_SERVER_KIT_CONTEXT_H_

#include <boost/shared_ptr.hpp>
#include <vector>
#include <uv.h>
#include <json/json.h>
#include <ConfigKit/ConfigKit.h>
#include <MemoryKit/mbuf.h>
#include <SafeLibev.h>
#include <ServerKit/Config.h>
#include <ServerKit/ReadableSourceQueue.h>
#include <ServerKit/EdgeReadPoller.h>

namespace ServerKit {

class Context {
public:
	typedef ServerKit::ConfigChangeRequest ConfigChangeRequest;

	ConfigKit::Store store;
	boost::shared_ptr<SafeLibev> libev;
	struct uv_loop_s *libuv;
	Config config;
	MemoryKit::mbuf_pool mbuf_pool;
	ReadableSourceQueue readableSources;
	EdgeReadPoller edgeReads;

	// Throws what the store throws on an invalid initial configuration.
	Context(const Schema &schema,
		const Json::Value &initialConfig = Json::Value(),
		const ConfigKit::Translator &translator = ConfigKit::DummyTranslator());
	~Context();

	Context(const Context &) = delete;
	Context &operator=(const Context &) = delete;

	// Checks the loops and sets up the mbuf pool. Throws RuntimeException
	// when a loop is missing or the chunk size cannot hold 8-byte aligned
	// block headers.
	void initialize();

	// {"mbuf_pool": {free/active blocks, chunk size, offset, memory}}
	Json::Value inspectStateAsJson() const;

	// First phase of a live change: builds the new store (and, when it is
	// valid, the new config) into `req`; touches nothing in use. Returns
	// whether `errors` is empty.
	bool prepareConfigChange(const Json::Value &updates,
		std::vector<ConfigKit::Error> &errors, ConfigChangeRequest &req);
	// Second phase, only after a successful prepare: swaps contents, so
	// pointers into `config` stay valid. Cannot fail.
	void commitConfigChange(ConfigChangeRequest &req);
};

} // namespace ServerKit

#endif
