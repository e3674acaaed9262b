/*
 * Keeps the active logging settings and replaces them while other threads go on logging.
 * prepareConfigChange() builds a new store and realisation on the side; commitConfigChange() swaps
 * both in and queues the replaced realisation with a deadline. A collector thread waits on gcCond
 * and deletes queued entries once they are due, and the destructor stops that thread and deletes
 * what is left. initialize(), shutdown() and setLevel() work on the process-wide instance.
 */
#include <LoggingKit/Context.h>
#include <Exceptions.h>
#include <SystemTools/SystemTime.h>
#include <qel/thread.h>

#include <boost/bind/bind.hpp>
#include <boost/thread/locks.hpp>
#include <cassert>

namespace LoggingKit {

using namespace ConfigKit;

namespace {

const char GC_THREAD_NAME[] = "LoggingKit config garbage collector thread";
const unsigned int GC_THREAD_STACK_SIZE = 128 * 1024;

// Commits stamp queue entries with this clock and the collector compares against it, so both must
// stay on the same one.
unsigned long long
monotonicNow() {
	return SystemTime::getMonotonicUsecWithGranularity<SystemTime::GRAN_1SEC>();
}

} // namespace


Context::Context(const Json::Value &initialConfig, const Translator &translator,
	unsigned long long _gcGraceUsec)
	: config(schema),
	  configRlz(nullptr),
	  gcShuttingDown(false),
	  gcGraceUsec(_gcGraceUsec)
{
	std::vector<Error> errors;
	if (!config.update(translator.translate(initialConfig), errors)) {
		// The caller used its own key names, so the messages are turned back into those.
		errors = translator.reverseTranslate(errors);
		throw ArgumentException("Invalid initial configuration: " + toString(errors));
	}

	ConfigRealization *realization = new ConfigRealization(config);
	configRlz.store(realization, std::memory_order_release);
	realization->apply(config, nullptr);
	realization->finalize();

	// Started last, since the thread uses the queue and its members at once. If that fails, the
	// destructor will not run, so the realisation has to be deleted here.
	try {
		gcThread.reset(new qel::thread(boost::bind(&Context::gcThreadMain, this),
			GC_THREAD_NAME, GC_THREAD_STACK_SIZE));
	} catch (...) {
		delete realization;
		throw;
	}
}

Context::~Context() {
	{
		boost::lock_guard<boost::mutex> l(gcSyncher);
		// Set under gcSyncher, so that the collector cannot miss the wake-up between testing the
		// flag and starting to wait.
		gcShuttingDown = true;
		gcCond.notify_all();
	}
	assert(gcThread->get_id() != boost::this_thread::get_id());
	gcThread->join();

	// With the collector joined, the remaining grace periods are skipped.
	delete configRlz.load(std::memory_order_acquire);
	while (!oldConfigs.empty()) {
		delete oldConfigs.front().first;
		oldConfigs.pop_front();
	}
}

bool
Context::prepareConfigChange(const Json::Value &updates, std::vector<Error> &errors,
	ConfigChangeRequest &request)
{
	{
		boost::lock_guard<boost::mutex> l(syncher);
		request.config.reset(new Store(config, updates, errors));
	}
	// The list must be empty on entry, because an old error in it also makes the prepare fail.
	if (!errors.empty()) {
		return false;
	}
	// Outside the mutex: opening a file may take a while.
	request.configRlz.reset(new ConfigRealization(*request.config));
	return true;
}

void
Context::commitConfigChange(ConfigChangeRequest &request) noexcept {
	boost::lock_guard<boost::mutex> l(syncher);
	ConfigRealization *oldRealization = configRlz.load(std::memory_order_relaxed);
	ConfigRealization *newRealization = request.configRlz.get();

	// Runs before the new pointer is stored, so in the installed context an error logged here
	// still goes through the old realisation.
	newRealization->apply(*request.config, oldRealization);
	config.swap(*request.config);
	newRealization->finalize();
	configRlz.store(request.configRlz.release(), std::memory_order_release);
	// Must follow the store above, as the level is read back from the published realisation.
	if (context == this) {
		_publishInstalledLevel(this);
	}
	// The grace period starts only once no new statement can load the old
	// realisation any more.
	freeOldConfigRlzLater(oldRealization, monotonicNow());
}

Store
Context::getConfig() const {
	boost::lock_guard<boost::mutex> l(syncher);
	return config;
}

Json::Value
Context::inspectConfig() const {
	boost::lock_guard<boost::mutex> l(syncher);
	return config.inspect();
}


// Commits queue entries in clock order with the same grace, so the front one is due first. Queued
// at 1000 seconds with the default grace, an entry is due at 1300 seconds, counted in
// microseconds.
void
Context::freeOldConfigRlzLater(ConfigRealization *realization, unsigned long long now) {
	boost::lock_guard<boost::mutex> l(gcSyncher);
	oldConfigs.push_back(std::make_pair(realization, now + gcGraceUsec));
	gcCond.notify_all();
}

unsigned int
Context::getOldConfigRlzCount() const {
	boost::lock_guard<boost::mutex> l(gcSyncher);
	return oldConfigs.size();
}

// Holds gcSyncher except while waiting, deletions included. After a wake-up the flag and the front
// entry are tested again, so a spurious or early one does no harm.
void
Context::gcThreadMain() {
	boost::unique_lock<boost::mutex> l(gcSyncher);
	while (true) {
		while (oldConfigs.empty()) {
			if (gcShuttingDown) {
				return;
			}
			gcCond.wait(l);
		}

		while (!gcShuttingDown && !oldConfigs.empty()) {
			unsigned long long now = monotonicNow();
			unsigned long long deadline = oldConfigs.front().second;
			if (now >= deadline) {
				delete oldConfigs.front().first;
				oldConfigs.pop_front();
			} else {
				gcCond.timed_wait(l, boost::posix_time::microseconds(deadline - now));
			}
		}
		if (gcShuttingDown) {
			return;
		}
	}
}


void
initialize(const Json::Value &initialConfig, const Translator &translator) {
	context = new Context(initialConfig, translator);
}

void
shutdown() {
	Context *oldContext = context;
	// Statements made while it is destroyed go to stderr.
	context = nullptr;
	delete oldContext;
}

// Goes through a full prepare and commit, so the targets are opened again too and a
// FileSystemException can leave this function.
void
setLevel(Level level) {
	// levelToString gives "unknown" for such a value, which validation would refuse, ending in the
	// P_BUG below.
	if ((int) level < (int) CRIT || (int) level > (int) DEBUG3) {
		P_WARN("Ignoring an attempt to set an invalid log level: " << (int) level);
		return;
	}
	if (context == nullptr) {
		return;
	}

	Json::Value updates(Json::objectValue);
	std::vector<Error> errors;
	ConfigChangeRequest request;
	updates["level"] = levelToString(level).toString();
	if (context->prepareConfigChange(updates, errors, request)) {
		context->commitConfigChange(request);
	} else {
		P_BUG("Error setting log level: " << toString(errors));
	}
}

} // namespace LoggingKit
