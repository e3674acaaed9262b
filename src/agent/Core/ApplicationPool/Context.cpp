#include <Core/ApplicationPool/Context.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>
#include <boost/thread/lock_guard.hpp>

#include <Core/ApplicationPool/Process.h>
#include <Core/ApplicationPool/Session.h>
#include <Core/SpawningKit/Context.h>
#include <Core/SpawningKit/Factory.h>
#include <Exceptions.h>
#include <Hooks.h>
#include <LoggingKit/Logging.h>

namespace ApplicationPool2 {

namespace {

const unsigned int SESSION_POOL_FIRST_BLOCK = 64;
const unsigned int SESSION_POOL_LARGEST_BLOCK = 1024;
const unsigned int PROCESS_POOL_FIRST_BLOCK = 4;
const unsigned int PROCESS_POOL_LARGEST_BLOCK = 64;

} // namespace

Context::Context(bool _oldRouting)
	: sessionObjectPool(SESSION_POOL_FIRST_BLOCK, SESSION_POOL_LARGEST_BLOCK),
	  processObjectPool(PROCESS_POOL_FIRST_BLOCK, PROCESS_POOL_LARGEST_BLOCK),
	  oldRouting(_oldRouting),
	  maxErrorPages(DEFAULT_MAX_ERROR_PAGES)
	{ }

Context::~Context() { }

void
Context::finalize() {
	if (spawningKitFactory == nullptr) {
		throw RuntimeException("spawningKitFactory must be set");
	}
}

void
Context::setAgentConfig(const ConfigKit::Store &config) {
	// The hook runner's filter decides what is secret, so that the pool and
	// the agents' own hooks export the same variables.
	HookScriptOptions filtered;
	filtered.setAgentConfig(config);
	boost::lock_guard<boost::mutex> l(agentConfigSyncher);
	agentConfig.swap(filtered.agentConfig);
}

Json::Value
Context::getAgentConfig() {
	boost::lock_guard<boost::mutex> l(agentConfigSyncher);
	return agentConfig;
}

SpawningKit::Context *
Context::getSpawningKitContext() const {
	return spawningKitFactory->getContext();
}

const WrapperRegistry::Registry *
Context::getWrapperRegistry() const {
	return getSpawningKitContext()->wrapperRegistry;
}

const RandomGeneratorPtr &
Context::getRandomGenerator() const {
	return getSpawningKitContext()->randomGenerator;
}

void
Context::rememberErrorPage(const std::string &path) {
	std::vector<std::string> removable;
	{
		boost::lock_guard<boost::mutex> l(errorPagesSyncher);
		errorPages.push_back(path);
		while (errorPages.size() > maxErrorPages) {
			removable.push_back(errorPages.front());
			errorPages.pop_front();
		}
	}
	// Outside the lock: unlinking is a system call.
	for (const std::string &oldest: removable) {
		if (unlink(oldest.c_str()) == -1 && errno != ENOENT) {
			int e = errno;
			P_WARN("Cannot remove the old error page " << oldest << ": "
				<< strerror(e) << " (errno=" << e << ")");
		}
	}
}

unsigned int
Context::getMaxErrorPages() const {
	boost::lock_guard<boost::mutex> l(const_cast<boost::mutex &>(errorPagesSyncher));
	return maxErrorPages;
}

void
Context::setMaxErrorPages(unsigned int max) {
	boost::lock_guard<boost::mutex> l(errorPagesSyncher);
	maxErrorPages = max;
}

} // namespace ApplicationPool2
