/*
 * Holds state that the whole pool shares and keeps slow work out of its locks. Configuration is
 * filtered first and only then swapped in. Error pages queue up in the order they were remembered:
 * the excess is taken off the front under the lock, and those files are checked and deleted after
 * it is released. The spawning kit getters use the factory untested, so finalize() must have
 * succeeded before they are called.
 */
#include <Core/ApplicationPool/Context.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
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

// Defined here, where Session and Process are complete types: the object pools run the destructors
// of objects still allocated in them.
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
	// The previous value ends up in `filtered`, which is destroyed after `l`, so freeing it does
	// not hold up readers.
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
Context::rememberErrorPage(const std::string &path, dev_t device, ino_t inode) {
	std::vector<SavedErrorPage> removable;
	{
		boost::lock_guard<boost::mutex> l(errorPagesSyncher);
		errorPages.push_back(SavedErrorPage { path, device, inode });
		removable = forgetErrorPagesBeyondLimit();
	}
	// Outside the lock: these are system calls.
	for (const SavedErrorPage &oldest: removable) {
		removeErrorPage(oldest);
	}
}

unsigned int
Context::getMaxErrorPages() const {
	boost::lock_guard<boost::mutex> l(errorPagesSyncher);
	return maxErrorPages;
}

void
Context::setMaxErrorPages(unsigned int max) {
	std::vector<SavedErrorPage> removable;
	{
		boost::lock_guard<boost::mutex> l(errorPagesSyncher);
		maxErrorPages = max;
		removable = forgetErrorPagesBeyondLimit();
	}
	for (const SavedErrorPage &oldest: removable) {
		removeErrorPage(oldest);
	}
}

std::vector<Context::SavedErrorPage>
Context::forgetErrorPagesBeyondLimit() {
	std::vector<SavedErrorPage> removable;
	// With a limit of 100, the 101st page pushes out one; with 0, the page just added is itself
	// returned for removal.
	while (errorPages.size() > maxErrorPages) {
		removable.push_back(errorPages.front());
		errorPages.pop_front();
	}
	return removable;
}

// The temporary directory is shared: a page that someone removed and
// another file took the name of stays as it is.
void
Context::removeErrorPage(const SavedErrorPage &page) {
	// lstat, not stat: a symbolic link now under that name is judged by its own inode, not by its
	// target's.
	struct stat buf;
	int result = lstat(page.path.c_str(), &buf);
	if (result == 0 && (buf.st_dev != page.device || buf.st_ino != page.inode)) {
		P_DEBUG("Not removing " << page.path << ": it is no longer the error page "
			"written there");
		return;
	}
	if (result == 0) {
		result = unlink(page.path.c_str());
	}
	// errno comes from whichever call failed, lstat or unlink. ENOENT means the page is already
	// gone, so there is nothing to report.
	if (result == -1 && errno != ENOENT) {
		// Saved because building the log line may change errno.
		int e = errno;
		P_WARN("Cannot remove the old error page " << page.path << ": "
			<< strerror(e) << " (errno=" << e << ")");
	}
}

} // namespace ApplicationPool2
