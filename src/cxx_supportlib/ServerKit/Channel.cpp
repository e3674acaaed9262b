/*
 * Passes one buffer at a time from a producer to a data callback, which may consume it in parts,
 * at once or later through consumed(). An empty buffer stands for the end of the data or an error.
 * feed() starts the callback loop; the consumed callback then tells the producer how much was
 * taken. stop() and start() suspend and resume delivery, and work resumed outside the loop goes
 * through the event loop's command queue. The state field ties these calls together, and a
 * generation counter reveals a deinitialisation during a callback.
 */
#include <ServerKit/Channel.h>
#include <ServerKit/Context.h>
#include <boost/bind/bind.hpp>
#include <cassert>
#include <utility>
#include <ServerKit/Invariants.h>

namespace ServerKit {

using MemoryKit::mbuf;

#define CHANNEL_UNKNOWN_STATE() P_BUG("Unknown state" << (int) state)

// A new channel counts as ended until reinitialize() makes it IDLE.
Channel::Channel()
	: state(EOF_OR_ERROR_ACKNOWLEDGED),
	  planId(0),
	  errcode(0),
	  generation(0),
	  bytesConsumed(0),
	  context(nullptr),
	  dataCallback(nullptr),
	  consumedCallback(nullptr),
	  hooks(nullptr)
	{ }

Channel::~Channel() {
	cancelPlannedCall();
}

void
Channel::reinitialize() {
	state = IDLE;
	errcode = 0;
	bytesConsumed = 0;
}

void
Channel::deinitialize() {
	// The planned call holds a bare pointer to this channel, so it must not outlive this use.
	cancelPlannedCall();
	buffer = mbuf();
	// Tells a callDataCallbackWithoutRefGuard() still on the stack that the fields are no longer
	// its own.
	generation++;
}

void
Channel::cancelPlannedCall() {
	if (context != nullptr && planId != 0) {
		context->libev->cancelCommand(planId);
	}
	planId = 0;
}

int
Channel::feed(const mbuf &_buffer) {
	RefGuard guard(hooks, this, __FILE__, __LINE__);
	return feedWithoutRefGuard(_buffer);
}

int
Channel::feed(mbuf &&_buffer) {
	RefGuard guard(hooks, this, __FILE__, __LINE__);
	return feedWithoutRefGuard(std::move(_buffer));
}

int
Channel::feedWithoutRefGuard(const mbuf &_buffer) {
	return feedBuffer(_buffer);
}

int
Channel::feedWithoutRefGuard(mbuf &&_buffer) {
	return feedBuffer(std::move(_buffer));
}

template<typename Buffer>
int
Channel::feedBuffer(Buffer &&_buffer) {
	SKIT_ASSERT_EQ(state, 0);
	SKIT_ASSERT_EQ(bytesConsumed, 0);
	// The emptiness test must come first, as the next line may move the buffer's contents away.
	state = _buffer.empty() ? CALLING_WITH_EOF_OR_ERROR : CALLING;
	buffer = std::forward<Buffer>(_buffer);
	return callDataCallbackWithoutRefGuard();
}

// Only an IDLE channel passes the error to the data callback. If a call is planned, running or
// awaited, the channel ends at once and the consumed callback reports what was taken so far;
// consumed() may not be called after that.
void
Channel::feedError(int _errcode) {
	assert(_errcode != 0);
	switch (state) {
	case IDLE: {
		RefGuard guard(hooks, this, __FILE__, __LINE__);
		errcode = _errcode;
		state = CALLING_WITH_EOF_OR_ERROR;
		callDataCallbackWithoutRefGuard();
		break;
	}
	case PLANNING_TO_CALL:
		cancelPlannedCall();
		// Fall through.
	case CALLING:
	case WAITING_FOR_CALLBACK:
	case CALLING_WITH_EOF_OR_ERROR:
	case WAITING_FOR_CALLBACK_WITH_EOF_OR_ERROR:
		errcode = _errcode;
		state = EOF_OR_ERROR_ACKNOWLEDGED;
		callConsumedCallback();
		break;
	case STOPPED:
	case STOPPED_WHILE_CALLING:
	case STOPPED_WHILE_WAITING:
		P_BUG("May not call feedError() while in the STOPPED, STOPPED_WHILE_CALLING "
			"or STOPPED_WHILE_WAITING state");
		break;
	case EOF_OR_ERROR_ACKNOWLEDGED:
		errcode = _errcode;
		break;
	default:
		CHANNEL_UNKNOWN_STATE();
	}
}

// Completes a data callback that returned a negative count. Unless the channel ended, any rest is
// offered again from the event loop, not from inside this call.
void
Channel::consumed(unsigned int size, bool end) {
	assert(state != IDLE);
	assert(state != CALLING);
	assert(state != STOPPED);
	assert(state != STOPPED_WHILE_CALLING);
	assert(state != PLANNING_TO_CALL);
	assert(state != CALLING_WITH_EOF_OR_ERROR);
	assert(state != EOF_OR_ERROR_ACKNOWLEDGED);
	switch (state) {
	case WAITING_FOR_CALLBACK:
		takeConsumed(size);
		if (end) {
			state = EOF_OR_ERROR_ACKNOWLEDGED;
			callConsumedCallback();
		} else {
			planNextActivity();
		}
		break;
	case STOPPED_WHILE_WAITING:
		takeConsumed(size);
		if (end) {
			state = EOF_OR_ERROR_ACKNOWLEDGED;
			callConsumedCallback();
		} else {
			// Progress stays in bytesConsumed, unreported, until start() resumes the channel.
			state = STOPPED;
		}
		break;
	case WAITING_FOR_CALLBACK_WITH_EOF_OR_ERROR:
		takeConsumed(size);
		state = EOF_OR_ERROR_ACKNOWLEDGED;
		callConsumedCallback();
		break;
	default:
		CHANNEL_UNKNOWN_STATE();
	}
}

void
Channel::stop() {
	switch (state) {
	case IDLE:
		state = STOPPED;
		break;
	case CALLING:
		state = STOPPED_WHILE_CALLING;
		break;
	case WAITING_FOR_CALLBACK:
		state = STOPPED_WHILE_WAITING;
		break;
	case PLANNING_TO_CALL:
		cancelPlannedCall();
		state = STOPPED;
		break;
	case STOPPED:
	case STOPPED_WHILE_CALLING:
	case STOPPED_WHILE_WAITING:
	// Delivery of an end or error cannot be stopped.
	case CALLING_WITH_EOF_OR_ERROR:
	case WAITING_FOR_CALLBACK_WITH_EOF_OR_ERROR:
	case EOF_OR_ERROR_ACKNOWLEDGED:
		break;
	default:
		CHANNEL_UNKNOWN_STATE();
	}
}

void
Channel::start() {
	switch (state) {
	case STOPPED:
		// With nothing left in the buffer, this runs the consumed callback before start() returns.
		planNextActivity();
		break;
	case STOPPED_WHILE_CALLING:
		state = CALLING;
		break;
	case STOPPED_WHILE_WAITING:
		state = WAITING_FOR_CALLBACK;
		break;
	case IDLE:
	case CALLING:
	case WAITING_FOR_CALLBACK:
	case PLANNING_TO_CALL:
	case CALLING_WITH_EOF_OR_ERROR:
	case WAITING_FOR_CALLBACK_WITH_EOF_OR_ERROR:
	case EOF_OR_ERROR_ACKNOWLEDGED:
		break;
	default:
		CHANNEL_UNKNOWN_STATE();
	}
}

int
Channel::callDataCallback() {
	RefGuard guard(hooks, this, __FILE__, __LINE__);
	return callDataCallbackWithoutRefGuard();
}

// Returns -1 when the data is not settled yet, because the callback finishes later or the channel
// was stopped, and 0 once it is. With 100 bytes fed, a callback that takes 30 is called again with
// 70; if it takes those, the channel becomes IDLE and the consumed callback gets 100.
int
Channel::callDataCallbackWithoutRefGuard() {
	unsigned int origGeneration = generation;
	assert(state == CALLING || state == CALLING_WITH_EOF_OR_ERROR);
	assert(state != CALLING || !buffer.empty());
	assert(state != CALLING_WITH_EOF_OR_ERROR || buffer.empty());

	while (true) {
		Result result = dataCallback(this, mbuf(buffer), errcode);
		if (generation != origGeneration) {
			// Deinitialised by the callback: the fields may already serve
			// the owner's next use.
			return bytesConsumed;
		}

		assert(state != IDLE);
		assert(state != WAITING_FOR_CALLBACK);
		assert(state != STOPPED);
		assert(state != STOPPED_WHILE_WAITING);
		assert(state != PLANNING_TO_CALL);
		assert(state != WAITING_FOR_CALLBACK_WITH_EOF_OR_ERROR);

		// Compared as int, so that a negative result, meaning "not finished yet", stays negative.
		if (result.consumed > (int) buffer.size()) {
			result.consumed = (int) buffer.size();
		}

		if (result.consumed < 0) {
			switch (state) {
			case CALLING:
				state = WAITING_FOR_CALLBACK;
				break;
			case STOPPED_WHILE_CALLING:
				state = STOPPED_WHILE_WAITING;
				break;
			case CALLING_WITH_EOF_OR_ERROR:
			case EOF_OR_ERROR_ACKNOWLEDGED:
				state = WAITING_FOR_CALLBACK_WITH_EOF_OR_ERROR;
				break;
			default:
				CHANNEL_UNKNOWN_STATE();
			}
			return -1;
		}

		takeConsumed((unsigned int) result.consumed);
		switch (state) {
		case CALLING:
			if (result.end) {
				state = EOF_OR_ERROR_ACKNOWLEDGED;
			} else if (buffer.empty()) {
				state = IDLE;
			} else if (hooks == nullptr || hooks->impl == nullptr
				|| hooks->impl->hook_isConnected(hooks, this))
			{
				// Offer the rest at once, before the producer regains
				// control.
				continue;
			}
			// Else the owner is gone: report progress and leave the
			// channel CALLING until the owner deinitialises it.
			callConsumedCallback();
			return 0;
		case STOPPED_WHILE_CALLING:
			if (result.end) {
				state = EOF_OR_ERROR_ACKNOWLEDGED;
				callConsumedCallback();
				return 0;
			}
			// `start()` continues from here.
			state = STOPPED;
			return -1;
		case CALLING_WITH_EOF_OR_ERROR:
			state = EOF_OR_ERROR_ACKNOWLEDGED;
			callConsumedCallback();
			return 0;
		case EOF_OR_ERROR_ACKNOWLEDGED:
			// An error fed while the callback ran already reported it.
			return 0;
		default:
			CHANNEL_UNKNOWN_STATE();
			return -1;
		}
	}
}

void
Channel::callConsumedCallback() {
	unsigned int size = bytesConsumed;
	// Reset before the callback, which may feed the next buffer at once; feedBuffer() requires a
	// zero count. For the same reason callers set the final state first.
	bytesConsumed = 0;
	if (consumedCallback != nullptr) {
		consumedCallback(this, size);
	}
}

// Caps the size at what is left: of 100 bytes, taking 30 and then 200 counts 30 and 70.
void
Channel::takeConsumed(unsigned int size) {
	if (size >= buffer.size()) {
		bytesConsumed += buffer.size();
		buffer = mbuf();
	} else {
		bytesConsumed += size;
		buffer = mbuf(buffer, size);
	}
}

void
Channel::planNextActivity() {
	if (buffer.empty()) {
		state = IDLE;
		callConsumedCallback();
	} else {
		state = PLANNING_TO_CALL;
		planId = context->libev->runLater(boost::bind(&Channel::executeCall, this));
	}
}


void
Channel::executeCall() {
	if (planId == 0) {
		// Cancelled (stop, error, deinitialisation) after the loop had
		// already taken this call off its queue in the current batch,
		// when cancelCommand() can no longer stop it.
		return;
	}
	SKIT_ASSERT_EQ(state, 6);
	// Cleared before the callback, so that a later cancelPlannedCall() does not try to cancel a
	// command that has already run.
	planId = 0;
	state = CALLING;
	callDataCallback();
}

Json::Value
Channel::inspectAsJson() const {
	Json::Value doc;
	// Also true for a stopped or ended channel, not just during a callback.
	doc["callback_in_progress"] = state != IDLE;
	if (errcode != 0) {
		doc["error"] = errcode;
		doc["error_acked"] = state == EOF_OR_ERROR_ACKNOWLEDGED;
	} else if (ended()) {
		doc["ended"] = true;
		doc["end_acked"] = state == EOF_OR_ERROR_ACKNOWLEDGED;
	}
	return doc;
}

} // namespace ServerKit
