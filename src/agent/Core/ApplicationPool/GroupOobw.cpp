// Out-of-band work: a process whose response asked for it is taken out of
// routing (disabled), sent one "OOBW" request on an "OOBW request thread for
// process " thread, and put back into routing afterwards. The group option
// "max_out_of_band_work_instances" limits how many of its processes do it
// at once.
#include <cassert>
#include <cstdlib>
#include <boost/bind/bind.hpp>

#include <Core/ApplicationPool/Group.h>
#include <Core/ApplicationPool/Pool.h>
#include <Exceptions.h>
#include <IOTools/MessageIO.h>
#include <IOTools/TimedIO.h>
#include <LoggingKit/Logging.h>
#include <Utils/ScopeGuard.h>
#include <qel/interruption.h>

namespace ApplicationPool2 {

using namespace std;

namespace {

void
sendToDebugger(const Pool::DebugSupportPtr &debug, const char *message) {
	if (debug != nullptr && debug->oobw) {
		debug->debugger->send(message);
	}
}

void
closeOobwConnection(Connection *connection) {
	try {
		connection->close();
	} catch (const SystemException &e) {
		P_WARN("Cannot close the out-of-band work connection: " << e.what());
	}
}

} // namespace

void
Group::requestOOBW(const ProcessPtr &process) {
	PoolLock lock(pool->syncher);
	if (isAlive() && process->isAlive()
	 && process->oobwStatus == Process::OOBW_NOT_ACTIVE)
	{
		process->oobwStatus = Process::OOBW_REQUESTED;
	}
}

bool
Group::oobwAllowed() const {
	unsigned int inProgress = 0;
	for (const ProcessPtr &process: disablingProcesses) {
		if (process->oobwStatus == Process::OOBW_IN_PROGRESS) {
			inProgress++;
		}
	}
	for (const ProcessPtr &process: disabledProcesses) {
		if (process->oobwStatus == Process::OOBW_IN_PROGRESS) {
			inProgress++;
		}
	}
	return inProgress < options.maxOutOfBandWorkInstances;
}

bool
Group::shouldInitiateOobw(Process *process) const {
	return process->oobwStatus == Process::OOBW_REQUESTED
		&& process->enabled != Process::DETACHED
		&& process->isAlive()
		&& oobwAllowed();
}

void
Group::maybeInitiateOobw(Process *process) {
	if (shouldInitiateOobw(process)) {
		initiateOobw(ProcessPtr(process));
	}
}

void
Group::initiateOobw(const ProcessPtr &process) {
	assert(process->oobwStatus == Process::OOBW_REQUESTED);
	process->oobwStatus = Process::OOBW_IN_PROGRESS;

	if (process->enabled == Process::ENABLED
	 || process->enabled == Process::DISABLING)
	{
		// Only a process that this work takes out of routing itself goes
		// back afterwards; somebody else's disable stands.
		process->oobwReenables = process->enabled == Process::ENABLED;
		P_DEBUG("Disabling process " << process->inspect() << " in preparation for OOBW");
		DisableResult result = disable(process,
			boost::bind(&Group::lockAndMaybeInitiateOobw, this,
				boost::placeholders::_1, boost::placeholders::_2,
				shared_from_this()));
		switch (result) {
		case DR_DONE:
			break;
		case DR_ALREADY_DISABLED:
		case DR_ERROR:
			P_DEBUG("Out-of-band work for process " << process->inspect()
				<< " aborted because the process could not be disabled");
			process->oobwStatus = Process::OOBW_NOT_ACTIVE;
			process->oobwReenables = false;
			return;
		case DR_PENDING:
			return;
		default:
			P_BUG("Unexpected disable() result " << (int) result);
		}
	}

	assert(process->enabled == Process::DISABLED);
	assert(process->sessions == 0);
	P_DEBUG("Initiating OOBW request for process " << process->inspect());
	// Described now: the thread may outlive the process's life.
	string description = process->inspect();
	interruptableThreads.create_thread(
		boost::bind(spawnThreadOOBWRequest, shared_from_this(), process, description),
		"OOBW request thread for process " + description,
		THREAD_STACK_SIZE);
}

void
Group::lockAndMaybeInitiateOobw(const ProcessPtr &process, DisableResult result,
	GroupPtr self)
{
	(void) self;
	ActionList actions;
	PoolLock lock(pool->syncher);
	if (!process->isAlive() || !isAlive()) {
		return;
	}
	assert(process->oobwStatus == Process::OOBW_IN_PROGRESS);

	if (result != DR_DONE) {
		P_DEBUG("Out-of-band work for process " << process->inspect()
			<< " aborted because the process could not be disabled");
		endOobw(process, actions);
	} else if (process->enabled == Process::DISABLED) {
		P_DEBUG("Process " << process->inspect() << " disabled; proceeding "
			<< "with out-of-band work");
		process->oobwStatus = Process::OOBW_REQUESTED;
		if (shouldInitiateOobw(process.get())) {
			initiateOobw(process);
		} else {
			P_DEBUG("Out-of-band work for process " << process->inspect()
				<< " aborted because the process no longer requests out-of-band work");
			endOobw(process, actions);
		}
	} else {
		P_DEBUG("Out-of-band work for process " << process->inspect()
			<< " aborted because the process was reenabled after disabling");
		endOobw(process, actions);
	}
	lock.unlock();
	runAllActions(actions);
}

void
Group::endOobw(const ProcessPtr &process, ActionList &actions) {
	process->oobwStatus = Process::OOBW_NOT_ACTIVE;
	bool reenable = process->oobwReenables;
	process->oobwReenables = false;
	if (reenable && process->enabled == Process::DISABLED) {
		enable(process, actions);
		assignSessionsToGetWaiters(actions);
		// Left idle, it may be what a waiter of another group needs.
		pool->handOnFreedCapacity(actions);
	}
}

void
Group::spawnThreadOOBWRequest(GroupPtr self, ProcessPtr process, string description) {
	qel::this_thread::disable_interruption di;
	qel::this_thread::disable_syscall_interruption dsi;
	Pool *pool = self->pool;
	Pool::DebugSupportPtr debug = pool->debugSupport;

	P_DEBUG("Performing OOBW request for process " << description);
	if (debug != nullptr && debug->oobw) {
		debug->debugger->send("OOBW request about to start");
		debug->messages->recv("Proceed with OOBW request");
	}

	Socket *socket;
	{
		PoolLock lock(pool->syncher);
		if (!process->isAlive() || process->enabled == Process::DETACHED
		 || !self->isAlive())
		{
			return;
		}
		if (process->enabled != Process::DISABLED) {
			P_INFO("Out-of-Band Work canceled: process " << process->inspect()
				<< " was concurrently re-enabled.");
			sendToDebugger(debug, "OOBW request canceled");
			return;
		}
		assert(process->oobwStatus == Process::OOBW_IN_PROGRESS);
		assert(process->sessions == 0);
		socket = process->findSocketsAcceptingHttpRequestsAndWithLowestBusyness();
	}

	try {
		qel::this_thread::restore_interruption ri(di);
		qel::this_thread::restore_syscall_interruption rsi(dsi);
		if (socket == nullptr) {
			// A spawn result without such a socket fails; keep the process
			// serving all the same.
			throw RuntimeException("Process " + description
				+ " has no socket that accepts requests");
		}
		self->performOobwRequest(process, socket);
	} catch (const qel::thread_interrupted &) {
		return;
	} catch (const boost::thread_interrupted &) {
		return;
	} catch (const qel::tracable_exception &e) {
		// Connect, write and wait failures, a write that ran out of time.
		P_ERROR("*** ERROR: " << e.what() << "\n" << e.backtrace());
	}

	ActionList actions;
	{
		PoolLock lock(pool->syncher);
		if (!process->isAlive() || !self->isAlive()) {
			return;
		}
		self->endOobw(process, actions);
		pool->fullVerifyInvariants();
		self->initiateNextOobwRequest();
	}
	runAllActions(actions);
	P_DEBUG("Finished OOBW request for process " << description);
	sendToDebugger(debug, "OOBW request finished");
}

// Sends the request and waits, within the pool's budget, until the process
// answers or closes the connection; the answer is not read. The connection
// is made for this request alone and closed however the exchange ends:
// it is never counted among the socket's connections, which the process's
// clean-up requires to be idle.
void
Group::performOobwRequest(const ProcessPtr &process, Socket *socket) {
	unsigned long long timeout = pool->oobwRequestTimeout;
	Connection connection = socket->connect();
	ScopeGuard guard(boost::bind(closeOobwConnection, &connection));

	(void) process;
	// Fixed for the group's life: readable without the lock.
	StaticString apiKey = getApiKey().toStaticString();
	char sizeField[Uint32Message::SIZE];
	StaticString data[] = {
		StaticString(sizeField, sizeof(sizeField)),
		StaticString("REQUEST_METHOD", sizeof("REQUEST_METHOD")),
		StaticString("OOBW", sizeof("OOBW")),
		StaticString("CORVANE_CONNECT_PASSWORD", sizeof("CORVANE_CONNECT_PASSWORD")),
		apiKey,
		StaticString("", 1)
	};
	boost::uint32_t size = 0;
	for (unsigned int i = 1; i < sizeof(data) / sizeof(StaticString); i++) {
		size += data[i].size();
	}
	Uint32Message::generate(sizeField, size);
	gatheredWrite(connection.fd, data, sizeof(data) / sizeof(StaticString), &timeout);
	waitUntilReadable(connection.fd, &timeout);
}

void
Group::initiateNextOobwRequest() {
	for (const ProcessPtr &process: enabledProcesses) {
		if (shouldInitiateOobw(process.get())) {
			// Copied: initiateOobw takes it out of this list.
			initiateOobw(ProcessPtr(process));
			return;
		}
	}
}

} // namespace ApplicationPool2
