// Settings of the base server: the schema of its four keys, their packed
// realised form and a prepared change between its two phases.
//
// The schema is completed and finalized by the derived (HTTP) server schema.
// A server holds its store and realization and changes them only on its
// loop thread.
#ifndef _CORVANE_SERVER_KIT_BASE_SERVER_CONFIG_H_
#define _CORVANE_SERVER_KIT_BASE_SERVER_CONFIG_H_

#include <boost/cstdint.hpp>
#include <memory>
#include <vector>
#include <json/json.h>
#include <ConfigKit/ConfigKit.h>

namespace ServerKit {

extern const char ACCEPT_BURST_COUNT_KEY[];
extern const char START_READING_AFTER_ACCEPT_KEY[];
extern const char MIN_SPARE_CLIENTS_KEY[];
extern const char CLIENT_FREELIST_LIMIT_KEY[];

// The ranges that the packed realization can hold. A burst of 0 would never
// accept from a readable listen socket.
enum {
	MIN_ACCEPT_BURST_COUNT = 1,
	MAX_ACCEPT_BURST_COUNT = 127,
	MAX_SPARE_CLIENTS = 4095,
	MAX_CLIENT_FREELIST_LIMIT = 4095
};

class BaseServerSchema: public ConfigKit::Schema {
public:
	// `subclassing` must be true: the derived schema adds its keys and
	// finalizes.
	explicit BaseServerSchema(bool subclassing);

	// Refuses values that the realization's bit fields cannot hold.
	static void validateRanges(const ConfigKit::Store &config,
		std::vector<ConfigKit::Error> &errors);
};

struct BaseServerConfigRealization {
	boost::uint32_t acceptBurstCount: 7;
	bool startReadingAfterAccept: 1;
	boost::uint32_t minSpareClients: 12;
	boost::uint32_t clientFreelistLimit: 12;

	explicit BaseServerConfigRealization(const ConfigKit::Store &config);
	void swap(BaseServerConfigRealization &other);
};

struct BaseServerConfigChangeRequest {
	std::unique_ptr<ConfigKit::Store> newConfig;  // also set when the update had errors
	std::unique_ptr<BaseServerConfigRealization> newConfigRlz;  // only set when it had none

	virtual ~BaseServerConfigChangeRequest() { }
};

// The two phases of a live change, for the server that holds `config` and
// `configRlz`; both run on the server's loop thread. Prepare touches nothing
// in use and returns whether `errors` is empty; commit only swaps.
bool prepareBaseServerConfigChange(const ConfigKit::Store &config,
	const Json::Value &updates, std::vector<ConfigKit::Error> &errors,
	BaseServerConfigChangeRequest &req);
void commitBaseServerConfigChange(ConfigKit::Store &config,
	BaseServerConfigRealization &configRlz, BaseServerConfigChangeRequest &req);

} // namespace ServerKit

#endif
