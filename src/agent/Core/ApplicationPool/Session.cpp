/*
 * Ties one checkout of a process to one connection of its socket. Initiating takes a connection
 * from the socket, new or idle, and close() hands it back and then tells the group through
 * onClose. The accessors read through pointers that close() clears, hence their assertions that
 * the session is still open. Dropping the last reference runs the destructor, which closes
 * whatever is still open, and then returns the memory to the context's pool.
 */
#include <Core/ApplicationPool/Session.h>

#include <cassert>
#include <atomic>
#include <exception>
#include <boost/thread/lock_guard.hpp>

#include <Core/ApplicationPool/Context.h>
#include <Core/ApplicationPool/Group.h>
#include <Core/ApplicationPool/Socket.h>
#include <LoggingKit/Logging.h>
#include <Utils/ScopeGuard.h>

namespace ApplicationPool2 {

Session::Session(Context *_context, const BasicProcessInfo *_processInfo, Socket *_socket)
	: context(_context),
	  processInfo(_processInfo),
	  socket(_socket),
	  refcount(1),
	  closed(false),
	  parkedIn(-1),
	  onInitiateFailure(nullptr),
	  onClose(nullptr),
	  thread(0)
	{ }

Session::~Session() {
	// Qualified because a virtual call in a destructor would not reach a derived class anyway.
	// After an explicit close() this finds no descriptor and `closed` set, so nothing is reported
	// twice.
	Session::close(false, false);
}

void
Session::destroySelf() const {
	Session *self = const_cast<Session *>(this);
	// Copied first, since the member is gone once the destructor has run. The destructor runs
	// before the lock is taken because it may close a connection and call into the group; the lock
	// covers only the return of the memory.
	Context *ctx = context;
	self->~Session();
	boost::lock_guard<boost::mutex> l(ctx->objectPoolSyncher);
	ctx->sessionObjectPool.free(self);
}

void
Session::ref() const {
	refcount.fetch_add(1, std::memory_order_relaxed);
}

void
Session::unref() const {
	// acq_rel rather than a separate fence: the destroying thread sees every
	// write of the others, and ThreadSanitizer can tell.
	if (refcount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
		destroySelf();
	}
}

pid_t
Session::getPid() const {
	assert(!closed);
	return processInfo->pid;
}

StaticString
Session::getGupid() const {
	assert(!closed);
	return processInfo->getGupid();
}

StaticString
Session::getProtocol() const {
	assert(!closed);
	assert(socket != nullptr);
	return socket->protocol;
}

unsigned int
Session::getStickySessionId() const {
	assert(!closed);
	return processInfo->stickySessionId;
}

const ApiKey &
Session::getApiKey() const {
	assert(!closed);
	return processInfo->groupInfo->apiKey;
}

int
Session::fd() const {
	assert(!closed);
	return connection.fd;
}

bool
Session::isClosed() const {
	return closed;
}

Process *
Session::getProcess() const {
	assert(!closed);
	return processInfo->process;
}

void
Session::requestOOBW() {
	assert(!closed);
	// A session of a "noop" checkout has no socket, and its request for out-of-band work is
	// ignored.
	if (socket != nullptr) {
		getGroup()->requestOOBW(ProcessPtr(getProcess()));
	}
}

Group *
Session::getGroup() const {
	assert(!closed);
	return processInfo->groupInfo->group;
}

bool
Session::initiate() {
	return initiateWith(false);
}

bool
Session::initiateWithNewConnection() {
	return initiateWith(true);
}

bool
Session::initiateWith(bool newConnection) {
	assert(!closed);
	// Runs when the checkout below throws, so the group hears of the failure before the caller
	// sees the exception. Once a connection is in hand the guard is cleared.
	ScopeGuard failureGuard([this]() {
		if (onInitiateFailure != nullptr) {
			onInitiateFailure(this);
		}
	});
	Connection checkedOut = newConnection ? socket->checkoutNewConnection()
		: socket->checkoutConnection(thread);
	failureGuard.clear();
	checkedOut.fail = true;
	connection = checkedOut;
	parkedIn = connection.takeEdgeSet();
	return connection.connectedImmediately;
}

bool
Session::initiateWithIdleConnection() {
	assert(!closed);
	Connection idle;
	if (!socket->checkoutIdleConnection(thread, idle)) {
		return false;
	}
	idle.fail = true;
	connection = idle;
	parkedIn = connection.takeEdgeSet();
	return true;
}

bool
Session::reusesConnection() const {
	return connection.reused;
}

bool
Session::connectionServedBefore() const {
	return connection.servedBefore;
}

void
Session::checkinConnection(bool success, bool wantKeepAlive) {
	connection.fail = !success;
	connection.wantKeepAlive = wantKeepAlive;
	Connection toCheckIn = connection;
	// Cleared before the check-in, so that a throw there cannot lead a later close() to hand in
	// the same descriptor again.
	connection.fd = -1;
	try {
		socket->checkinConnection(toCheckIn, thread);
	} catch (const std::exception &e) {
		P_WARN("Cannot close the connection of a session with process "
			<< processInfo->pid << ": " << e.what());
	}
}

void
Session::close(bool success, bool wantKeepAlive) {
	if (connection.fd != -1) {
		checkinConnection(success, wantKeepAlive);
	}
	if (!closed) {
		// The group reads the session (its process and socket) in onClose.
		if (onClose != nullptr) {
			// Must come before `closed` is set and the pointers are cleared: getProcess() and
			// getGroup() assert an open session and read through processInfo.
			onClose(this);
		}
		closed = true;
	}
	processInfo = nullptr;
	socket = nullptr;
}

} // namespace ApplicationPool2
