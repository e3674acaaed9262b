// The generic connection server of one event-loop thread: it listens on up
// to four bound and listening sockets (or adopts descriptors accepted by an
// accept load balancer), gives every connection a pooled, numbered client
// object with an input and an output channel, counts references on those
// objects, disconnects them, hands kept-alive connections to the server of
// another thread when a load board says so (ThreadLoadBoard.h), shuts down
// in two steps, keeps accept statistics and reports its state as JSON.
//
// `DerivedServer` is the concrete server class (hooks and callbacks receive
// it), `Client` its client class: derived from BaseClient and ending with
// SERVER_KIT_CLIENT_FOOTER(Client). The derived server overrides the virtual
// hooks it needs and may shadow acceptNonBlockingSocket(), and
// clientTimeoutsEnabled() with checkClientTimeouts() for time-outs of its
// clients.
//
// Owned by the agent that creates it: it constructs the server, optionally
// sets `shutdownFinishedCallback`, calls initialize(), listen() and
// createSpareClients() (possibly before the loop runs), and destroys the
// server only after the callback reported the shutdown finished. Everything
// else runs on the loop thread of the server's Context, without locks; the
// client reference counts (refClient, unrefClient, ClientRef) are the only
// members other threads may touch.
//
// Every operation that may end a connection takes the caller's client
// pointer by address and sets it to null when it disconnected the client:
// the object may already be recycled when the call returns.
#ifndef _CORVANE_SERVER_KIT_SERVER_H_
#define _CORVANE_SERVER_KIT_SERVER_H_

#include <sys/queue.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <ostream>
#include <string>
#include <vector>
#include <boost/bind/bind.hpp>
#include <boost/cstdint.hpp>
#include <boost/function.hpp>
#include <ev.h>
#include <json/json.h>

#include <ConfigKit/ConfigKit.h>
#include <Exceptions.h>
#include <FileDescriptor.h>
#include <LoggingKit/Logging.h>
#include <MemoryKit/mbuf.h>
#include <SafeLibev.h>
#include <StaticString.h>
#include <StrIntTools/StrIntUtils.h>
#include <Utils/JsonUtils.h>
#include <Utils/SpeedMeter.h>
#include <qel/tracable_exception.h>
#include <ServerKit/AcceptSocket.h>
#include <ServerKit/BaseServerConfig.h>
#include <ServerKit/Channel.h>
#include <ServerKit/Client.h>
#include <ServerKit/ClientRef.h>
#include <ServerKit/Context.h>
#include <ServerKit/Errors.h>
#include <ServerKit/Hooks.h>
#include <ServerKit/Invariants.h>
#include <ServerKit/LingeringClose.h>
#include <ServerKit/ServerLogging.h>
#include <ServerKit/ThreadLoadBoard.h>

namespace ServerKit {

// The period of the statistics update, in seconds of the loop's clock.
const unsigned int STATISTICS_UPDATE_INTERVAL = 5;
// The period of the client time-out sweep, in seconds: a time-out fires
// within this much after it is due.
const double CLIENT_TIMEOUT_SWEEP_INTERVAL = 1;
// Weights of the accept-rate averages: with one update every 5 seconds,
// rates older than one minute (one hour) keep 5% of the weight.
const double ACCEPT_SPEED_1M_ALPHA = 0.22092219194555585;
const double ACCEPT_SPEED_1H_ALPHA = 0.0041520953856636345;
// The most of a client object, before and after its input channel, that is
// prefetched ahead of its read (FdSourceChannel::prefetchBefore).
const size_t MAX_CLIENT_PREFETCH = 1024;

// The name of a BaseServer::ServerState: "ACTIVE", "TOO_MANY_FDS",
// "SHUTTING_DOWN", "FINISHED_SHUTDOWN" or "UNKNOWN".
const char *getServerStateString(unsigned int state);

template<typename DerivedServer, typename Client>
class BaseServer: public HooksImpl {
public:
	typedef ServerKit::ClientRef<DerivedServer, Client> ClientRef;
	typedef void (*ShutdownFinishedCallback)(DerivedServer *server);

	enum ServerState {
		ACTIVE,
		TOO_MANY_FDS,       // accepting paused after an accept failure
		SHUTTING_DOWN,
		FINISHED_SHUTDOWN
	};

	typedef FreeClientListHead<Client> FreeClientList;
	typedef ClientListHead<Client> ClientList;

	ConfigKit::Store config;
	BaseServerConfigRealization configRlz;
	// Called once, on the loop thread, when the shutdown has finished.
	ShutdownFinishedCallback shutdownFinishedCallback;
	ServerState serverState;

	FreeClientList freeClients;
	ClientList activeClients;
	ClientList disconnectedClients;
	unsigned int freeClientCount;
	unsigned int activeClientCount;
	unsigned int disconnectedClientCount;
	unsigned int peakActiveClientCount;

	boost::uint64_t totalClientsAccepted;
	boost::uint64_t lastTotalClientsAccepted;
	boost::uint64_t totalBytesConsumed;
	double lastStatisticsUpdateTime;
	double clientAcceptSpeed1m;  // -1 until the first update
	double clientAcceptSpeed1h;

	Context *ctx;

	boost::uint32_t nextClientNumber: 28;
	boost::uint32_t nEndpoints: 3;
	boost::uint32_t accept4Available: 1;

	ev_timer acceptResumptionWatcher;
	ev_timer statisticsUpdateWatcher;
	// The client time-out sweep: one timer for all clients, running while
	// there are clients and the derived server wants time-outs. Clients
	// keep their deadlines' starting times (the loop's cached time, so
	// nothing costs a system call), and the sweep compares them.
	ev_timer clientTimeoutWatcher;
	ev_io listenWatchers[SERVER_KIT_MAX_SERVER_ENDPOINTS];
	// Connections closed after an early answer, still draining input.
	LingeringCloser lingeringCloser;

