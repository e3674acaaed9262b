// GuardedConfig: a component's configuration store and its realisation
// (the values derived from the store that the component's work needs),
// kept together under one mutex and swapped together by a live change.
// The mutex is held only to copy, read or swap them, so the component's
// work runs on a snapshot without it.
//
// `Realization` is built from a validated store (`Realization(store)`) and
// has `swap(Realization &) noexcept`. Any thread may call any member.
#ifndef _CORVANE_AGENT_SHARED_GUARDED_CONFIG_H_
#define _CORVANE_AGENT_SHARED_GUARDED_CONFIG_H_

#include <memory>
#include <vector>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <json/json.h>
#include <ConfigKit/ConfigKit.h>

template<typename Realization>
class GuardedConfig {
public:
	// Copies of both, taken at once.
	struct Snapshot {
		ConfigKit::Store config;
		Realization configRlz;

		Snapshot(const ConfigKit::Store &_config, const Realization &_configRlz)
			: config(_config),
			  configRlz(_configRlz)
			{ }
	};

	// A prepared change: the new store and realisation, and after the
	// commit the old ones. Both empty at first; owned by the caller.
	struct ChangeRequest {
		std::unique_ptr<ConfigKit::Store> config;
		std::unique_ptr<Realization> configRlz;
	};

	// Throws ArgumentException when `initialConfig` (in the outer names of
	// `translator`) is not valid.
	GuardedConfig(const ConfigKit::Schema &schema, const Json::Value &initialConfig,
		const ConfigKit::Translator &translator)
		: config(schema, initialConfig, translator),
		  configRlz(config)
		{ }

	GuardedConfig(const GuardedConfig &) = delete;
	GuardedConfig &operator=(const GuardedConfig &) = delete;

	std::unique_ptr<Snapshot> snapshot() const {
		boost::lock_guard<boost::mutex> l(mutex);
		return std::unique_ptr<Snapshot>(new Snapshot(config, configRlz));
	}

	// The effective value of one key.
	Json::Value get(const HashedStaticString &key) const {
		boost::lock_guard<boost::mutex> l(mutex);
		return config[key];
	}

	// The store's inspection, secrets filtered.
	Json::Value inspect() const {
		boost::lock_guard<boost::mutex> l(mutex);
		return config.inspect();
	}

	// Builds the store with `updates` applied and, when there are no
	// errors, its realisation; returns whether `errors` is still empty.
	// Changes nothing in use.
	bool prepare(const Json::Value &updates, std::vector<ConfigKit::Error> &errors,
		ChangeRequest &req) const
	{
		boost::lock_guard<boost::mutex> l(mutex);
		req.config.reset(new ConfigKit::Store(config, updates, errors));
		if (errors.empty()) {
			req.configRlz.reset(new Realization(*req.config));
		}
		return errors.empty();
	}

	// Swaps in the prepared store and realisation. REQUIRES: the prepare
	// of `req` succeeded.
	void commit(ChangeRequest &req) noexcept {
		boost::lock_guard<boost::mutex> l(mutex);
		config.swap(*req.config);
		configRlz.swap(*req.configRlz);
	}

private:
	mutable boost::mutex mutex;
	ConfigKit::Store config;
	Realization configRlz;
};

#endif
