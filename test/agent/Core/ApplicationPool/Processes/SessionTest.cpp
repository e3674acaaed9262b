// Sessions on a real Unix listener: connection reuse, closing, the group's
// callbacks, a failed initiate and a failing close.
#include <atomic>
#include <fcntl.h>
#include <boost/thread/thread.hpp>
#include <unistd.h>

#include <Core/ApplicationPool/Session.h>
#include <Exceptions.h>

#include "ProcessFixture.h"

using namespace ApplicationPool2;
using namespace TestSupport;

namespace {

// Takes sessions from a process with one socket of concurrency 1, backed by the fixture's own
// listener. checkout() gets a session and attaches the callbacks, initiate() connects it, and
// close() or dropping the last reference ends it and runs the close callback, which gives the slot
// back to the process. The callbacks are free functions, so they report through global counters
// that the constructor sets to zero for each test.
int closeCalls;
int initiateFailureCalls;

// Without sessionClosed() the process would stay full, and the next checkout would get no session.
void
onClose(Session *session) {
	closeCalls++;
	session->getProcess()->sessionClosed(session);
}

// Only counts: the slot stays taken until the session is closed.
void
onInitiateFailure(Session *session) {
	(void) session;
	initiateFailureCalls++;
}

// fcntl() fails on a closed descriptor. The answer holds only until something else opens a
// descriptor and receives the same number.
bool
isOpen(int fd) {
	return fcntl(fd, F_GETFD) != -1;
}

class SessionTest: public ProcessFixture {
protected:
	// Declared before the listener, whose socket path is built from it, and therefore also
	// destroyed after it.
	TempDir dir;
	UnixListener listener;
	ProcessPtr process;

	SessionTest()
		: listener(dir.file("app.sock"))
	{
		closeCalls = 0;
		initiateFailureCalls = 0;
		Json::Value sockets(Json::arrayValue);
		sockets.append(socketJson(listener.address(), 1));
		process = Process::create(&groupInfo, 1, processJson(0, sockets));
	}

	// The previous session must be closed first, since newSession() returns null on a full process
	// and the pointer is used unchecked.
	SessionPtr checkout() {
		SessionPtr session = process->newSession();
		Session *s = static_cast<Session *>(session.get());
		s->onClose = onClose;
		s->onInitiateFailure = onInitiateFailure;
		return session;
	}
};

TEST_F(SessionTest, AKeptConnectionServesTheNextSession) {
	SessionPtr first = checkout();
	bool immediately = first->initiate();
	int fd = first->fd();
	// The arguments are success and keep-alive; both must be true for the connection to be kept.
	first->close(true, true);
	EXPECT_TRUE(first->isClosed());
	EXPECT_TRUE(isOpen(fd));
	EXPECT_EQ(1, closeCalls);

	SessionPtr second = checkout();
	EXPECT_EQ(immediately, second->initiate());
	// The same descriptor number, seen open in between, shows that the connection was reused.
	EXPECT_EQ(fd, second->fd());
	second->close(false, false);
	EXPECT_FALSE(isOpen(fd));
}

TEST_F(SessionTest, AFailedOrUnwantedConnectionIsClosed) {
	const bool cases[][2] = { { false, true }, { true, false } };
	for (const bool *c: cases) {
		SCOPED_TRACE(std::string("success ") + (c[0] ? "true" : "false")
			+ ", keep-alive " + (c[1] ? "true" : "false"));
		SessionPtr session = checkout();
		session->initiate();
		int fd = session->fd();
		session->close(c[0], c[1]);
		EXPECT_FALSE(isOpen(fd));
		// The connection must also leave the socket's count, not just have its descriptor closed.
		EXPECT_EQ(0, process->getSockets()[0].totalConnections);
	}
}

TEST_F(SessionTest, ADroppedSessionClosesOnceAndASecondCloseDoesNothing) {
	SessionPtr session = checkout();
	session->initiate();
	int fd = session->fd();
	session.reset();
	EXPECT_EQ(1, closeCalls);
	EXPECT_FALSE(isOpen(fd));
	EXPECT_EQ(0, process->sessions);

	SessionPtr twice = checkout();
	twice->close(true, true);
	twice->close(true, true);
	EXPECT_EQ(2, closeCalls);
	// One for the dropped session and one for the session closed twice.
	EXPECT_EQ(1u + 1u, process->processed);
}

TEST_F(SessionTest, InitiateWhereNothingListensTellsTheGroupFirst) {
	std::string nobodyListens = "unix:" + dir.file("nobody-listens");
	Json::Value sockets(Json::arrayValue);
	sockets.append(socketJson(nobodyListens, 1));
	// Replaces the fixture's process, so that checkout() hands out a session for the dead address.
	process = Process::create(&groupInfo, 1, processJson(0, sockets));
	SessionPtr session = checkout();
	EXPECT_THROW(session->initiate(), SystemException);
	EXPECT_EQ(1, initiateFailureCalls);
	// A failed initiate does not close the session; the caller still has to, and only then does
	// the close callback run.
	EXPECT_EQ(0, closeCalls);
	session->close(false, false);
	EXPECT_EQ(1, closeCalls);
}

TEST_F(SessionTest, UseAfterCloseAborts) {
	SessionPtr session = checkout();
	session->close(true, false);
	EXPECT_DEATH(session->fd(), "!closed");
}

TEST_F(SessionTest, AFailingCloseIsLoggedAndStillTellsTheGroup) {
	// The descriptor closed behind the session's back: its own close fails.
	SessionPtr session = checkout();
	session->initiate();
	::close(session->fd());
	// Closing the descriptor again fails with EBADF, and that error must not keep the slot from
	// being freed.
	session->close(false, false);
	EXPECT_EQ(1, closeCalls);
	EXPECT_EQ(0, process->sessions);

	SessionPtr dropped = checkout();
	dropped->initiate();
	::close(dropped->fd());
	// The same failure on the destructor's path, where an escaping exception would terminate the
	// program.
	dropped.reset();
	EXPECT_EQ(2, closeCalls);
}

} // namespace

