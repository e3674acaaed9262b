/*
 * Sets up the resources of one event loop and applies changes to its settings. The constructor
 * only reads the settings; the loops must be assigned before initialize(), which checks them and
 * then sizes the mbuf pool. A live change is built beside the running settings and swapped in
 * afterwards, so a rejected one leaves them untouched.
 */
#include <ServerKit/Context.h>
#include <Exceptions.h>
#include <ServerKit/ByteSizeJson.h>
#include <string>

namespace ServerKit {

// The mbuf pool keeps each block's header behind its data area.
static const unsigned int MBUF_BLOCK_HEADER_SIZE = 48;

Context::Context(const Schema &schema, const Json::Value &initialConfig,
	const ConfigKit::Translator &translator)
	: store(schema, initialConfig, translator),
	  libuv(nullptr),
	  config(store),
	  edgeReads(this)
{
	// Gives the pool defined contents, because the destructor deinitialises it even when
	// initialize() threw or was never called.
	mbuf_pool = MemoryKit::mbuf_pool();
}

Context::~Context() {
	MemoryKit::mbuf_pool_deinit(&mbuf_pool);
}

void
Context::initialize() {
	if (libev == nullptr) {
		throw RuntimeException("libev must be non-NULL");
	}
	if (libuv == nullptr) {
		throw RuntimeException("libuv must be non-NULL");
	}

	edgeReads.initialize();
	mbuf_pool.mbuf_block_chunk_size = store[MBUF_BLOCK_CHUNK_SIZE_KEY].asUInt();
	// The header size is itself a multiple of 8, so testing the whole chunk also tests the data
	// area: 4096 leaves 4048, which is 506 times 8, while 4100 is refused.
	if (mbuf_pool.mbuf_block_chunk_size % 8 != 0) {
		throw RuntimeException("mbuf_block_chunk_size("
			+ std::to_string(mbuf_pool.mbuf_block_chunk_size) + ") - "
			+ std::to_string(MBUF_BLOCK_HEADER_SIZE) + " must be a multiple of 8");
	}
	if (mbuf_pool.mbuf_block_chunk_size <= MBUF_BLOCK_HEADER_SIZE) {
		// The pool would place the header outside the block, or leave no
		// data area: a read into such a block returns 0 and looks like
		// the end of the stream.
		throw RuntimeException("mbuf_block_chunk_size("
			+ std::to_string(mbuf_pool.mbuf_block_chunk_size) + ") must be greater than "
			+ std::to_string(MBUF_BLOCK_HEADER_SIZE));
	}
	MemoryKit::mbuf_pool_init(&mbuf_pool);
}

Json::Value
Context::inspectStateAsJson() const {
	Json::Value pool;
	pool["free_blocks"] = (Json::UInt) mbuf_pool.nfree_mbuf_blockq;
	pool["active_blocks"] = (Json::UInt) mbuf_pool.nactive_mbuf_blockq;
	pool["chunk_size"] = (Json::UInt) mbuf_pool.mbuf_block_chunk_size;
	pool["offset"] = (Json::UInt) mbuf_pool.mbuf_block_offset;
	// Widened before multiplying: 1048576 blocks of 4096 bytes make 2^32, which a 32-bit product
	// would wrap to 0.
	pool["spare_memory"] = byteSizeToJson((unsigned long long) mbuf_pool.nfree_mbuf_blockq
		* mbuf_pool.mbuf_block_chunk_size);
	pool["active_memory"] = byteSizeToJson((unsigned long long) mbuf_pool.nactive_mbuf_blockq
		* mbuf_pool.mbuf_block_chunk_size);

	Json::Value doc;
	doc["mbuf_pool"] = pool;
	return doc;
}

bool
Context::prepareConfigChange(const Json::Value &updates,
	std::vector<ConfigKit::Error> &errors, ConfigChangeRequest &req)
{
	// Cleared first so that a reused request cannot keep the config of an earlier prepare when
	// this one fails.
	req.newConfig.reset();
	req.newStore.reset(new ConfigKit::Store(store, updates, errors));
	if (errors.empty()) {
		req.newConfig.reset(new Config(*req.newStore));
	}
	return errors.empty();
}

void
Context::commitConfigChange(ConfigChangeRequest &req) {
	// Store and config change together, so both describe the same settings. After a failed prepare
	// newConfig is null and must not be dereferenced here.
	store.swap(*req.newStore);
	config.swap(*req.newConfig);
}

} // namespace ServerKit
