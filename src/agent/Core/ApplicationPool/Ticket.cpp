/*
 * Passes one checkout result from the callback's thread to the waiting thread, through two
 * pointers guarded by the ticket's mutex.
 */
#include <Core/ApplicationPool/Ticket.h>

#include <Core/ApplicationPool/ErrorTransport.h>

namespace ApplicationPool2 {

void
Ticket::ticketCallback(const SessionPtr &session, const ExceptionPtr &e, void *userData) {
	Ticket *ticket = static_cast<Ticket *>(userData);
	boost::lock_guard<boost::mutex> l(ticket->syncher);
	if (session != nullptr) {
		ticket->session = session;
	} else {
		ticket->exception = e;
	}
	// Notifying under the lock keeps the waiter from returning, and its stack-held ticket from
	// ending, before `cond` has been used.
	ticket->cond.notify_one();
}

SessionPtr
Ticket::wait() {
	boost::unique_lock<boost::mutex> l(syncher);
	// The condition is tested before waiting because the callback may already have run, and again
	// after each wake-up because wake-ups can be spurious.
	while (session == nullptr && exception == nullptr) {
		cond.wait(l);
	}
	if (session == nullptr) {
		ExceptionPtr e = exception;
		exception.reset();
		l.unlock();
		rethrowException(e);
	}
	SessionPtr result;
	result.swap(session);
	return result;
}

} // namespace ApplicationPool2