	// Test seam: the loop's clock as the statistics and the client time-out
	// sweep see it. Empty: ev_now.
	boost::function<double ()> forcedClock;

	// When the agent spreads its connections over several server threads by
	// their load (ThreadLoadBoard.h): the board, this server's thread in
	// it, and the servers of all the threads in the board's order. Set by
	// the owner before the loops run. No board: a connection stays on the
	// thread it came to.
	ThreadLoadBoard *loadBoard;
	unsigned int loadBoardThread;
	std::vector<DerivedServer *> loadBoardServers;

	/***** Construction and listening (owner thread, before the loop runs,
	 ***** or the loop thread) *****/

	// Throws ArgumentException "Invalid initial configuration: ..." when the
	// schema rejects `initialConfig`.
	BaseServer(Context *context, const BaseServerSchema &schema,
		const Json::Value &initialConfig = Json::Value(),
		const ConfigKit::Translator &translator = ConfigKit::DummyTranslator())
		: config(schema, initialConfig, translator),
		  configRlz(config),
		  shutdownFinishedCallback(nullptr),
		  serverState(ACTIVE),
		  freeClientCount(0),
		  activeClientCount(0),
		  disconnectedClientCount(0),
		  peakActiveClientCount(0),
		  totalClientsAccepted(0),
		  lastTotalClientsAccepted(0),
		  totalBytesConsumed(0),
		  lastStatisticsUpdateTime(ev_time()),
		  clientAcceptSpeed1m(-1),
		  clientAcceptSpeed1h(-1),
		  ctx(context),
		  nextClientNumber(1),
		  nEndpoints(0),
		  accept4Available(true),
		  loadBoard(nullptr),
		  loadBoardThread(0)
	{
		for (unsigned int i = 0; i < SERVER_KIT_MAX_SERVER_ENDPOINTS; i++) {
			ev_io_init(&listenWatchers[i], _onAcceptable, -1, EV_READ);
			listenWatchers[i].data = this;
		}
		preinitialize(context);
	}

	// Only a server that finished shutting down may be destroyed, unless it
	// never got as far as initialize() (a derived constructor threw): it
	// then has nothing started on the loop, not even its statistics timer.
	virtual ~BaseServer() {
		if (serverState != ACTIVE || ev_is_active(&statisticsUpdateWatcher)) {
			SKIT_ASSERT_EQ(serverState, 3);
		}
		// The listen descriptors belong to the owner.
	}

	BaseServer(const BaseServer &) = delete;
	BaseServer &operator=(const BaseServer &) = delete;

	// Starts the statistics timer. Derived servers extend it and call this.
	virtual void initialize() {
		ev_timer_set(&statisticsUpdateWatcher, STATISTICS_UPDATE_INTERVAL,
			STATISTICS_UPDATE_INTERVAL);
		ev_timer_start(getLoop(), &statisticsUpdateWatcher);
	}

	// Accepts from `fd`, a bound and listening socket that stays the
	// caller's. At most SERVER_KIT_MAX_SERVER_ENDPOINTS times. Throws the
	// SystemException of setNonBlocking; the endpoint is then not added.
	void listen(int fd) {
		TRACE_POINT();
		assert(nEndpoints < SERVER_KIT_MAX_SERVER_ENDPOINTS);
		prepareListenSocket(fd, serverLogPrefix(), __FILE__, __LINE__);
		ev_io_set(&listenWatchers[nEndpoints], fd, EV_READ);
		ev_io_start(getLoop(), &listenWatchers[nEndpoints]);
		nEndpoints++;
	}

	// Puts `minSpareClients` new client objects on the freelist, whatever
	// its limit; stops early when memory runs out.
	void createSpareClients() {
		for (unsigned int i = 0; i < configRlz.minSpareClients; i++) {
			Client *client = createNewClientObject();
			if (client == nullptr) {
				return;
			}
			client->setConnState(Client::IN_FREELIST);
			STAILQ_INSERT_HEAD(&freeClients, client, nextClient.freeClient);
			freeClientCount++;
		}
	}

	/***** Settings changes (loop thread) *****/

	bool prepareConfigChange(const Json::Value &updates,
		std::vector<ConfigKit::Error> &errors, BaseServerConfigChangeRequest &req)
	{
		return prepareBaseServerConfigChange(config, updates, errors, req);
	}

	// Only after a successful prepare. New values apply where they are next
	// read (the next burst, the next freelist insertion).
	void commitConfigChange(BaseServerConfigChangeRequest &req) {
		commitBaseServerConfigChange(config, configRlz, req);
	}

	/***** Adopting and finding clients (loop thread) *****/

	// Adopts 1 to MAX_ACCEPT_BURST_COUNT connected non-blocking descriptors
	// accepted elsewhere; takes ownership of all of them. Once the server
	// is no longer ACTIVE they are closed instead.
	void feedNewClients(const int *fds, unsigned int size) {
		Client *acceptedClients[MAX_ACCEPT_BURST_COUNT];
		unsigned int n = 0;

		assert(size > 0);
		assert(size <= MAX_ACCEPT_BURST_COUNT);
		if (serverState != ACTIVE) {
			for (unsigned int i = 0; i < size; i++) {
				safelyClose(fds[i], true);
				P_LOG_FILE_DESCRIPTOR_CLOSE(fds[i]);
			}
			return;
		}

		for (unsigned int i = 0; i < size; i++) {
			Client *client = adoptConnection(fds[i]);
			if (client != nullptr) {
				acceptedClients[n++] = client;
			}
		}

		SKS_DEBUG(n << " new client(s) accepted; there are now "
			<< activeClientCount << " active client(s)");
		onClientsAccepted(acceptedClients, n);
	}