namespace {

// Atomic because the callback runs on whichever thread closes the session.
std::atomic<int> threadedCloseCalls(0);

void
onCloseCounted(Session *session) {
	threadedCloseCalls++;
	session->getProcess()->sessionClosed(session);
}

TEST_F(SessionTest, TheLastReferencesMayBeDroppedOnOtherThreads) {
	// A spawned process and its sessions, released by other threads than
	// the one that made them (as request controllers and spawner threads do).
	ProcessPtr spawned = spawnProcess();
	for (int i = 0; i < 20; i++) {
		SessionPtr session = spawned->newSession();
		static_cast<Session *>(session.get())->onClose = onCloseCounted;
		session->initiate();
		// Each thread is given one reference and the test keeps none, so either thread may be the
		// one that destroys the session.
		SessionPtr copy = session;
		boost::thread closer([moved = std::move(session)]() mutable {
			moved->close(true, true);
			moved.reset();
		});
		boost::thread dropper([moved = std::move(copy)]() mutable {
			moved.reset();
		});
		// Both threads must finish before the next round, which needs the process's slot free
		// again.
		closer.join();
		dropper.join();
	}
	EXPECT_EQ(20, threadedCloseCalls.load());
	// Exactly one per round: the drop that follows a close must not count a second time.
	EXPECT_EQ(20u, spawned->processed);
	boost::thread killer([process = std::move(spawned)]() mutable {
		Process::forceTriggerShutdownAndCleanup(process.get());
		process.reset();
	});
	killer.join();
}

} // namespace

namespace {

TEST_F(SessionTest, ARequestTravelsOverTheSessionsDescriptor) {
	SessionPtr session = checkout();
	session->initiate();
	EXPECT_EQ("session", session->getProtocol().toString());
	// A session-protocol header: 4-byte big-endian length, then NUL-
	// terminated names and values.
	const char payload[] = "REQUEST_METHOD\0GET\0PATH_INFO\0/\0";
	// Leaves out the NUL that the compiler appends, but keeps the one written after "/": 15 + 4 +
	// 10 + 2 = 31 bytes. That fits the last length byte, so the other three stay 0.
	const unsigned int size = sizeof(payload) - 1;
	unsigned char header[4] = { 0, 0, 0, (unsigned char) size };
	ASSERT_EQ(4, write(session->fd(), header, 4));
	ASSERT_EQ((ssize_t) size, write(session->fd(), payload, size));

	// The kernel completes the connection and buffers the data before anyone accepts, so writing
	// first does not block.
	int app = listener.acceptOne();
	char received[4 + sizeof(payload)];
	// A stream keeps no write boundaries: one read returns both writes, 4 + 31 = 35 bytes.
	ASSERT_EQ((ssize_t) (4 + size), read(app, received, sizeof(received)));
	EXPECT_EQ(std::string(payload, size), std::string(received + 4, size));
	const char response[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
	ASSERT_EQ((ssize_t) sizeof(response) - 1, write(app, response, sizeof(response) - 1));
	::close(app);

	char answer[64];
	ssize_t n = read(session->fd(), answer, sizeof(answer));
	// A failed read gives -1, which as a string length would turn into a huge number, so it is
	// replaced by 0.
	EXPECT_EQ(std::string(response), std::string(answer, n > 0 ? n : 0));
	session->close(true, false);
}

} // namespace
