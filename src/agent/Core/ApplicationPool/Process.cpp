// Process: construction from a spawn result or from JSON, the socket
// index, sessions and references. The life operations are in
// ProcessLife.cpp.
#include <Core/ApplicationPool/Process.h>

#include <cassert>
#include <cstring>
#include <new>
#include <utility>
#include <boost/thread/lock_guard.hpp>

#include <Core/ApplicationPool/Context.h>
#include <Core/ApplicationPool/Session.h>
#include <Core/SpawningKit/PipeWatcher.h>
#include <Core/SpawningKit/Result.h>
#include <Exceptions.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/StrIntUtils.h>
#include <SystemTools/SystemTime.h>
#include <Utils/JsonUtils.h>

namespace ApplicationPool2 {

namespace {

// The pid the process's handle may reach: none for a dummy.
pid_t
reachablePid(pid_t pid, bool dummy) {
	return dummy ? 0 : pid;
}

bool
isDummyJson(const Json::Value &json) {
	return json.isMember("type") && json["type"] == "dummy";
}

// Where one text begins in the packed buffer, and its size.
struct TextSpan {
	// An offset and not a pointer, because the buffer may move in memory while more texts are
	// appended.
	size_t offset;
	size_t size;
};

TextSpan
appendText(std::string &buffer, const StaticString &text) {
	TextSpan span = { buffer.size(), text.size() };
	buffer.append(text.data(), text.size());
	// The zero byte ends each text for readers that expect a C string, and is not counted in the
	// span. Appending "a" and then "bc" gives offsets 0 and 2 with sizes 1 and 2.
	buffer.append(1, '\0');
	return span;
}

} // namespace

// Builds a process from a finished spawn. The sockets are first turned into JSON so that both
// constructors share initializeFromJson. A process made this way must be shut down before it is
// destroyed.
Process::Process(const BasicGroupInfo *groupInfo, unsigned int _generation,
	const SpawningKit::Result &result, const Json::Value &args)
	: info(this, groupInfo),
	  stdinFd(result.stdinFd),
	  stdoutAndErrFd(result.stdoutAndErrFd),
	  spawnerCreationTime(getJsonUint64Field(args, "spawner_creation_time")),
	  spawnStartTime(result.spawnStartTime),
	  spawnEndTime(result.spawnEndTime),
	  type(result.type),
	  lastUsed(result.spawnEndTime),
	  generation(_generation),
	  requiresShutdown(true),
	  osProcess(reachablePid(result.pid, result.type == SpawningKit::Result::DUMMY))
{
	assert(result.gupid.size() <= GUPID_MAX_SIZE);
	// Must be set before initializeFromJson, which passes the pid to each socket, and before
	// hookUpOutputWatcher, which gives it to the watcher.
	info.pid = result.pid;
	memcpy(info.gupid, result.gupid.data(), result.gupid.size());
	info.gupidSize = result.gupid.size();

	Json::Value json(Json::objectValue);
	Json::Value &socketsJson = json["sockets"] = Json::Value(Json::arrayValue);
	for (const SpawningKit::Result::Socket &socket: result.sockets) {
		socketsJson.append(socket.inspectAsJson());
	}
	initializeFromJson(json);
	// The node is copied over separately, by position. This relies on initializeFromJson adding
	// the sockets in the order of the JSON array, which is the order of result.sockets.
	for (size_t i = 0; i < result.sockets.size(); i++) {
		sockets[i].node = result.sockets[i].node;
	}
	indexSocketsAcceptingHttpRequests();
	// Comes last, so that a constructor that throws in an earlier step, for instance over too many
	// HTTP sockets, has not yet started a watcher.
	hookUpOutputWatcher(args, result.uid, result.gid);
}

// Builds a process from a JSON description alone. It sets up no output watcher, takes the present
// time as the end of the spawn, and needs no shutdown before it is destroyed.
Process::Process(const BasicGroupInfo *groupInfo, unsigned int _generation,
	const Json::Value &json)
	: info(this, groupInfo),
	  spawnerCreationTime(getJsonUint64Field(json, "spawner_creation_time")),
	  spawnStartTime(getJsonUint64Field(json, "spawn_start_time")),
	  spawnEndTime(SystemTime::getUsec()),
	  type(isDummyJson(json) ? TYPE_DUMMY : TYPE_UNKNOWN),
	  lastUsed(spawnEndTime),
	  generation(_generation),
	  requiresShutdown(false),
	  osProcess(reachablePid(getJsonIntField(json, "pid"), isDummyJson(json)))
{
	StaticString gupid = getJsonStaticStringField(json, "gupid");
	assert(gupid.size() <= GUPID_MAX_SIZE);
	info.pid = getJsonIntField(json, "pid");
	memcpy(info.gupid, gupid.data(), gupid.size());
	info.gupidSize = gupid.size();
	initializeFromJson(json);
	indexSocketsAcceptingHttpRequests();
}

Process::~Process() {
	// Only a process made from a spawn result is held to this. It has to reach DEAD before its
	// last reference goes, because unref() runs this destructor at once.
	if (requiresShutdown && getLifeStatus() != DEAD) {
		P_BUG("You must call Process::triggerShutdown() and Process::cleanup() "
			"before actually destroying the Process object.");
	}
}

void
Process::initializeFromJson(const Json::Value &json) {
	// Works in two passes. The first packs all texts into one growing buffer and notes their
	// spans. The second, once the buffer is complete and copied, builds the sockets from views
	// into the copy.
	const Json::Value &socketsJson = getJsonField(json, "sockets");
	std::string buffer;
	std::vector<TextSpan> spans;
	for (const Json::Value &socket: socketsJson) {
		spans.push_back(appendText(buffer, getJsonStaticStringField(socket, "address")));
		spans.push_back(appendText(buffer, getJsonStaticStringField(socket, "protocol")));
		spans.push_back(appendText(buffer,
			getJsonStaticStringField(socket, "description", StaticString())));
	}
	bool hasCodeRevision = json.isMember("code_revision");
	TextSpan codeRevisionSpan = { 0, 0 };
	if (hasCodeRevision) {
		codeRevisionSpan = appendText(buffer,
			getJsonStaticStringField(json, "code_revision"));
	}

	// The sockets' texts and codeRevision point into this block without owning it, so it must
	// neither be replaced nor freed while they are in use.
	stringBuffer.reset(new char[buffer.size() + 1]);
	memcpy(stringBuffer.get(), buffer.data(), buffer.size());
	const char *base = stringBuffer.get();

	// Reserved once: the socket list never grows after this, so pointers
	// into it stay valid.
	sockets.reserve(socketsJson.size());
	unsigned int i = 0;
	for (const Json::Value &socket: socketsJson) {
		// The first pass pushed three spans per socket: address, protocol, description. Socket 0
		// therefore uses spans 0 to 2 and socket 1 spans 3 to 5. A further text per socket has to
		// change both passes and this factor.
		const TextSpan *texts = &spans[i * 3];
		sockets.add(info.pid,
			StaticString(base + texts[0].offset, texts[0].size),
			StaticString(base + texts[1].offset, texts[1].size),
			StaticString(base + texts[2].offset, texts[2].size),
			getJsonIntField(socket, "concurrency"),
			getJsonBoolField(socket, "accept_http_requests"));
		i++;
	}
	if (hasCodeRevision) {
		codeRevision = StaticString(base + codeRevisionSpan.offset, codeRevisionSpan.size);
	}
}

void
Process::indexSocketsAcceptingHttpRequests() {
	// -999 marks "unlimited" until the end, so that a later positive
	// concurrency is not added to it.
	const int UNLIMITED_MARKER = -999;
	// Concurrencies 2 and 3 add up to 5. A negative or zero one makes the total negative, and the
	// test for >= 0 then ignores later sockets, so the first such socket decides: 2, 0, 3 ends as
	// 0, and 2, -1, 0 ends as -1.
	concurrency = 0;
	socketsAcceptingHttpRequestsCount = 0;
	for (Socket &socket: sockets) {
		if (!socket.acceptHttpRequests) {
			continue;
		}
		// Checked before the store, because the array has a fixed size. The exception leaves
		// through the constructor, so no such process comes into being.
		if (socketsAcceptingHttpRequestsCount == MAX_SOCKETS_ACCEPTING_HTTP_REQUESTS) {
			throw RuntimeException("The process has too many sockets that accept "
				"HTTP requests. A maximum of "
				+ toString((unsigned int) MAX_SOCKETS_ACCEPTING_HTTP_REQUESTS) + " is allowed");
		}
		// Keeps a pointer into the socket list, so this may run only once that list is complete.
		socketsAcceptingHttpRequests[socketsAcceptingHttpRequestsCount++] = &socket;
		if (concurrency >= 0) {
			if (socket.concurrency < 0) {
				concurrency = -1;
			} else if (socket.concurrency == 0) {
				concurrency = UNLIMITED_MARKER;
			} else {
				concurrency += socket.concurrency;
			}
		}
	}
	if (concurrency == UNLIMITED_MARKER) {
		concurrency = 0;
	}
}

void
Process::hookUpOutputWatcher(const Json::Value &args, uid_t appUid, gid_t appGid) {
	// The watcher reads the application's output for the life of the pipe
	// on a detached thread of its own; the process keeps no reference to it.
	// Without it the pipe would fill and the application block on writes.
	if (stdoutAndErrFd == -1) {
		return;
	}
	auto watcher = std::make_shared<SpawningKit::PipeWatcher>(stdoutAndErrFd,
		"output", info.groupInfo->name, args.get("app_log_file", "").asString(),
		info.pid, args.get("user", "").asString(), appUid, appGid);
	// A log_file that is present but null counts as not given.
	if (args.isMember("log_file") && !args["log_file"].isNull()) {
		watcher->setLogFile(args["log_file"].asString());
	}
	watcher->initialize();
	watcher->start();
}

template<typename... Args>
ProcessPtr
Process::constructInPool(Context *context, Args&&... args) {
	// The lock is held while the constructor runs, not just for the allocation. Code reached from
	// a constructor must therefore not take objectPoolSyncher itself, for instance by creating
	// another process or session.
	boost::lock_guard<boost::mutex> l(context->objectPoolSyncher);
	void *memory = context->processObjectPool.malloc();
	if (memory == nullptr) {
		throw std::bad_alloc();
	}
	try {
		return ProcessPtr(new (memory) Process(std::forward<Args>(args)...), false);
	} catch (...) {
		// An object whose constructor threw has no destructor to run, so only its raw memory goes
		// back to the pool before the exception travels on.
		context->processObjectPool.free(static_cast<Process *>(memory));
		throw;
	}
}

ProcessPtr
Process::create(const BasicGroupInfo *groupInfo, unsigned int generation,
	const SpawningKit::Result &result, const Json::Value &args)
{
	// The context comes first and selects the object pool. The arguments after it go unchanged to
	// the matching constructor.
	return constructInPool(groupInfo->context, groupInfo, generation, result, args);
}

ProcessPtr
Process::create(const BasicGroupInfo *groupInfo, unsigned int generation,
	const Json::Value &json)
{
	return constructInPool(groupInfo->context, groupInfo, generation, json);
}

void
Process::unref() const {
	// acq_rel rather than a separate fence: the destroying thread sees every
	// write of the others, and ThreadSanitizer can tell.
	if (refcount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
		destroySelf();
	}
}

void
Process::destroySelf() const {
	Process *self = const_cast<Process *>(this);
	// Fetched before the destructor runs, since the object's members cannot be read afterwards.
	Context *context = getContext();
	// The destructor runs before the lock is taken. Only returning the memory to the shared pool
	// needs it.
	self->~Process();
	boost::lock_guard<boost::mutex> l(context->objectPoolSyncher);
	context->processObjectPool.free(self);
}

std::string
Process::uptime() const {
	// Measured from the end of the spawn, converted to seconds. For a process made from JSON that
	// is the moment it was constructed.
	return distanceOfTimeInWords(spawnEndTime / 1000000);
}

std::string
Process::inspect() const {
	// Must not be called once the process is dead.
	assert(getLifeStatus() != DEAD);
	return "(pid=" + toString(info.pid) + ", group=" + getGroupName().toString() + ")";
}

Socket *
Process::findSocketsAcceptingHttpRequestsAndWithLowestBusyness() const {
	Socket *best = nullptr;
	int bestBusyness = 0;
	for (unsigned int i = 0; i < socketsAcceptingHttpRequestsCount; i++) {
		Socket *socket = socketsAcceptingHttpRequests[i];
		int busyness = socket->busyness();
		// The comparison is strict, so the earlier socket wins a tie: busyness 3, 1, 1 picks the
		// second. With no socket that accepts HTTP requests the result is null.
		if (best == nullptr || busyness < bestBusyness) {
			best = socket;
			bestBusyness = busyness;
		}
	}
	return best;
}

void
Process::forceMaxConcurrency(int value) {
	// Zero is allowed and a negative value is not. The value replaces what
	// indexSocketsAcceptingHttpRequests() worked out, for the process and for its HTTP sockets, so
	// it must be applied after that.
	assert(value >= 0);
	concurrency = value;
	for (unsigned int i = 0; i < socketsAcceptingHttpRequestsCount; i++) {
		socketsAcceptingHttpRequests[i]->concurrency = value;
	}
}

// Opens a session on the least busy HTTP socket, or returns a null pointer with no counter changed
// if that socket is full. The process must have at least one such socket.
SessionPtr
Process::newSession(boost::uint64_t now) {
	Socket *socket = findSocketsAcceptingHttpRequestsAndWithLowestBusyness();
	assert(socket != nullptr);
	if (socket->isTotallyBusy()) {
		return SessionPtr();
	}
	// Counted on both the socket and the process. sessionClosed() takes both back, so the two must
	// change together.
	socket->sessions++;
	sessions++;
	// A caller that already knows the time passes it and saves a clock read; 0 asks for the clock
	// to be read here.
	lastUsed = (now == 0) ? SystemTime::getUsec() : now;
	return createSessionObject(socket);
}

SessionPtr
Process::createSessionObject(Socket *socket) {
	Context *context = getContext();
	boost::lock_guard<boost::mutex> l(context->objectPoolSyncher);
	// Follows the pattern of constructInPool: memory from the shared pool under its lock, and
	// given back if the Session constructor throws.
	void *memory = context->sessionObjectPool.malloc();
	if (memory == nullptr) {
		throw std::bad_alloc();
	}
	try {
		return SessionPtr(new (memory) Session(context, &info, socket), false);
	} catch (...) {
		context->sessionObjectPool.free(static_cast<Session *>(memory));
		throw;
	}
}

void
Process::sessionClosed(Session *session) {
	// Reverses the counting done in newSession(). It must run once for each session, since a
	// second call would take away another session's place.
	Socket *socket = session->getSocket();
	assert(socket->sessions > 0);
	assert(sessions > 0);
	socket->sessions--;
	sessions--;
	// Counts sessions that have closed, so those still open are not yet part of the figure in the
	// reports.
	processed++;
	// A place has just become free, so the process must have room for at least one more session.
	assert(!isTotallyBusy());
}

} // namespace ApplicationPool2
