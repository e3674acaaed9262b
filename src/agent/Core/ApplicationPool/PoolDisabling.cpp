// Disabling a process on an administrator's request, waiting for the
// answer when the group defers it.
#include <boost/bind/bind.hpp>

#include <Core/ApplicationPool/Pool.h>

namespace ApplicationPool2 {

DisableResult
Pool::disableProcess(const StaticString &gupid) {
	DisableWaitTicketPtr ticket = std::make_shared<DisableWaitTicket>();
	PoolLock l(syncher);
	ProcessPtr process = findProcessByGupid(gupid, false);
	if (process == nullptr) {
		return DR_ALREADY_DISABLED;
	}
	Group *group = process->getGroup();
	DisableResult result = group->disable(process,
		boost::bind(syncDisableProcessCallback,
			boost::placeholders::_1, boost::placeholders::_2, ticket));
	group->verifyInvariants();
	group->verifyExpensiveInvariants();
	if (result != DR_PENDING) {
		return result;
	}
	l.unlock();

	boost::unique_lock<boost::mutex> tl(ticket->syncher);
	while (!ticket->done) {
		ticket->cond.wait(tl);
	}
	return ticket->result;
}

} // namespace ApplicationPool2