	// The ACTIVE client with that name (the newest when several share it).
	Client *lookupClient(const StaticString &name) {
		Client *client;
		TAILQ_FOREACH (client, &activeClients, nextClient.activeOrDisconnectedClient) {
			SKIT_ASSERT_EQ(client->getConnState(), 1);
			char buf[512];
			unsigned int size = getClientName(client, buf, sizeof(buf));
			if (StaticString(buf, std::min<size_t>(size, sizeof(buf))) == name) {
				return client;
			}
		}
		return nullptr;
	}

	// Throws SystemException "Unable to autodetect socket type
	// (getsockname() failed)".
	bool clientOnUnixDomainSocket(Client *client) {
		struct sockaddr_storage addr;
		socklen_t len = sizeof(addr);
		int ret;
		do {
			ret = getsockname(client->input.getFd(), (struct sockaddr *) &addr, &len);
		} while (ret == -1 && errno == EINTR);
		if (ret == -1) {
			int e = errno;
			throw SystemException("Unable to autodetect socket type (getsockname() failed)", e);
		}
		return addr.ss_family == AF_UNIX;
	}

	std::string getClientName(const Client *client) const {
		char buf[128];
		unsigned int size = getClientName(client, buf, sizeof(buf));
		return std::string(buf, std::min<size_t>(size, sizeof(buf)));
	}

	static DerivedServer *getServerFromClient(Client *client) {
		return static_cast<DerivedServer *>(
			static_cast<BaseServer *>(client->getServerBaseClassPointer()));
	}

	// qel::trace_point data callback: "Client <name>" of the client in
	// `userData`.
	static bool _getClientNameFromTracePoint(char *buf, unsigned int size, void *userData) {
		Client *client = static_cast<Client *>(userData);
		const StaticString prefix("Client ");
		if (size <= prefix.size()) {
			return false;
		}
		memcpy(buf, prefix.data(), prefix.size());
		getServerFromClient(client)->getClientName(client, buf + prefix.size(),
			size - prefix.size());
		return true;
	}

	const char *getServerStateString() const {
		return ServerKit::getServerStateString(serverState);
	}

	/***** Client references (any thread) *****/

	void refClient(Client *client, const char *file, unsigned int line) {
		int newRefcount = client->refcount.fetch_add(1, std::memory_order_relaxed) + 1;
		SKC_LOG_AT(LoggingKit::DEBUG3, client, file, line,
			"Refcount increased; it is now " << newRefcount);
	}

	// The last reference recycles the client, on the loop thread: a drop
	// elsewhere hands the final release over to the loop.
	void unrefClient(Client *client, const char *file, unsigned int line) {
		// The name is taken while this reference still keeps the client:
		// once the count has dropped, another thread may recycle it.
		char clientName[32];
		unsigned int nameSize = 0;
		bool logging = LoggingKit::getLevel() >= LoggingKit::DEBUG3;
		if (logging) {
			nameSize = std::min<unsigned int>(
				getClientName(client, clientName, sizeof(clientName)), sizeof(clientName));
		}
		// acq_rel rather than a release plus a separate acquire fence:
		// the same order, and one that the thread sanitizer can follow.
		int oldRefcount = client->refcount.fetch_sub(1, std::memory_order_acq_rel);
		assert(oldRefcount >= 1);
		if (logging) {
			P_LOG_AT(LoggingKit::DEBUG3, file, line, "[Client "
				<< StaticString(clientName, nameSize)
				<< "] Refcount decreased; it is now " << (oldRefcount - 1));
		}
		if (oldRefcount > 1) {
			return;
		}

		if (ctx->libev->onEventLoopThread()) {
			assert(client->getConnState() != Client::IN_FREELIST);
			// An ACTIVE client still holds the server's own reference.
			SKIT_ASSERT_EQ(client->getConnState(), 2);
			clientReachedZeroRefcount(client);
		} else {
			SKC_DEBUG3(client, "Passing client object to event loop thread");
			passClientToEventLoopThread(client);
		}
	}

	void _refClient(Client *client, const char *file, unsigned int line) {
		refClient(client, file, line);
	}

	void _unrefClient(Client *client, const char *file, unsigned int line) {
		unrefClient(client, file, line);
	}

	/***** Disconnection (loop thread) *****/

	// True when the client was ACTIVE and is now disconnected; `*client` is
	// then null. A client that is not ACTIVE is left alone (false).
	bool disconnect(Client **client) {
		return disconnectAndClose(client, false);
	}

	// The same, for a client whose input may still hold bytes that were
	// never read (an answer came before the whole request): the connection
	// is closed lingeringly (LingeringClose.h), so that the response is not
	// destroyed by a reset.
	bool disconnectLingering(Client **client) {
		return disconnectAndClose(client, true);
	}

	bool disconnectAndClose(Client **client, bool lingering) {
		Client *c = *client;
		if (c->getConnState() != Client::ACTIVE) {
			return false;
		}

		int fd = c->input.getFd();
		SKC_DEBUG2(c, "Disconnecting; there are now " << (activeClientCount - 1)
			<< " active clients");
		letGoOfClient(c);
		if (lingering) {
			SKC_DEBUG2(c, "Closing client file descriptor lingeringly: " << fd);
			lingeringCloser.close(getLoop(), fd);
		} else {
			closeClientFd(c, fd);
		}
		*client = nullptr;
		onClientDisconnected(c);
		// May recycle c and finish a shutdown.
		unrefClient(c, __FILE__, __LINE__);
		return true;
	}

	/***** Handing connections to other threads (loop thread) *****/

