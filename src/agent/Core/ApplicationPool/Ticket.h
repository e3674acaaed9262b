// ApplicationPool2::Ticket: the rendezvous by which a thread waits for a
// checkout synchronously. Lives on the waiting thread's stack; its mutex is
// taken by that thread and by the callback's thread only.
//
// Use: clear both pointers, asyncGet with ticketCallback (user data: the
// ticket, lockNow true), then wait() in the same thread.
#ifndef _CORVANE_APPLICATION_POOL_TICKET_H_
#define _CORVANE_APPLICATION_POOL_TICKET_H_

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <Core/ApplicationPool/AbstractSession.h>
#include <Core/ApplicationPool/ExceptionPtr.h>

namespace ApplicationPool2 {

struct Ticket {
	boost::mutex syncher;
	boost::condition_variable cond;
	SessionPtr session;
	ExceptionPtr exception;

	Ticket() { }
	Ticket(const Ticket &) = delete;
	Ticket &operator=(const Ticket &) = delete;

	// A GetCallback function: stores the session when there is one, else the
	// exception, and wakes the waiter once. `userData` is the ticket.
	static void ticketCallback(const SessionPtr &session, const ExceptionPtr &e,
		void *userData);

	// Blocks until the callback ran; returns the session and clears the
	// ticket's reference, or rethrows the stored exception in its own type.
	SessionPtr wait();
};

} // namespace ApplicationPool2

#endif
