/*
 * Fabricates spawn results: each spawn() builds a configuration, fills in a Result and validates
 * it as a last step before returning it. Spawns share only the pid counter and the context's
 * optional debug support, which sets the delay and the concurrency.
 */
#include <vector>

#include <Core/SpawningKit/DummySpawner.h>
#include <Core/SpawningKit/Exceptions.h>
#include <StrIntTools/StrIntUtils.h>
#include <qel/syscalls.h>

namespace SpawningKit {

using namespace std;

namespace {

const char DUMMY_SOCKET_ADDRESS[] = "tcp://127.0.0.1:1234";

// Reports both error lists in one finalized INTERNAL_ERROR. The journey's second argument is false
// for a generic application, whatever startsUsingWrapper says.
void
throwInvalidResult(const Config &config,
	const vector<StaticString> &internalFieldErrors,
	const vector<StaticString> &appSuppliedFieldErrors)
{
	Journey journey(SPAWN_DIRECTLY, !config.genericApp && config.startsUsingWrapper);
	journey.setStepErrored(SPAWNING_KIT_HANDSHAKE_PERFORM, true);
	string lists = toString(internalFieldErrors) + ", "
		+ toString(appSuppliedFieldErrors);
	SpawnException e(INTERNAL_ERROR, journey, &config);
	e.setSummary("Error spawning the web application: a bug in Corvane caused "
		"the spawn result to be invalid: " + lists);
	e.setProblemDescriptionHTML("Bug: the spawn result is invalid: " + lists);
	throw e.finalize();
}

} // namespace

DummySpawner::DummySpawner(Context *_context)
	: Spawner(_context),
	  nextPid(1),
	  cleanCount(0)
	{ }

void
DummySpawner::setConfigFromAppPoolOptions(Config *config, Json::Value &extraArgs,
	const AppPoolOptions &options)
{
	Spawner::setConfigFromAppPoolOptions(config, extraArgs, options);
	config->spawnMethod = "dummy";
}

Result
DummySpawner::spawn(const AppPoolOptions &options) {
	TRACE_POINT();
	possiblyRaiseInternalError(options);
	// Without debug support there is no delay, and the concurrency below is 1.
	if (context->debugSupport != nullptr) {
		qel::syscalls::usleep((boost::uint32_t) context->debugSupport->dummySpawnerDelay);
	}

	Config config;
	Json::Value extraArgs;
	setConfigFromAppPoolOptions(&config, extraArgs, options);
	// fetch_add() returns the old value: the first spawn gets pid 1 and gupid "gupid-1", the next
	// one 2, and simultaneous spawns never share a number.
	boost::int32_t pid = nextPid.fetch_add(1);

	Result::Socket socket;
	socket.address = DUMMY_SOCKET_ADDRESS;
	socket.protocol = "session";
	socket.concurrency = context->debugSupport != nullptr
		? context->debugSupport->dummyConcurrency
		: 1;
	socket.acceptHttpRequests = true;

	Result result;
	result.initialize(*context, &config);
	result.pid = pid;
	result.type = Result::DUMMY;
	result.gupid = "gupid-" + toString(pid);
	result.spawnEndTime = result.spawnStartTime;
	result.spawnEndTimeMonotonic = result.spawnStartTimeMonotonic;
	result.sockets.push_back(socket);

	vector<StaticString> internalFieldErrors, appSuppliedFieldErrors;
	// validate() fills the two lists that the error text quotes.
	if (!result.validate(internalFieldErrors, appSuppliedFieldErrors)) {
		throwInvalidResult(config, internalFieldErrors, appSuppliedFieldErrors);
	}
	return result;
}

bool
DummySpawner::cleanable() const {
	return true;
}

void
DummySpawner::cleanup() {
	// A plain increment, not atomic, so calls must not overlap.
	cleanCount++;
}

} // namespace SpawningKit