	// At the end of a kept-alive connection's request, before the next one
	// begins: when the board says this thread is too busy, gives the
	// connection to the thread it names. True when it did: `*client` is
	// then null. The connection must have nothing buffered on this side.
	// A thread's only connection stays: moved, it would make the next thread just as
	// busy, and bounce on from there.
	bool handOverIfBusy(Client **client) {
		if (loadBoard == nullptr || serverState != ACTIVE || activeClientCount < 2) {
			return false;
		}
		Client *c = *client;
		if (c->getConnState() != Client::ACTIVE || !c->input.buffer.empty()) {
			return false;
		}
		int target = loadBoard->handOverTarget(loadBoardThread);
		if (target == -1 || (unsigned int) target >= loadBoardServers.size()) {
			return false;
		}
		handOverClient(client, loadBoardServers[target]);
		return true;
	}

	// Gives an ACTIVE client's connection to `target`, a server of the same
	// kind on another loop, which adopts it as one of its own clients
	// (adoptHandedOverClient); this server lets go of the client object as
	// of a disconnected one, but leaves the descriptor open.
	void handOverClient(Client **client, DerivedServer *target) {
		Client *c = *client;
		int fd = c->input.getFd();
		SKC_DEBUG2(c, "Handing the connection over to another thread; there are now "
			<< (activeClientCount - 1) << " active clients");
		letGoOfClient(c);
		target->ctx->libev->runLater(boost::bind(&BaseServer::adoptHandedOverClient,
			static_cast<BaseServer *>(target), fd));
		*client = nullptr;
		onClientDisconnected(c);
		unrefClient(c, __FILE__, __LINE__);
	}

	// Takes over a connection that another thread's server handed over.
	// Counted as accepted only where it was accepted first; closed when the
	// server is no longer ACTIVE.
	void adoptHandedOverClient(int fd) {
		if (serverState != ACTIVE) {
			safelyClose(fd, true);
			P_LOG_FILE_DESCRIPTOR_CLOSE(fd);
			return;
		}
		Client *client = adoptConnection(fd, false);
		if (client != nullptr) {
			SKC_DEBUG2(client, "Connection taken over from another thread");
			onClientsAccepted(&client, 1);
		}
	}

	// Meant for a server that has not finished shutting down; afterwards
	// no client exists and this returns false.
	bool disconnect(const StaticString &clientName) {
		Client *client = lookupClient(clientName);
		if (client == nullptr) {
			return false;
		}
		return disconnect(&client);
	}

	// The message is logged even when the client is no longer ACTIVE.
	void disconnectWithError(Client **client, const StaticString &message,
		LoggingKit::Level logLevel = LoggingKit::WARN)
	{
		SKC_LOG(logLevel, *client, "Disconnecting client with error: " << message);
		disconnect(client);
	}

	/***** Shutdown (loop thread) *****/

	// Stops accepting and disconnects the clients that should not be
	// waited for (all of them when `forceDisconnect`). Finishes at once
	// when no client object is in use, otherwise when the last one is
	// released. Only the first call has an effect.
	void shutdown(bool forceDisconnect = false) {
		if (serverState == SHUTTING_DOWN || serverState == FINISHED_SHUTDOWN) {
			return;
		}

		SKS_DEBUG("Shutting down");
		serverState = SHUTTING_DOWN;
		onShutdown(forceDisconnect);
		ev_timer_stop(getLoop(), &acceptResumptionWatcher);
		stopListenWatchers();

		if (activeClientCount == 0 && disconnectedClientCount == 0) {
			finishShutdown();
			return;
		}

		// Disconnecting changes the list and runs hooks that may release
		// or disconnect other clients: work on a referenced snapshot.
		std::vector<Client *> snapshot = referenceActiveClients();
		for (Client *saved: snapshot) {
			Client *client = saved;
			if (forceDisconnect || shouldDisconnectClientOnShutdown(client)) {
				disconnectWithError(&client, "server is shutting down", LoggingKit::WARN);
			}
			unrefClient(saved, __FILE__, __LINE__);
		}
	}

	/***** Virtual hooks, in their table order *****/

	virtual bool hook_isConnected(Hooks *hooks, void *source) override {
		(void) source;
		return static_cast<Client *>(hooks->userData)->getConnState() == Client::ACTIVE;
	}

	virtual void hook_ref(Hooks *hooks, void *source, const char *file,
		unsigned int line) override
	{
		(void) source;
		refClient(static_cast<Client *>(hooks->userData), file, line);
	}

	virtual void hook_unref(Hooks *hooks, void *source, const char *file,
		unsigned int line) override
	{
		(void) source;
		unrefClient(static_cast<Client *>(hooks->userData), file, line);
	}

	// Once in the life of a client object: wires its hooks and channels.
	virtual void onClientObjectCreated(Client *client) {
		TRACE_POINT();
		client->hooks.impl = this;
		client->hooks.userData = client;

		client->input.setContext(ctx);
		client->input.hooks = &client->hooks;
		client->input.dataCallback = _onClientDataReceived;
		// Most connections sit idle most of the time: they hold no block.
		client->input.releasesUnsharedBlockWhenDrained = true;
		// The client that has waited longest is served first.
		client->input.readsInReportOrder = true;
		// And from an edge-triggered poller (EdgeReadPoller.h).
		client->input.readsOnEdges = true;
		// Its read begins in the client object: prefetched while the
		// clients before it are read.
		size_t inputOffset = reinterpret_cast<char *>(&client->input)
			- reinterpret_cast<char *>(client);
		client->input.prefetchBefore = std::min(inputOffset, MAX_CLIENT_PREFETCH);
		client->input.prefetchAfter = std::min(sizeof(Client) - inputOffset,
			MAX_CLIENT_PREFETCH);

		client->output.setContext(ctx);
		client->output.hooks = &client->hooks;
		client->output.errorCallback = _onClientOutputError;
	}

