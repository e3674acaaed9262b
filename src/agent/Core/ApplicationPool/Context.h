// ApplicationPool2::Context: what the whole application pool shares: the
// spawning kit's factory, the object pools that session and process objects
// come from, the routing choice, the core's configuration as hook scripts
// may see it, and the spawn-error pages written so far.
//
// The core creates one, sets the factory and the configuration, calls
// finalize() and keeps it alive longer than the pool, which (with
// everything in it) holds a plain pointer to it. `oldRouting` and the
// factory do not change after finalize(). Locks, all leaf locks:
// `objectPoolSyncher` around allocation and release in the object pools,
// `agentConfigSyncher` around `agentConfig`, and a private one around the
// list of error pages.
#ifndef _CORVANE_APPLICATION_POOL_CONTEXT_H_
#define _CORVANE_APPLICATION_POOL_CONTEXT_H_

#include <deque>
#include <memory>
#include <string>
#include <vector>
#include <sys/types.h>
#include <boost/pool/object_pool.hpp>
#include <boost/thread/mutex.hpp>
#include <json/json.h>

#include <RandomGenerator.h>

namespace ConfigKit {
	class Store;
}

namespace WrapperRegistry {
	class Registry;
}

namespace SpawningKit {
	class Context;
	class Factory;
	typedef std::shared_ptr<Factory> FactoryPtr;
}

namespace ApplicationPool2 {

class Process;
class Session;

class Context {
public:
	// Error pages the context keeps at most; past it the oldest it wrote is
	// removed.
	static const unsigned int DEFAULT_MAX_ERROR_PAGES = 100;

	// Guards both object pools.
	boost::mutex objectPoolSyncher;
	// First block 64 objects, growing up to 1024.
	boost::object_pool<Session> sessionObjectPool;
	// First block 4 objects, growing up to 64.
	boost::object_pool<Process> processObjectPool;

	// Guards `agentConfig`.
	boost::mutex agentConfigSyncher;

	// Least busy process first instead of the newer routing.
	bool oldRouting;

	// Required before finalize().
	SpawningKit::FactoryPtr spawningKitFactory;

	// The core's effective configuration without its secret keys; null until
	// set. Under `agentConfigSyncher`; set it with setAgentConfig().
	Json::Value agentConfig;

	explicit Context(bool oldRouting = false);
	~Context();
	Context(const Context &) = delete;
	Context &operator=(const Context &) = delete;

	// Throws RuntimeException "spawningKitFactory must be set" when no
	// factory was set.
	void finalize();

	// Replaces `agentConfig` under `agentConfigSyncher` with the effective
	// values of `config` minus every key its schema flags secret, so that no
	// hook script the pool runs sees a secret.
	void setAgentConfig(const ConfigKit::Store &config);
	// A copy of `agentConfig`, read under `agentConfigSyncher`.
	Json::Value getAgentConfig();

	// REQUIRES: a factory.
	SpawningKit::Context *getSpawningKitContext() const;
	const WrapperRegistry::Registry *getWrapperRegistry() const;
	const RandomGeneratorPtr &getRandomGenerator() const;

	// Remembers an error page the pool wrote: its path, and the device and
	// inode of the file written there. When more than getMaxErrorPages()
	// are remembered, the oldest are forgotten and removed, each only while
	// its path still names that same file: no other file is ever removed.
	// Any thread.
	void rememberErrorPage(const std::string &path, dev_t device, ino_t inode);
	// 0: the pool saves no error page.
	unsigned int getMaxErrorPages() const;
	// A lower limit removes the oldest pages beyond it at once.
	void setMaxErrorPages(unsigned int max);

private:
	struct SavedErrorPage {
		std::string path;
		dev_t device;
		ino_t inode;
	};

	mutable boost::mutex errorPagesSyncher;
	std::deque<SavedErrorPage> errorPages;
	unsigned int maxErrorPages;

	// Under errorPagesSyncher: forgets the oldest pages beyond the limit
	// and returns them, to be removed after the lock is released.
	std::vector<SavedErrorPage> forgetErrorPagesBeyondLimit();
	static void removeErrorPage(const SavedErrorPage &page);
};

} // namespace ApplicationPool2

#endif
