// Core::TurboCaching: a controller's short-lived cache of small, explicitly
// cacheable responses, with the state machine that keeps it only while it
// pays off. An enabled cache is emptied every CLEAR_INTERVAL seconds; when
// its hit ratio or its store success ratio is poor over at least
// MIN_SAMPLES fetches it switches itself off for DISABLE_DURATION seconds
// and comes back empty with fresh counters. Storage, keys and the HTTP
// caching rules are the ResponseCache.
//
// It also writes a reply from a cache entry: the HTTP version of the
// current request, the stored head, then "Content-Length" (unless the
// stored head frames the body itself), "Age", "X-Powered-By" and the
// Connection line of the current request, then the stored body, as one
// buffer and one write. So a reply carries the version handling and the
// Connection line that a fresh answer to the same request would.
//
// One per controller, a member of it; used only on that controller's
// event-loop thread, no locks. Times are passed in (seconds), so that the
// state machine does not read a clock itself.
#ifndef _CORVANE_CORE_CONTROLLER_TURBO_CACHING_H_
#define _CORVANE_CORE_CONTROLLER_TURBO_CACHING_H_

#include <string>
#include <StaticString.h>
#include "Core/ResponseCache/ResponseCache.h"
#include "Core/Controller/Request.h"

namespace Core {

class Controller;
class Client;

class TurboCaching {
public:
	enum State {
		// Configured off; final for the controller's lifetime.
		DISABLED,
		ENABLED,
		// Switched off for a while because it did not pay off.
		TEMPORARILY_DISABLED
	};

	typedef ResponseCache<Request> Cache;

	// Seconds between two evaluations (and clears) of an enabled cache.
	static const unsigned int CLEAR_INTERVAL = 2;
	// Seconds a cache that did not pay off stays off.
	static const unsigned int DISABLE_DURATION = 10;
	// Fetches an evaluation needs before it may judge a ratio.
	static const unsigned int MIN_SAMPLES = 20;
	// A ratio below this is poor.
	static constexpr double MIN_RATIO = 0.5;

	// What one reply from the cache needs, computed once for sizing and
	// building.
	struct ResponsePreparation {
		Request *req;
		Cache::Entry entry;
		// Loop time in whole seconds.
		time_t now;
		// now - the entry's date; 0 for a date in the future.
		time_t age;
		unsigned int ageValueSize;
		unsigned int contentLengthValueSize;
		unsigned int majorVersionSize;
		unsigned int minorVersionSize;
		bool showVersionInHeader;
	};

	State state;
	// Time of the last evaluation.
	double lastTimeout;
	// No evaluation happens before this time.
	double nextTimeout;
	Cache responseCache;

	TurboCaching()
		: state(ENABLED),
		  lastTimeout(0),
		  nextTimeout(0)
		{ }

	TurboCaching(const TurboCaching &) = delete;
	TurboCaching &operator=(const TurboCaching &) = delete;

	// ENABLED or DISABLED as configured; the first evaluation is due
	// CLEAR_INTERVAL seconds after `now` (wall-clock seconds).
	void initialize(bool enabled, double now);

	bool isEnabled() const {
		return state == ENABLED;
	}

	// Evaluates the state when it is due (see the header comment). Called
	// with the loop time on every event-loop iteration.
	void updateState(double now);

	// "DISABLED", "ENABLED", "TEMPORARILY_DISABLED".
	const char *getStateString() const;

	// Writes the entry as the reply to `req` with the controller's
	// writeResponse (a HEAD request gets the head only). The caller ends
	// the request. REQUIRES: `entry` is valid.
	void writeResponse(Controller *controller, Client *client, Request *req,
		const Cache::Entry &entry);
	void prepareResponseHeader(ResponsePreparation &prep, Controller *controller,
		Request *req, const Cache::Entry &entry);
	// Builds the head into `output` (at most `outputSize` bytes) and returns
	// its size; with a null `output` only counts.
	unsigned int buildResponseHeader(const ResponsePreparation &prep,
		Controller *controller, char *output, unsigned int outputSize);

private:
	void evaluateEnabled(double now);
	void logPoorRatio(const char *what, const char *successName, const char *totalName,
		unsigned int successes, unsigned int total);
};

} // namespace Core

#endif