	// Hands a batch of new clients over and starts reading from those still
	// ACTIVE; drops the reference of the accept in every case.
	virtual void onClientsAccepted(Client **clients, unsigned int size) {
		peakActiveClientCount = std::max(peakActiveClientCount, activeClientCount);
		for (unsigned int i = 0; i < size; i++) {
			Client *client = clients[i];
			onClientAccepted(client);
			if (client->getConnState() == Client::ACTIVE) {
				if (configRlz.startReadingAfterAccept) {
					client->input.startReading();
				} else {
					client->input.startReadingInNextTick();
				}
			}
			unrefClient(client, __FILE__, __LINE__);
		}
	}

	virtual void onClientAccepted(Client *client) {
		(void) client;
	}

	// Before the state changes: the channels still count as connected.
	virtual void onClientDisconnecting(Client *client) {
		(void) client;
	}

	virtual void onClientDisconnected(Client *client) {
		(void) client;
	}

	// Whether a graceful shutdown disconnects this client at once. A client
	// that is answered false must end by itself, or the shutdown never
	// finishes: answer true for idle clients (nothing received of their
	// current request yet, such as a kept-alive connection).
	virtual bool shouldDisconnectClientOnShutdown(Client *client) {
		(void) client;
		return false;
	}

	// An empty buffer is the end of the input or a read error. The base
	// consumes nothing and ends the input.
	virtual Channel::Result onClientDataReceived(Client *client,
		const MemoryKit::mbuf &buffer, int errcode)
	{
		(void) errcode;
		if (buffer.empty()) {
			disconnect(&client);
		}
		return Channel::Result(0, true);
	}

	virtual void onClientOutputError(Client *client, int errcode) {
		TRACE_POINT_WITH_DATA_FUNCTION(_getClientNameFromTracePoint, client);
		SKC_DEBUG3(client, "Event: onClientOutputError");
		char message[1024];
		snprintf(message, sizeof(message), "client socket write error: %s (errno=%d)",
			getErrorDesc(errcode), errcode);
		LoggingKit::Level level = getClientOutputErrorDisconnectionLogLevel(client, errcode);
		disconnectWithError(&client, message, level);
	}

	virtual LoggingKit::Level getClientOutputErrorDisconnectionLogLevel(
		Client *client, int errcode) const
	{
		(void) client;
		(void) errcode;
		return LoggingKit::WARN;
	}

	virtual void onUpdateStatistics() {
		SKS_DEBUG("Updating statistics");
		double elapsed = getLoopTime() - lastStatisticsUpdateTime;
		double rate = (double) (totalClientsAccepted - lastTotalClientsAccepted) / elapsed;
		clientAcceptSpeed1m = expMovingAverage(clientAcceptSpeed1m, rate,
			ACCEPT_SPEED_1M_ALPHA, -1);
		clientAcceptSpeed1h = expMovingAverage(clientAcceptSpeed1h, rate,
			ACCEPT_SPEED_1H_ALPHA, -1);
	}

	// Runs after every override of onUpdateStatistics, which compute their
	// rates from the previous update's values.
	virtual void onFinalizeStatisticsUpdate() {
		lastTotalClientsAccepted = totalClientsAccepted;
		lastStatisticsUpdateTime = getLoopTime();
	}

	// Binds a client just checked out to its connection.
	virtual void reinitializeClient(Client *client, int fd) {
		client->setConnState(Client::ACTIVE);
		SKC_DEBUG2(client, "Client associated with file descriptor: " << fd);
		client->input.reinitialize(fd);
		client->output.reinitialize(fd);
	}

	// Overriders call the base.
	virtual void deinitializeClient(Client *client) {
		client->input.deinitialize();
		client->output.deinitialize();
	}

	// Once per shutdown, after the state became SHUTTING_DOWN and before
	// accepting stops.
	virtual void onShutdown(bool forceDisconnect) {
		(void) forceDisconnect;
	}

	// Frees the client objects of the freelist.
	virtual void compact(LoggingKit::Level logLevel = LoggingKit::NOTICE) {
		unsigned int count = freeClientCount;
		while (!STAILQ_EMPTY(&freeClients)) {
			Client *client = STAILQ_FIRST(&freeClients);
			SKIT_ASSERT_EQ(client->getConnState(), 0);
			client->refcount.store(2);
			freeClientCount--;
			STAILQ_REMOVE_HEAD(&freeClients, nextClient.freeClient);
			STAILQ_NEXT(client, nextClient.freeClient) = nullptr;
			delete client;
		}
		assert(freeClientCount == 0);
		SKS_LOG(logLevel, "Freed " << count << " spare client objects");
	}

	// Writes the name and a NUL into `buf`; returns the name's length. The
	// base name is the client number (at most 9 digits).
	virtual unsigned int getClientName(const Client *client, char *buf, size_t size) const {
		return uintToString(client->number, buf, (unsigned int) size);
	}

	virtual StaticString getServerName() const {
		return StaticString("Server");
	}

	virtual Json::Value inspectConfig() const {
		return config.inspect();
	}

	virtual Json::Value inspectStateAsJson() const {
		Json::Value doc = ctx->inspectStateAsJson();
		doc["pid"] = (Json::UInt) getpid();
		doc["server_state"] = getServerStateString();
		doc["free_client_count"] = freeClientCount;
		doc["active_clients"] = inspectClientList(activeClients);
		doc["active_client_count"] = activeClientCount;
		doc["disconnected_clients"] = inspectClientList(disconnectedClients);
		doc["disconnected_client_count"] = disconnectedClientCount;
		doc["peak_active_client_count"] = peakActiveClientCount;
		doc["client_accept_speed"]["1m"] = averageSpeedToJson(
			perMinute(clientAcceptSpeed1m), "minute", "1 minute", -1);
		doc["client_accept_speed"]["1h"] = averageSpeedToJson(
			perMinute(clientAcceptSpeed1h), "minute", "1 hour", -1);
		doc["total_clients_accepted"] = (Json::UInt64) totalClientsAccepted;
		doc["total_bytes_consumed"] = (Json::UInt64) totalBytesConsumed;
		return doc;
	}

