/*
 * Declares the port range settings with their checks, and keeps a context's cached range and port
 * cursor. The constructor fills the cache through updateConfigCache(), finalize() checks what the
 * creator set, and takePortCandidate() hands out ports in turn. Cache refresh and cursor share one
 * mutex, so a candidate is not taken from a half-updated range.
 */
#include <Core/SpawningKit/Context.h>
#include <algorithm>
#include <Exceptions.h>

namespace SpawningKit {

static const char MIN_PORT_RANGE_KEY[] = "min_port_range";
static const char MAX_PORT_RANGE_KEY[] = "max_port_range";
static const unsigned int HIGHEST_PORT = 65535;

Context::Schema::Schema() {
	using namespace ConfigKit;
	add(MIN_PORT_RANGE_KEY, UNSIGNED_INTEGER_TYPE, OPTIONAL, 5000);
	add(MAX_PORT_RANGE_KEY, UNSIGNED_INTEGER_TYPE, OPTIONAL, HIGHEST_PORT);
	addValidator(validatePortRange);
	finalize();
}

// One error per broken rule, in this order. Port 0 would pass the
// free-port test and then read as "no free port", so the range must begin
// at 1 at least. Values of the wrong type are the type check's business.
void
Context::Schema::validatePortRange(const ConfigKit::Store &config,
	std::vector<ConfigKit::Error> &errors)
{
	using ConfigKit::Error;
	Json::Value minValue = config[MIN_PORT_RANGE_KEY];
	Json::Value maxValue = config[MAX_PORT_RANGE_KEY];
	if (!minValue.isUInt64() || !maxValue.isUInt64()) {
		return;
	}
	boost::uint64_t minPort = minValue.asUInt64();
	boost::uint64_t maxPort = maxValue.asUInt64();

	// The tests do not exclude each other: a range of 70000 to 65535 breaks this rule and the next
	// one and yields two errors.
	if (minPort > maxPort) {
		errors.push_back(Error("'{{min_port_range}}' must be equal to or smaller than {{max_port_range}}"));
	}
	if (minPort > HIGHEST_PORT) {
		errors.push_back(Error("{{min_port_range}} must be equal to or less than 65535"));
	}
	if (maxPort > HIGHEST_PORT) {
		errors.push_back(Error("{{max_port_range}} must be equal to or less than 65535"));
	}
	if (minPort == 0) {
		errors.push_back(Error("{{min_port_range}} must be equal to or greater than 1"));
	}
}


Context::Context(const Schema &schema, const Json::Value &initialConfig)
	: config(schema, initialConfig),
	  minPortRange(0),
	  maxPortRange(0),
	  finalized(false),
	  nextPort(0),
	  resourceLocator(nullptr),
	  wrapperRegistry(nullptr),
	  debugSupport(nullptr)
{
	updateConfigCache();
}

void
Context::finalize() {
	if (resourceLocator == nullptr) {
		throw RuntimeException("ResourceLocator not initialized");
	}
	if (wrapperRegistry == nullptr) {
		throw RuntimeException("WrapperRegistry not initialized");
	}
	// Runs before the integration mode check, so a generator made here stays in place when that
	// check throws.
	if (randomGenerator == nullptr) {
		randomGenerator = std::make_shared<RandomGenerator>();
	}
	if (integrationMode.empty()) {
		throw RuntimeException("integrationMode not set");
	}
	finalized = true;
}

void
Context::updateConfigCache() {
	boost::mutex::scoped_lock l(syncher);
	minPortRange = config[MIN_PORT_RANGE_KEY].asUInt();
	maxPortRange = config[MAX_PORT_RANGE_KEY].asUInt();
	// Clamps the cursor: the initial 0 becomes 5000 with the default range, and a cursor of 8000
	// becomes 7000 when the range shrinks to 6000-7000.
	nextPort = std::max(std::min(nextPort, maxPortRange), minPortRange);
}

unsigned int
Context::takePortCandidate() {
	boost::mutex::scoped_lock l(syncher);
	unsigned int candidate = nextPort;
	nextPort++;
	// With a range of 5000 to 5002, successive calls return 5000, 5001, 5002 and then 5000 again.
	if (nextPort > maxPortRange) {
		nextPort = minPortRange;
	}
	return candidate;
}

} // namespace SpawningKit
