// The one-way, flow-controlled pipe through which bytes move on an event-loop
// thread.
//
// A producer feeds one buffer at a time (an mbuf slice; an empty one is the
// end of the stream) or an error code; the consumer's data callback answers
// how many bytes it took and whether it wants more, or defers and
// acknowledges later with `consumed()`. The producer may feed only while the
// channel is idle (`acceptingInput()`); the consumed callback tells it when
// the channel is idle again. The consumer can pause and resume delivery with
// `stop()` and `start()`.
//
// Owned by a client or request object, which sets `context`,
// `dataCallback`, `consumedCallback` and `hooks` directly. Used only on the
// context's loop thread. Callbacks may deinitialise the channel: every
// caller that calls out compares `generation` afterwards.
#ifndef _CORVANE_SERVER_KIT_CHANNEL_H_
#define _CORVANE_SERVER_KIT_CHANNEL_H_

#include <boost/cstdint.hpp>
#include <json/json.h>
#include <MemoryKit/mbuf.h>
#include <ServerKit/Hooks.h>

namespace ServerKit {

class Context;

class Channel {
public:
	enum State {
		IDLE,
		CALLING,
		WAITING_FOR_CALLBACK,
		STOPPED,
		STOPPED_WHILE_CALLING,
		STOPPED_WHILE_WAITING,
		PLANNING_TO_CALL,
		CALLING_WITH_EOF_OR_ERROR,
		WAITING_FOR_CALLBACK_WITH_EOF_OR_ERROR,
		EOF_OR_ERROR_ACKNOWLEDGED
	};

	struct Result {
		// Bytes taken from the front of the buffer; negative: the consumer
		// will call `consumed()` later.
		int consumed;
		// The consumer accepts no further input.
		bool end;

		Result() { }
		Result(int _consumed, bool _end)
			: consumed(_consumed),
			  end(_end)
			{ }
	};

	typedef Result (*DataCallback)(Channel *channel, const MemoryKit::mbuf &buffer, int errcode);
	typedef void (*ConsumedCallback)(Channel *channel, unsigned int size);

	// `state` and the event-loop command id of the planned call share one
	// word; command ids never exceed 28 bits.
	unsigned int state: 4;
	unsigned int planId: 28;
	int errcode;
	unsigned int generation;
	unsigned int bytesConsumed;
	MemoryKit::mbuf buffer;
	Context *context;
	DataCallback dataCallback;
	ConsumedCallback consumedCallback;
	Hooks *hooks;

	// Starts ended (EOF_OR_ERROR_ACKNOWLEDGED): refuses input until
	// `reinitialize()`.
	Channel();
	~Channel();

	Channel(const Channel &) = delete;
	Channel &operator=(const Channel &) = delete;

	void setContext(Context *_context) {
		context = _context;
	}

	// Ready for a new use: IDLE, no error. The buffer, planned call and
	// generation are left to `deinitialize()`.
	void reinitialize();
	// Cancels a planned call, releases the buffer and bumps `generation`, so
	// callers on the stack notice. State and error stay until the next
	// `reinitialize()`.
	void deinitialize();

	// Delivers `buffer` (empty = end of stream) under a reference on the
	// owner. Only when `acceptingInput()`. Returns < 0 when the consumer
	// deferred or stopped; producers look at the state afterwards.
	int feed(const MemoryKit::mbuf &buffer);
	int feed(MemoryKit::mbuf &&buffer);
	// The same for producers that already hold a reference on the owner.
	int feedWithoutRefGuard(const MemoryKit::mbuf &buffer);
	int feedWithoutRefGuard(MemoryKit::mbuf &&buffer);
	// Delivers an error (`errcode` != 0). Never on a stopped channel.
	void feedError(int errcode);

	// The consumer's late acknowledgement of a deferred buffer; exactly once
	// per deferral, never from inside the data callback.
	void consumed(unsigned int size, bool end);
	void stop();
	void start();

	bool acceptingInput() const {
		return state == IDLE;
	}

	bool mayAcceptInputLater() const {
		return state >= CALLING && state <= PLANNING_TO_CALL;
	}

	bool ended() const {
		return state >= CALLING_WITH_EOF_OR_ERROR && state <= EOF_OR_ERROR_ACKNOWLEDGED;
	}

	bool isStarted() const {
		return state != STOPPED && state != STOPPED_WHILE_CALLING
			&& state != STOPPED_WHILE_WAITING;
	}

	bool hasError() const {
		return errcode != 0;
	}

	Json::Value inspectAsJson() const;

	// The call loop; entered in CALLING or CALLING_WITH_EOF_OR_ERROR.
	int callDataCallback();
	int callDataCallbackWithoutRefGuard();

private:
	template<typename Buffer> int feedBuffer(Buffer &&buffer);
	void callConsumedCallback();
	void takeConsumed(unsigned int size);
	void planNextActivity();
	void cancelPlannedCall();
	void executeCall();
};

} // namespace ServerKit

#endif