	virtual Json::Value inspectClientStateAsJson(const Client *client) const {
		assert(client->getConnState() != Client::IN_FREELIST);
		Json::Value doc;
		char name[16];
		unsigned int size = getClientName(client, name, sizeof(name));
		doc["connection_state"] = client->getConnStateString();
		doc["name"] = std::string(name, std::min<size_t>(size, sizeof(name)));
		doc["number"] = client->number;
		doc["refcount"] = client->refcount.load(std::memory_order_relaxed);
		doc["output_channel_state"] = client->output.inspectAsJson();
		return doc;
	}

	/***** Internals; derived servers may call them *****/

	static void _onAcceptable(struct ev_loop *loop, ev_io *io, int revents) {
		(void) loop;
		static_cast<BaseServer *>(io->data)->onAcceptable(io, revents);
	}

	// One accept burst: at most `acceptBurstCount` connections.
	void onAcceptable(ev_io *io, int revents) {
		TRACE_POINT();
		(void) revents;
		SKIT_ASSERT_EQ(serverState, 0);
		SKS_DEBUG("New clients can be accepted on a server socket");

		Client *acceptedClients[MAX_ACCEPT_BURST_COUNT];
		unsigned int n = 0;
		int failure = 0;
		for (unsigned int i = 0; i < configRlz.acceptBurstCount; i++) {
			int fd = static_cast<DerivedServer *>(this)->acceptNonBlockingSocket(io->fd);
			if (fd == -1) {
				int e = errno;
				if (classifyAcceptError(e) == ACCEPT_CONNECTION_FAILED) {
					// That connection is gone; the others still wait.
					SKS_DEBUG("Cannot accept client: " << getErrorDesc(e)
						<< " (errno=" << e << "); skipping this connection");
					continue;
				}
				failure = e;
				break;
			}
			Client *client = adoptConnection(fd);
			if (client != nullptr) {
				acceptedClients[n++] = client;
			}
		}

		if (n > 0) {
			SKS_DEBUG(n << " new client(s) accepted; there are now "
				<< activeClientCount << " active client(s)");
		}
		if (failure != 0 && classifyAcceptError(failure) != ACCEPT_QUEUE_EMPTY) {
			pauseAccepting(failure);
		}
		onClientsAccepted(acceptedClients, n);
	}

	// Shadow in the derived server to change how connections are taken.
	int acceptNonBlockingSocket(int serverFd) {
		bool available = accept4Available;
		int fd = ServerKit::acceptNonBlockingSocket(serverFd, available, false,
			serverLogPrefix(), __FILE__, __LINE__);
		int e = errno;
		accept4Available = available;
		errno = e;
		return fd;
	}

	static void _onAcceptResumeTimeout(struct ev_loop *loop, ev_timer *timer, int revents) {
		(void) loop;
		static_cast<BaseServer *>(timer->data)->onAcceptResumeTimeout(timer, revents);
	}

	void onAcceptResumeTimeout(ev_timer *timer, int revents) {
		TRACE_POINT();
		(void) timer;
		(void) revents;
		SKIT_ASSERT_EQ(serverState, 1);
		SKS_NOTICE("Resuming accepting new clients");
		serverState = ACTIVE;
		startListenWatchers();
	}

	// Shadowed by servers with client time-outs: whether the sweep is
	// wanted, and the check itself (`now` is the loop's clock).
	bool clientTimeoutsEnabled() const {
		return false;
	}

	void checkClientTimeouts(double now) {
		(void) now;
	}

	// Starts the sweep when it is wanted and not running (after a
	// connection was adopted or the settings changed).
	void startClientTimeoutSweep() {
		if (!ev_is_active(&clientTimeoutWatcher) && activeClientCount > 0
		 && static_cast<DerivedServer *>(this)->clientTimeoutsEnabled())
		{
			ev_timer_set(&clientTimeoutWatcher, CLIENT_TIMEOUT_SWEEP_INTERVAL,
				CLIENT_TIMEOUT_SWEEP_INTERVAL);
			ev_timer_start(getLoop(), &clientTimeoutWatcher);
		}
	}

	// One sweep; stops the timer when no client is left or no time-out is
	// wanted any more.
	void sweepClientTimeouts() {
		DerivedServer *self = static_cast<DerivedServer *>(this);
		if (activeClientCount == 0 || !self->clientTimeoutsEnabled()) {
			ev_timer_stop(getLoop(), &clientTimeoutWatcher);
			return;
		}
		self->checkClientTimeouts(getLoopTime());
	}

	static void _onClientTimeoutSweep(struct ev_loop *loop, ev_timer *timer, int revents) {
		(void) loop;
		(void) revents;
		static_cast<BaseServer *>(timer->data)->sweepClientTimeouts();
	}

	static void _onStatisticsUpdateTimeout(struct ev_loop *loop, ev_timer *timer,
		int revents)
	{
		(void) loop;
		static_cast<BaseServer *>(timer->data)->onStatisticsUpdateTimeout(timer, revents);
	}

	// Later updates fall on multiples of 5 seconds of the loop's clock.
	void onStatisticsUpdateTimeout(ev_timer *timer, int revents) {
		(void) revents;
		onUpdateStatistics();
		onFinalizeStatisticsUpdate();
		timer->repeat = timeToNextMultipleD(STATISTICS_UPDATE_INTERVAL, getLoopTime());
		ev_timer_again(getLoop(), timer);
	}

