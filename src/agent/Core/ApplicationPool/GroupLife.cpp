// Group construction, options, shutdown and destruction.
#include <cassert>

#include <Core/ApplicationPool/Group.h>
#include <Core/ApplicationPool/Pool.h>
#include <Core/SpawningKit/Context.h>
#include <Core/SpawningKit/Factory.h>
#include <LoggingKit/Logging.h>

namespace ApplicationPool2 {

using namespace std;

namespace {

const unsigned int API_KEY_SIZE = 16;
const unsigned int UUID_SIZE = 20;

} // namespace

// The order of the body matters. The key and uuid must exist before resetOptions, which stores
// views of them in the options, and both the spawner and the restart file paths are made from
// those options.
Group::Group(Pool *_pool, const Options &_options)
	: pool(_pool),
	  lastRestartFileMtime(0),
	  lastRestartFileCheckTime(0),
	  restartsInitiated(0),
	  processesBeingSpawned(0),
	  lifeStatus(ALIVE),
	  m_spawning(false),
	  m_restarting(false),
	  alwaysRestartFileExists(false),
	  m_spawnFailed(false),
	  spawnBackoffDelay(0),
	  spawnBackoffEnd(0),
	  detachedProcessesCheckerActive(false),
	  enabledCount(0),
	  disablingCount(0),
	  disabledCount(0),
	  nEnabledProcessesTotallyBusy(0)
{
	info.context = _pool->getContext();
	info.group = this;
	info.name = _options.getAppGroupName().toString();
	info.apiKey = generateApiKey(_pool);
	uuid = generateUuid(_pool);
	resetOptions(_options);
	spawner = info.context->spawningKitFactory->create(options);
	initializeRestartFilePaths();
}

// A group has to go through shutdown and then finishShutdown before its last reference goes; only
// finishShutdown sets SHUT_DOWN.
Group::~Group() {
	if (getLifeStatus() == ALIVE) {
		P_BUG("You must call Group::shutdown() before destroying a Group.");
	}
	assert(getLifeStatus() == SHUT_DOWN);
	assert(!detachedProcessesCheckerActive);
	assert(getWaitlist.empty());
}

// With the application root /srv/app, an empty restartDir gives /srv/app/tmp/restart.txt, "run"
// gives /srv/app/run/restart.txt, and "/var/run/x" is used as it is. The empty case is tested
// first, so the look at the first character always has one to read.
void
Group::initializeRestartFilePaths() {
	string appRoot = options.appRoot.toString();
	string restartDir = options.restartDir.toString();
	string dir;
	if (restartDir.empty()) {
		dir = appRoot + "/tmp";
	} else if (restartDir[0] == '/') {
		dir = restartDir;
	} else {
		dir = appRoot + "/" + restartDir;
	}
	restartFile = dir + "/restart.txt";
	alwaysRestartFile = dir + "/always_restart.txt";
}

// Must run before Group::get serves a noop checkout, which takes its session from nullProcess.
void
Group::initialize() {
	nullProcess = createNullProcessObject();
}

ApiKey
Group::generateApiKey(const Pool *pool) {
	return ApiKey(pool->getRandomGenerator()->generateAsciiString(API_KEY_SIZE));
}

string
Group::generateUuid(const Pool *pool) {
	return pool->getRandomGenerator()->generateAsciiString(UUID_SIZE);
}

// Without a destination the group's own options are replaced. The key and uuid are set last, so
// they win over whatever newOptions carried in those fields.
void
Group::resetOptions(const Options &newOptions, Options *destination) {
	if (destination == nullptr) {
		destination = &options;
	}
	*destination = newOptions;
	destination->persist(newOptions);
	destination->clearPerRequestFields();
	// Views into this group's own key and uuid, which outlive the options.
	destination->apiKey = getApiKey().toStaticString();
	destination->groupUuid = uuid;
}

// Takes over just these settings while the group keeps running; Group::get calls it when the new
// options do not require a restart.
void
Group::mergeOptions(const Options &other) {
	options.maxRequests = other.maxRequests;
	// A pool prepared for shutdown lets its idle processes go.
	if (pool->lifeStatus != Pool::PREPARED_FOR_SHUTDOWN) {
		options.minProcesses = other.minProcesses;
	}
	options.statThrottleRate = other.statThrottleRate;
	options.maxPreloaderIdleTime = other.maxPreloaderIdleTime;
}

const ResourceLocator &
Group::getResourceLocator() const {
	return *pool->getSpawningKitContext()->resourceLocator;
}

const WrapperRegistry::Registry &
Group::getWrapperRegistry() const {
	return *pool->getSpawningKitContext()->wrapperRegistry;
}

void
Group::shutdown(const Action &callback, ActionList &actions) {
	assert(isAlive());
	assert(getWaitlist.empty());
	P_DEBUG("Begin shutting down group " << getName());
	shutdownCallback = callback;
	detachAll(actions);
	startCheckingDetachedProcesses(true);
	interruptableThreads.interrupt_all();
	// The action holds its own reference to the spawner, so the reset below drops only the
	// group's, and the cleanup happens when the actions are run.
	actions.push_back(boost::bind(doCleanupSpawner, spawner));
	spawner.reset();
	// Keeps the group in existence while its detached processes finish, even if nobody else refers
	// to it. finishShutdown lets go of it.
	selfPointer = shared_from_this();
	assert(disableWaitlist.empty());
	// Until this is set, shutdownCanFinish is false even with no processes left.
	lifeStatus.exchange(SHUTTING_DOWN, std::memory_order_seq_cst);
}

bool
Group::shutdownCanFinish() const {
	return getLifeStatus() == SHUTTING_DOWN && enabledCount == 0
		&& disablingCount == 0 && disabledCount == 0 && detachedProcesses.empty();
}

// Call it once shutdownCanFinish is true. The callback given to shutdown is queued here and then
// cleared, so the group does not hold on to what it captured.
void
Group::finishShutdown(ActionList &actions) {
	LifeStatus status = getLifeStatus();
	if (status != SHUTTING_DOWN) {
		P_BUG("Expected lifeStatus to be " << (int) SHUTTING_DOWN
			<< ", got " << (int) status);
	}
	P_DEBUG("Finishing shutdown of group " << getName());
	if (shutdownCallback) {
		actions.push_back(shutdownCallback);
		shutdownCallback = Action();
	}
	// Bound to a shared pointer, so the group still exists when the action joins its threads,
	// although selfPointer is reset below.
	actions.push_back(boost::bind(interruptAndJoinAllThreads, shared_from_this()));
	lifeStatus.exchange(SHUT_DOWN, std::memory_order_seq_cst);
	selfPointer.reset();
}

void
Group::cleanupSpawner(ActionList &actions) {
	assert(isAlive());
	// Unlike in shutdown, the group keeps its spawner and can go on using it.
	actions.push_back(boost::bind(doCleanupSpawner, spawner));
}

void
Group::doCleanupSpawner(SpawningKit::SpawnerPtr spawner) {
	spawner->cleanup();
}

void
Group::interruptAndJoinAllThreads(GroupPtr group) {
	group->interruptableThreads.interrupt_and_join_all(true);
}

} // namespace ApplicationPool2
