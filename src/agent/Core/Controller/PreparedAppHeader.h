// Core::PreparedAppHeader: the session-protocol header of a request that
// waits for a session, built on the request's own controller thread so
// that the thread that frees a session for it can send it to the process
// at once. Without it the process idles until the controller's loop has
// woken up for the hand-over, which on a busy machine is most of a
// request's turnaround.
//
// Ownership moves with the state, by compare-and-swap from READY only:
// - the controller prepares the data and publishes it (NONE -> READY);
// - the thread that hands a session over claims it (READY -> CLAIMED) and
//   may then send it, recording what it did in `initiated` and `sent`
//   before it queues the hand-over on the controller's loop (that queue
//   carries those fields to the controller); when the process has no idle
//   connection it gives the header back untouched (CLAIMED -> READY), for
//   the controller to send;
// - a request that ends while it waits withdraws it (READY -> WITHDRAWN),
//   so that nothing is sent for a client that has gone.
// The controller touches the data again only once the hand-over has run,
// or at its next checkout.
#ifndef _CORVANE_CORE_CONTROLLER_PREPARED_APP_HEADER_H_
#define _CORVANE_CORE_CONTROLLER_PREPARED_APP_HEADER_H_

#include <atomic>
#include <string>

namespace Core {

struct PreparedAppHeader {
	enum State: unsigned char {
		NONE,
		READY,
		CLAIMED,
		WITHDRAWN
	};

	std::atomic<unsigned char> state;
	// The whole header; the connect password's bytes at `passwordOffset`
	// are blank until the session's process is known.
	std::string data;
	unsigned int passwordOffset;
	// Size of the decoded "!~CORVANE_ENV_VARS" block at the data's end
	// (for the redacted debug dump).
	unsigned int environmentSize;

	// Set by the claimer: the session was initiated with an idle
	// connection, and the first `sent` bytes of `data` went out on it.
	bool initiated;
	unsigned int sent;

	PreparedAppHeader()
		: state(NONE),
		  passwordOffset(0),
		  environmentSize(0),
		  initiated(false),
		  sent(0)
		{ }

	// On the controller's thread, while no claimer can hold it.
	void reset() {
		state.store(NONE, std::memory_order_relaxed);
		initiated = false;
		sent = 0;
	}

	void publish() {
		state.store(READY, std::memory_order_release);
	}

	bool claim() {
		return moveFromReady(CLAIMED);
	}

	bool withdraw() {
		return moveFromReady(WITHDRAWN);
	}

	// By the claimer, which has changed nothing.
	void giveBack() {
		state.store(READY, std::memory_order_release);
	}

private:
	bool moveFromReady(State to) {
		unsigned char expected = READY;
		return state.compare_exchange_strong(expected, to,
			std::memory_order_acq_rel, std::memory_order_acquire);
	}
};

} // namespace Core

#endif