	Client *checkoutClientObject() {
		if (!STAILQ_EMPTY(&freeClients)) {
			return checkoutClientObjectFromFreelist();
		} else {
			return createNewClientObject();
		}
	}

	Client *checkoutClientObjectFromFreelist() {
		assert(freeClientCount > 0);
		SKS_DEBUG3("Checking out client object from freelist ("
			<< freeClientCount << " -> " << (freeClientCount - 1) << ")");
		Client *client = STAILQ_FIRST(&freeClients);
		SKIT_ASSERT_EQ(client->getConnState(), 0);
		client->refcount.store(2, std::memory_order_seq_cst);
		freeClientCount--;
		STAILQ_REMOVE_HEAD(&freeClients, nextClient.freeClient);
		STAILQ_NEXT(client, nextClient.freeClient) = nullptr;
		return client;
	}

	// NULL when memory is exhausted.
	Client *createNewClientObject() {
		SKS_DEBUG3("Creating new client object");
		Client *client;
		try {
			client = new Client(this);
		} catch (const std::bad_alloc &) {
			return nullptr;
		}
		onClientObjectCreated(client);
		return client;
	}

	// False when the freelist is full: the caller destroys the object.
	bool addClientToFreelist(Client *client) {
		if (freeClientCount >= configRlz.clientFreelistLimit) {
			return false;
		}
		STAILQ_INSERT_HEAD(&freeClients, client, nextClient.freeClient);
		freeClientCount++;
		client->refcount.store(2, std::memory_order_seq_cst);
		client->setConnState(Client::IN_FREELIST);
		return true;
	}

	// Numbers start at 1 and wrap from 2^28 - 1 to 0.
	unsigned int getNextClientNumber() {
		unsigned int number = nextClientNumber;
		nextClientNumber = (number + 1) & 0x0FFFFFFF;
		return number;
	}

	void preinitialize(Context *context) {
		STAILQ_INIT(&freeClients);
		TAILQ_INIT(&activeClients);
		TAILQ_INIT(&disconnectedClients);
		(void) context;
		ev_init(&acceptResumptionWatcher, _onAcceptResumeTimeout);
		acceptResumptionWatcher.data = this;
		ev_init(&statisticsUpdateWatcher, _onStatisticsUpdateTimeout);
		statisticsUpdateWatcher.data = this;
		ev_init(&clientTimeoutWatcher, _onClientTimeoutSweep);
		clientTimeoutWatcher.data = this;
	}

	static Channel::Result _onClientDataReceived(Channel *channel,
		const MemoryKit::mbuf &buffer, int errcode)
	{
		Client *client = static_cast<Client *>(channel->hooks->userData);
		DerivedServer *server = getServerFromClient(client);
		size_t size = buffer.size();

		server->logClientDataReceived(client, buffer, errcode);
		Channel::Result result = server->onClientDataReceived(client, buffer, errcode);
		// A deferred acknowledgement (negative) counts as the whole buffer.
		boost::uint64_t consumed = std::min<boost::uint64_t>(
			(boost::uint64_t) (boost::int64_t) result.consumed, size);
		server->totalBytesConsumed += consumed;
		server->logClientDataConsumed(client, consumed);
		return result;
	}

	static void _onClientOutputError(FileBufferedFdSinkChannel *channel, int errcode) {
		Client *client = static_cast<Client *>(channel->hooks->userData);
		getServerFromClient(client)->onClientOutputError(client, errcode);
	}

	// The data itself is never logged here.
	void logClientDataReceived(Client *client, const MemoryKit::mbuf &buffer, int errcode) {
		if (!buffer.empty()) {
			SKC_DEBUG3(client, "Processing " << buffer.size() << " bytes of client data");
		} else if (errcode == 0) {
			SKC_DEBUG2(client, "Client sent EOF");
		} else {
			SKC_DEBUG2(client, "Error reading from client socket: "
				<< getErrorDesc(errcode) << " (errno=" << errcode << ")");
		}
	}

	void logClientDataConsumed(Client *client, boost::uint64_t consumed) {
		SKC_DEBUG2(client, consumed << " bytes of client data consumed in this callback");
	}

	// Loop thread; a trace point names it while it runs.
	void clientReachedZeroRefcount(Client *client) {
		TRACE_POINT();
		assert(disconnectedClientCount > 0);
		assert(!TAILQ_EMPTY(&disconnectedClients));

		SKC_DEBUG3(client, "Client object reached a reference count of 0");
		TAILQ_REMOVE(&disconnectedClients, client, nextClient.activeOrDisconnectedClient);
		disconnectedClientCount--;

		if (addClientToFreelist(client)) {
			SKC_DEBUG3(client, "Client object added to freelist ("
				<< (freeClientCount - 1) << " -> " << freeClientCount << ")");
		} else {
			SKC_DEBUG3(client, "Client object destroyed; not added to freelist "
				"because it's full (" << freeClientCount << ")");
			delete client;
		}

		if (serverState == SHUTTING_DOWN && activeClientCount == 0
			&& disconnectedClientCount == 0)
		{
			finishShutdown();
		}
	}

	// Any thread: the posted command's copy of the reference is destroyed
	// on the loop thread, where the count then reaches zero. Should the
	// command run before this thread lets go of its own copy, the hand-off
	// repeats from here.
	void passClientToEventLoopThread(Client *client) {
		ClientRef ref(client, __FILE__, __LINE__);
		ctx->libev->runLater(boost::bind(&BaseServer::passClientToEventLoopThreadCallback,
			this, ref));
	}

	void passClientToEventLoopThreadCallback(ClientRef clientRef) {
		(void) clientRef;
	}

