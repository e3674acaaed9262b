/*
 * Carries a configuration change through its prepare and commit phases, across the shared
 * components, the controllers' loops and the API server's loop. Prepare builds a new store and
 * lets the components check it; commit swaps that store in and applies what was prepared. Both
 * phases post work to the loops and count the outstanding pieces in the request under configMutex;
 * the piece that reaches zero starts the callback on a separate thread. Only one change is in
 * progress at a time, and freeing its request starts the next, so a rejected request must be freed
 * too.
 */
#include "Core/Lifecycle/ConfigChange.h"

#include <deque>
#include <exception>
#include <boost/bind/bind.hpp>
#include <boost/thread/mutex.hpp>

#include <LoggingKit/Logging.h>
#include <qel/thread.h>
#include "Core/Lifecycle/Runtime.h"
#include "Core/Config/LoggingConfig.h"

namespace Core {

using namespace std;
using ConfigKit::Error;

static const unsigned int CALLBACK_THREAD_STACK_SIZE = 128 * 1024;

namespace {

// The arguments of a postponed asyncPrepareConfigChange() call. The updates are a copy, while
// `req` still belongs to the caller, who may free it before its turn comes.
struct WaitingChange {
	Json::Value updates;
	ConfigChangeRequest *req;
	PrepareConfigChangeCallback callback;
};

// The change whose request exists (from its prepare until it is freed) and
// those waiting for it, in arrival order.
struct ChangeQueue {
	// Guards both fields below. It is released before startPrepare() takes configMutex, so the two
	// locks are never nested here.
	boost::mutex mutex;
	ConfigChangeRequest *current = nullptr;
	deque<WaitingChange> waiting;
};

ChangeQueue changeQueue;

// The callers hold configMutex. A callback run directly on their thread would deadlock as soon as
// it called asyncCommitConfigChange() or inspectConfig(), which lock it again.
void
runInCallbackThread(const boost::function<void ()> &body) {
	qel::thread thread(body, "Core config callback thread", CALLBACK_THREAD_STACK_SIZE);
}

void
callPrepareCallback(ConfigChangeRequest *req, vector<Error> errors) {
	req->prepareCallback(errors, req);
}

void
callCommitCallback(ConfigChangeRequest *req) {
	req->commitCallback(req);
}

// With configMutex held.
void
asyncPrepareConfigChangeCompletedOne(ConfigChangeRequest *req) {
	req->counter--;
	if (req->counter != 0) {
		return;
	}
	// The controllers check the same values, so one bad option can be reported once per
	// controller.
	req->errors = ConfigKit::deduplicateErrors(req->errors);
	if (req->errors.empty()) {
		P_INFO("Changing configuration: " << filterSecretUpdates(req->updates).toStyledString());
	} else {
		P_ERROR("Error changing configuration: " << ConfigKit::toString(req->errors)
			<< "\nThe proposed configuration was: "
			<< filterSecretUpdates(req->updates).toStyledString());
	}
	runInCallbackThread(boost::bind(callPrepareCallback, req, req->errors));
}

// With configMutex held.
void
asyncCommitConfigChangeCompletedOne(ConfigChangeRequest *req) {
	req->counter--;
	if (req->counter == 0) {
		runInCallbackThread(boost::bind(callCommitCallback, req));
	}
}

// Each component prepares from the new store's effective values, which
// hold the updates; the copy of the updates is the posted work's own.
void
asyncPrepareConfigChangeForController(unsigned int i, const Json::Value &/* updates */,
	ConfigChangeRequest *req)
{
	// Runs on the loop of controller `i`. The preparation works without configMutex, because it
	// fills only slot `i` and local error lists; the lock is needed just for merging the errors
	// and counting down.
	ThreadWorkingObjects &two = workingObjects->threadWorkingObjects[i];
	vector<Error> errorsA, errorsB;
	req->forControllerServerKits[i] = new ServerKit::ConfigChangeRequest();
	ConfigKit::prepareConfigChangeForSubComponent(*two.serverKitContext,
		coreSchema->controllerServerKit.translator, req->newStore->inspectEffectiveValues(),
		errorsA, *req->forControllerServerKits[i]);
	req->forControllers[i] = new ControllerConfigChangeRequest();
	ConfigKit::prepareConfigChangeForSubComponent(*two.controller,
		coreSchema->controller.translator, req->newStore->inspectEffectiveValues(),
		errorsB, *req->forControllers[i]);

	boost::lock_guard<boost::mutex> l(workingObjects->configMutex);
	P_DEBUG("asyncPrepareConfigChangeForController(" << i << "): counter "
		<< req->counter << " -> " << (req->counter - 1));
	req->errors.insert(req->errors.begin(), errorsA.begin(), errorsA.end());
	req->errors.insert(req->errors.begin(), errorsB.begin(), errorsB.end());
	asyncPrepareConfigChangeCompletedOne(req);
}

void
asyncPrepareConfigChangeForApiServer(ConfigChangeRequest *req) {
	ApiWorkingObjects &awo = workingObjects->apiWorkingObjects;
	vector<Error> errorsA, errorsB;
	req->forApiServerKit = new ServerKit::ConfigChangeRequest();
	ConfigKit::prepareConfigChangeForSubComponent(*awo.serverKitContext,
		coreSchema->apiServerKit.translator, req->newStore->inspectEffectiveValues(),
		errorsA, *req->forApiServerKit);
	// Its request type is its own, not the server kit's one that the
	// sub-component helper expects, so the translation is spelled out.
	req->forApiServer = new ApiServer::ConfigChangeRequest();
	const ConfigKit::Translator &translator = coreSchema->apiServer.translator;
	awo.apiServer->prepareConfigChange(
		translator.translate(req->newStore->inspectEffectiveValues()), errorsB,
		*req->forApiServer);
	// Turns the API server's own option names in the errors back into the core's, which are the
	// names the caller used.
	errorsB = translator.reverseTranslate(errorsB);

	boost::lock_guard<boost::mutex> l(workingObjects->configMutex);
	P_DEBUG("asyncPrepareConfigChangeForApiServer: counter "
		<< req->counter << " -> " << (req->counter - 1));
	req->errors.insert(req->errors.begin(), errorsA.begin(), errorsA.end());
	req->errors.insert(req->errors.begin(), errorsB.begin(), errorsB.end());
	asyncPrepareConfigChangeCompletedOne(req);
}

void
asyncCommitConfigChangeForApiServer(ConfigChangeRequest *req) {
	ApiWorkingObjects &awo = workingObjects->apiWorkingObjects;
	// Runs on the API loop. The count goes down only after both commits, so the commit callback
	// cannot start before this server has its new configuration.
	awo.serverKitContext->commitConfigChange(*req->forApiServerKit);
	awo.apiServer->commitConfigChange(*req->forApiServer);

	boost::lock_guard<boost::mutex> l(workingObjects->configMutex);
	P_DEBUG("asyncCommitConfigChangeForApiServer: counter "
		<< req->counter << " -> " << (req->counter - 1));
	asyncCommitConfigChangeCompletedOne(req);
}

void
asyncCommitConfigChangeForController(unsigned int i, ConfigChangeRequest *req) {
	ThreadWorkingObjects &two = workingObjects->threadWorkingObjects[i];
	// Applied on the controller's own loop, outside configMutex, so that one controller's commit
	// does not hold up the others.
	two.serverKitContext->commitConfigChange(*req->forControllerServerKits[i]);
	two.controller->commitConfigChange(*req->forControllers[i]);

	boost::lock_guard<boost::mutex> l(workingObjects->configMutex);
	P_DEBUG("asyncCommitConfigChangeForController(" << i << "): counter "
		<< req->counter << " -> " << (req->counter - 1));
	asyncCommitConfigChangeCompletedOne(req);
}

// A component whose preparation throws (the logging kit opens a new log
// target while it prepares) rejects the change with the exception's
// message. The change must still reach its callback and be freed: one that
// stopped half-way would hold up every later change.
template<typename Component>
void
prepareSharedComponent(Component &component, const ConfigKit::Translator &translator,
	const Json::Value &values, vector<Error> &errors,
	typename Component::ConfigChangeRequest &changeRequest)
{
	try {
		ConfigKit::prepareConfigChangeForSubComponent(component, translator, values, errors,
			changeRequest);
	} catch (const std::exception &e) {
		errors.push_back(Error(e.what()));
	}
}

// With configMutex held: the components that belong to no loop.
void
prepareSharedComponents(ConfigChangeRequest *req) {
	const Json::Value effective = req->newStore->inspectEffectiveValues();
	prepareSharedComponent(*LoggingKit::context, coreSchema->loggingKit.translator,
		manipulateLoggingKitConfig(effective), req->errors, req->forLoggingKit);
	// Optional components are skipped when they do not exist. An error from one component does not
	// stop the rest from being prepared, so the caller gets the errors of them all in one answer.
	if (workingObjects->securityUpdateChecker != nullptr) {
		prepareSharedComponent(*workingObjects->securityUpdateChecker,
			coreSchema->securityUpdateChecker.translator, effective, req->errors,
			req->forSecurityUpdateChecker);
	}
	if (workingObjects->telemetryCollector != nullptr) {
		prepareSharedComponent(*workingObjects->telemetryCollector,
			coreSchema->telemetryCollector.translator, effective, req->errors,
			req->forTelemetryCollector);
	}
}

void
startPrepare(const Json::Value &updates, ConfigChangeRequest *req,
	const PrepareConfigChangeCallback &callback)
{
	P_DEBUG("Preparing configuration change: " << filterSecretUpdates(updates).toStyledString());
	WorkingObjects *wo = workingObjects;
	boost::lock_guard<boost::mutex> l(wo->configMutex);
	req->updates = updates;
	req->prepareCallback = callback;
	// This function's own share of the counter. If the new store rejects the updates nothing is
	// posted, and dropping this share at the end still delivers the errors. With two controllers
	// and an API server the counter rises to 4, and the callback starts when the fourth piece is
	// done.
	req->counter++;
	// Validates the updates on top of the current configuration. coreConfig itself stays unchanged
	// until the commit, so a rejected change leaves nothing to undo.
	req->newStore.reset(new ConfigKit::Store(*coreConfig, updates, req->errors));
	if (req->errors.empty()) {
		prepareSharedComponents(req);
		unsigned int n = wo->threadWorkingObjects.size();
		// Sized before anything is posted: the loops write to their slots without a lock, which a
		// vector that was still growing would not allow.
		req->forControllerServerKits.assign(n, nullptr);
		req->forControllers.assign(n, nullptr);
		for (unsigned int i = 0; i < n; i++) {
			req->counter++;
			wo->threadWorkingObjects[i].bgloop->safe->runLater(boost::bind(
				asyncPrepareConfigChangeForController, i, updates, req));
		}
		if (wo->apiWorkingObjects.apiServer != nullptr) {
			req->counter++;
			wo->apiWorkingObjects.bgloop->safe->runLater(boost::bind(
				asyncPrepareConfigChangeForApiServer, req));
		}
	}
	asyncPrepareConfigChangeCompletedOne(req);
}

} // namespace

ConfigChangeRequest::ConfigChangeRequest()
	: counter(0)
	{ }

ConfigChangeRequest::~ConfigChangeRequest() {
	// Slots may still be null when a request is freed without having been prepared that far;
	// deleting null does nothing.
	for (ServerKit::ConfigChangeRequest *r: forControllerServerKits) {
		delete r;
	}
	for (ControllerConfigChangeRequest *r: forControllers) {
		delete r;
	}
	delete forApiServerKit;
	delete forApiServer;
}

ConfigChangeRequest *
createConfigChangeRequest() {
	return new ConfigChangeRequest();
}

// Deletes the request and, if it was the one in progress, starts the next in line. With A in
// progress and B and C waiting, freeing A starts B, while freeing C only removes C from the queue
// and leaves A in progress.
void
freeConfigChangeRequest(ConfigChangeRequest *req) {
	if (req == nullptr) {
		return;
	}
	delete req;
	WaitingChange next;
	{
		boost::lock_guard<boost::mutex> l(changeQueue.mutex);
		if (changeQueue.current != req) {
			// Freed while still waiting: it must not start any more.
			for (auto it = changeQueue.waiting.begin(); it != changeQueue.waiting.end(); it++) {
				if (it->req == req) {
					changeQueue.waiting.erase(it);
					break;
				}
			}
			// A request that was created but never passed to prepare also ends here, with nothing
			// removed.
			return;
		}
		changeQueue.current = nullptr;
		if (changeQueue.waiting.empty()) {
			return;
		}
		next = changeQueue.waiting.front();
		changeQueue.waiting.pop_front();
		// Set before the mutex is released, so that a prepare arriving in between joins the queue
		// instead of starting a second change.
		changeQueue.current = next.req;
	}
	startPrepare(next.updates, next.req, next.callback);
}

void
asyncPrepareConfigChange(const Json::Value &updates, ConfigChangeRequest *req,
	const PrepareConfigChangeCallback &callback)
{
	{
		boost::lock_guard<boost::mutex> l(changeQueue.mutex);
		if (changeQueue.current != nullptr) {
			P_DEBUG("Configuration change waits for the one in progress");
			// The caller gets no sign of the delay; its callback simply comes later, once the
			// earlier changes have been freed.
			changeQueue.waiting.push_back(WaitingChange { updates, req, callback });
			return;
		}
		changeQueue.current = req;
	}
	startPrepare(updates, req, callback);
}

// REQUIRES a finished prepare that reported no errors. The posted pieces dereference the component
// requests which prepare allocated, and after a rejected store those do not exist.
void
asyncCommitConfigChange(ConfigChangeRequest *req, const CommitConfigChangeCallback &callback) {
	WorkingObjects *wo = workingObjects;
	boost::lock_guard<boost::mutex> l(wo->configMutex);
	req->commitCallback = callback;
	// Held until everything is posted, as in startPrepare(), so the callback also comes when there
	// is no loop to wait for.
	req->counter++;
	// The old configuration moves into the request and goes away with it. The steps below that
	// read coreConfig, such as the pool's, depend on the swap having happened first.
	coreConfig->swap(*req->newStore);

	LoggingKit::context->commitConfigChange(req->forLoggingKit);
	if (wo->securityUpdateChecker != nullptr) {
		wo->securityUpdateChecker->commitConfigChange(req->forSecurityUpdateChecker);
	}
	if (wo->telemetryCollector != nullptr) {
		wo->telemetryCollector->commitConfigChange(req->forTelemetryCollector);
	}

	const ConfigKit::Store &config = *coreConfig;
	applyPoolConfig(config);
	// What the administrator changed may be what a failing application
	// needed: its next request tries again.
	wo->appPool->endSpawnFailureBackoffs();
	wo->appPoolContext->setAgentConfig(config);

	// The loops switch over one by one, so for a moment some controllers run with the new
	// configuration and others with the old. Only the commit callback marks the point where all
	// have changed.
	for (unsigned int i = 0; i < wo->threadWorkingObjects.size(); i++) {
		req->counter++;
		wo->threadWorkingObjects[i].bgloop->safe->runLater(boost::bind(
			asyncCommitConfigChangeForController, i, req));
	}
	if (wo->apiWorkingObjects.apiServer != nullptr) {
		req->counter++;
		wo->apiWorkingObjects.bgloop->safe->runLater(boost::bind(
			asyncCommitConfigChangeForApiServer, req));
	}
	asyncCommitConfigChangeCompletedOne(req);
}

Json::Value
inspectConfig() {
	// Keeps a commit from swapping the store while it is being read.
	boost::lock_guard<boost::mutex> l(workingObjects->configMutex);
	return coreConfig->inspect();
}

Json::Value
filterSecretUpdates(const Json::Value &updates) {
	// Only an object has member names to go through; any other value is returned as it is.
	if (!updates.isObject()) {
		return updates;
	}
	Json::Value result = updates;
	for (const string &key: updates.getMemberNames()) {
		const ConfigKit::Store::Entry *entry = coreConfig->getEntry(key);
		// The schema entry decides what is secret, not the value. A key without an entry keeps its
		// value, and the filtering works on a copy, so the updates to be applied stay intact.
		if (entry != nullptr && (entry->schemaEntry->flags & ConfigKit::SECRET_FLAG)) {
			result[key] = "[FILTERED]";
		}
	}
	return result;
}

} // namespace Core
