/*
 * Declares the base server's four settings with their defaults, checks their ranges and packs them
 * into bit fields. A live change first builds a new store and realization beside the ones in use,
 * then swaps both in, so a refused update leaves the running settings untouched.
 */
#include <ServerKit/BaseServerConfig.h>
#include <cassert>
#include <string>

namespace ServerKit {

const char ACCEPT_BURST_COUNT_KEY[] = "accept_burst_count";
const char START_READING_AFTER_ACCEPT_KEY[] = "start_reading_after_accept";
const char MIN_SPARE_CLIENTS_KEY[] = "min_spare_clients";
const char CLIENT_FREELIST_LIMIT_KEY[] = "client_freelist_limit";

BaseServerSchema::BaseServerSchema(bool subclassing) {
	using namespace ConfigKit;
	assert(subclassing);
	(void) subclassing;

	add(ACCEPT_BURST_COUNT_KEY, UNSIGNED_INTEGER_TYPE, OPTIONAL, 32);
	add(START_READING_AFTER_ACCEPT_KEY, BOOLEAN_TYPE, OPTIONAL, true);
	add(MIN_SPARE_CLIENTS_KEY, UNSIGNED_INTEGER_TYPE, OPTIONAL, 0);
	add(CLIENT_FREELIST_LIMIT_KEY, UNSIGNED_INTEGER_TYPE, OPTIONAL, 0);
	addValidator(validateRanges);
}

// Values of the wrong type are reported by the type check; only numbers
// are range-checked here.
static void
validateRange(const ConfigKit::Store &config, const char *key,
	unsigned int min, unsigned int max, std::vector<ConfigKit::Error> &errors)
{
	Json::Value value = config[key];
	if (!value.isNumeric() || value.isBool()) {
		return;
	}
	// Compared as a double, so -1 or 5000000000 gets an ordinary error message; converting them to
	// an unsigned int first would fail.
	double number = value.asDouble();
	if (number < min || number > max) {
		errors.push_back(ConfigKit::Error(std::string("'{{") + key
			+ "}}' must be between " + std::to_string(min)
			+ " and " + std::to_string(max)));
	}
}

void
BaseServerSchema::validateRanges(const ConfigKit::Store &config,
	std::vector<ConfigKit::Error> &errors)
{
	validateRange(config, ACCEPT_BURST_COUNT_KEY,
		MIN_ACCEPT_BURST_COUNT, MAX_ACCEPT_BURST_COUNT, errors);
	validateRange(config, MIN_SPARE_CLIENTS_KEY, 0, MAX_SPARE_CLIENTS, errors);
	validateRange(config, CLIENT_FREELIST_LIMIT_KEY, 0, MAX_CLIENT_FREELIST_LIMIT, errors);
}

// Relies on a store that passed validateRanges(): in the 7-bit field 128 would become 0, and so
// would 4096 in a 12-bit field.
BaseServerConfigRealization::BaseServerConfigRealization(const ConfigKit::Store &config)
	: acceptBurstCount(config[ACCEPT_BURST_COUNT_KEY].asUInt()),
	  startReadingAfterAccept(config[START_READING_AFTER_ACCEPT_KEY].asBool()),
	  minSpareClients(config[MIN_SPARE_CLIENTS_KEY].asUInt()),
	  clientFreelistLimit(config[CLIENT_FREELIST_LIMIT_KEY].asUInt())
	{ }

void
BaseServerConfigRealization::swap(BaseServerConfigRealization &other) {
	BaseServerConfigRealization tmp = *this;
	*this = other;
	other = tmp;
}

bool
prepareBaseServerConfigChange(const ConfigKit::Store &config,
	const Json::Value &updates, std::vector<ConfigKit::Error> &errors,
	BaseServerConfigChangeRequest &req)
{
	// A reused request must not keep the realization of an earlier change.
	req.newConfigRlz.reset();
	req.newConfig.reset(new ConfigKit::Store(config, updates, errors));
	// Errors that were already in the vector before the call also block the change.
	if (errors.empty()) {
		req.newConfigRlz.reset(new BaseServerConfigRealization(*req.newConfig));
	}
	return errors.empty();
}

// Call only after prepare returned true, as both pointers are dereferenced here. Afterwards the
// request holds the previous realization.
void
commitBaseServerConfigChange(ConfigKit::Store &config,
	BaseServerConfigRealization &configRlz, BaseServerConfigChangeRequest &req)
{
	config.swap(*req.newConfig);
	configRlz.swap(*req.newConfigRlz);
}

} // namespace ServerKit