	// Loop thread; a trace point names it while it runs.
	void finishShutdown() {
		TRACE_POINT();
		compact(LoggingKit::INFO);
		ev_timer_stop(getLoop(), &acceptResumptionWatcher);
		ev_timer_stop(getLoop(), &statisticsUpdateWatcher);
		ev_timer_stop(getLoop(), &clientTimeoutWatcher);
		// Nothing of the server may stay on the loop.
		lingeringCloser.closeAll();
		SKS_NOTICE("Shutdown finished");
		serverState = FINISHED_SHUTDOWN;
		if (shutdownFinishedCallback != nullptr) {
			shutdownFinishedCallback(static_cast<DerivedServer *>(this));
		}
	}

	struct ev_loop *getLoop() const {
		return ctx->libev->getLoop();
	}

	// The loop's clock (seconds since the epoch) as the statistics and the
	// time-out sweep use it.
	double getLoopTime() const {
		if (forcedClock) {
			return forcedClock();
		}
		return ev_now(getLoop());
	}

	// Formats a client's name into a log line, only when the line is
	// written.
	struct ClientLogName {
		const BaseServer *server;
		const Client *client;

		friend std::ostream &operator<<(std::ostream &stream, const ClientLogName &n) {
			char buf[16];
			unsigned int size = n.server->getClientName(n.client, buf, sizeof(buf));
			return stream.write(buf, std::min<size_t>(size, sizeof(buf) - 1));
		}
	};

	ClientLogName clientLogName(const Client *client) const {
		return ClientLogName{this, client};
	}

private:
	// A per-second average as a per-minute figure; unset (-1) stays unset.
	static double perMinute(double perSecondAverage) {
		if (perSecondAverage == -1) {
			return -1;
		}
		return capFloatPrecision(perSecondAverage * 60);
	}

	std::string serverLogPrefix() const {
		return "[" + getServerName().toString() + "] ";
	}

	// An ACTIVE client becomes DISCONNECTED, its channels unbound from its
	// descriptor (which the caller closes or passes on).
	void letGoOfClient(Client *c) {
		onClientDisconnecting(c);

		c->setConnState(Client::DISCONNECTED);
		TAILQ_REMOVE(&activeClients, c, nextClient.activeOrDisconnectedClient);
		activeClientCount--;
		TAILQ_INSERT_HEAD(&disconnectedClients, c, nextClient.activeOrDisconnectedClient);
		disconnectedClientCount++;

		deinitializeClient(c);
	}

	// Checks out a client object for a new connection and makes it ACTIVE,
	// holding the accept's reference. NULL, with `fd` closed, when memory is
	// exhausted. `accepted`: a connection new to the agent, counted in
	// totalClientsAccepted (not one handed over by another thread).
	Client *adoptConnection(int fd, bool accepted = true) {
		FdGuard guard(fd, nullptr, 0);
		Client *client = checkoutClientObject();
		if (client == nullptr) {
			return nullptr;
		}
		TAILQ_INSERT_HEAD(&activeClients, client, nextClient.activeOrDisconnectedClient);
		activeClientCount++;
		if (accepted) {
			totalClientsAccepted++;
		}
		client->number = getNextClientNumber();
		reinitializeClient(client, fd);
		P_LOG_FILE_DESCRIPTOR_PURPOSE(fd, "Server " << getServerName()
			<< ", client " << getClientName(client));
		guard.clear();
		if (!ev_is_active(&clientTimeoutWatcher)) {
			startClientTimeoutSweep();
		}
		return client;
	}

	void pauseAccepting(int errcode) {
		SKS_ERROR("Cannot accept client: " << getErrorDesc(errcode)
			<< " (errno=" << errcode << "). Stop accepting clients for 3 seconds. "
			<< "Current client count: " << activeClientCount);
		serverState = TOO_MANY_FDS;
		ev_timer_set(&acceptResumptionWatcher, ACCEPT_PAUSE_MSEC / 1000.0, 0);
		ev_timer_start(getLoop(), &acceptResumptionWatcher);
		stopListenWatchers();
	}

	void startListenWatchers() {
		for (unsigned int i = 0; i < nEndpoints; i++) {
			ev_io_start(getLoop(), &listenWatchers[i]);
		}
	}

	void stopListenWatchers() {
		for (unsigned int i = 0; i < nEndpoints; i++) {
			ev_io_stop(getLoop(), &listenWatchers[i]);
		}
	}

	void closeClientFd(Client *client, int fd) {
		SKC_DEBUG2(client, "Closing client file descriptor: " << fd);
		try {
			safelyClose(fd);
		} catch (const SystemException &e) {
			SKC_WARN(client, "An error occurred while closing the client file descriptor: "
				<< e.what());
		}
		P_LOG_FILE_DESCRIPTOR_CLOSE(fd);
	}

	std::vector<Client *> referenceActiveClients() {
		std::vector<Client *> snapshot;
		snapshot.reserve(activeClientCount);
		Client *client;
		TAILQ_FOREACH (client, &activeClients, nextClient.activeOrDisconnectedClient) {
			SKIT_ASSERT_EQ(client->getConnState(), 1);
			refClient(client, __FILE__, __LINE__);
			snapshot.push_back(client);
		}
		return snapshot;
	}

	Json::Value inspectClientList(const ClientList &list) const {
		Json::Value doc(Json::objectValue);
		const Client *client;
		TAILQ_FOREACH (client, &list, nextClient.activeOrDisconnectedClient) {
			char name[16];
			unsigned int size = getClientName(client, name, sizeof(name));
			doc[std::string(name, std::min<size_t>(size, sizeof(name)))] =
				inspectClientStateAsJson(client);
		}
		return doc;
	}
};

} // namespace ServerKit

#endif
