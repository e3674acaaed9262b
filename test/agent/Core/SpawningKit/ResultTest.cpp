// The spawn result: gupid and start times, the validation rules in their
// order, the socket JSON and the sharing of the two descriptors.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <regex>
#include <string>
#include <vector>

#include <Core/SpawningKit/Context.h>
#include <Core/SpawningKit/Result.h>
#include <ResourceLocator.h>
#include <SystemTools/SystemTime.h>
#include <WrapperRegistry/Registry.h>

using namespace SpawningKit;

namespace {

// Supplies the finalized context that Result::initialize() takes. The context is given pointers to
// the locator and the registry, so they are declared before it and thus destroyed after it.
class SpawnResultTest: public ::testing::Test {
protected:
	// Must stay above the context, which is constructed from it: members are initialized in the
	// order of their declaration.
	Context::Schema schema;
	ResourceLocator locator{"/nonexistent-install-root"};
	WrapperRegistry::Registry registry;
	Context context{schema};

	void SetUp() override {
		// The registry is finalized before the context that refers to it.
		registry.finalize();
		context.resourceLocator = &locator;
		context.wrapperRegistry = &registry;
		context.integrationMode = "standalone";
		context.finalize();
	}

	void TearDown() override {
		SystemTime::releaseAll();
	}

	// A result that passes validation.
	static Result completeResult() {
		// The baseline for the validation cases, each of which then spoils a part of it. A
		// default-constructed socket is enough to count as supplied.
		Result result;
		result.pid = 1234;
		result.type = Result::WRAPPED;
		result.gupid = "1b05515-abcdefghij";
		result.spawnStartTime = 1;
		result.spawnEndTime = 2;
		result.spawnStartTimeMonotonic = 3;
		result.spawnEndTimeMonotonic = 4;
		result.sockets.push_back(Result::Socket());
		return result;
	}
};

std::vector<std::string>
texts(const std::vector<StaticString> &messages) {
	// Copies the messages into plain strings, so they can be compared with the expected lists and
	// printed on failure.
	return std::vector<std::string>(messages.begin(), messages.end());
}

TEST_F(SpawnResultTest, InitializeSetsGupidAndStartTimes) {
	// Sets the wall clock and the monotonic clock to the same moment. The second result gets a
	// different monotonic time but must keep the same gupid prefix, which shows that the prefix
	// comes from the wall clock.
	SystemTime::forceAll(1700000000ull * 1000000 + 59000000);
	Result first, second;
	first.initialize(context, nullptr);
	SystemTime::forceMonotonicUsec(777);
	second.initialize(context, nullptr);

	// 1,700,000,059 s is minute 28,333,334 = 0x1b05516.
	std::regex form("1b05516-[A-Za-z0-9]{10}");
	EXPECT_TRUE(std::regex_match(first.gupid, form)) << first.gupid;
	EXPECT_TRUE(std::regex_match(second.gupid, form)) << second.gupid;
	// Both were created in the same minute, so only the ten characters after the dash can tell
	// them apart.
	EXPECT_NE(first.gupid, second.gupid);
	EXPECT_EQ(1700000059000000ull, first.spawnStartTime);
	EXPECT_EQ(1700000059000000ull, first.spawnStartTimeMonotonic);
	EXPECT_EQ(777u, second.spawnStartTimeMonotonic);
	EXPECT_EQ(0u, first.spawnEndTime);

	// 59 s earlier is minute 28,333,333 = 0x1b05515, one lower than before. With 7 hex digits, a
	// dash and 10 characters, the gupid is 18 long, within the limit of 20.
	SystemTime::force(1700000000);
	Result atExample;
	atExample.initialize(context, nullptr);
	EXPECT_TRUE(std::regex_match(atExample.gupid, std::regex("1b05515-[A-Za-z0-9]{10}")))
		<< atExample.gupid;
	EXPECT_LE(atExample.gupid.size(), 20u);
}

// A change to the complete result and the messages it must cause, kept apart by whether the fault
// is internal or the app's.
struct ValidationCase {
	const char *name;
	void (*breakIt)(Result &result);
	std::vector<std::string> internal;
	std::vector<std::string> appSupplied;
};

// The expected lists are in the order of the rules, so reordering the checks fails here. A pid of
// 0 is accepted, while the default pid is not.
const ValidationCase VALIDATION_CASES[] = {
	{ "complete", [](Result &) { }, { }, { } },
	{ "default", [](Result &result) { result = Result(); },
		{ "pid is not valid", "gupid may not be empty",
		  "spawn_start_time is not valid", "spawn_end_time is not valid",
		  "spawn_start_time_monotonic is not valid",
		  "spawn_end_time_monotonic is not valid", "type may not be unknown" },
		{ "sockets are not supplied" } },
	{ "no sockets", [](Result &result) { result.sockets.clear(); },
		{ }, { "sockets are not supplied" } },
	{ "pid 0", [](Result &result) { result.pid = 0; }, { }, { } },
	{ "end times missing", [](Result &result) {
		result.spawnEndTime = 0;
		result.spawnEndTimeMonotonic = 0;
	}, { "spawn_end_time is not valid", "spawn_end_time_monotonic is not valid" }, { } },
	{ "unknown type", [](Result &result) { result.type = Result::UNKNOWN; },
		{ "type may not be unknown" }, { } }
};

TEST_F(SpawnResultTest, ValidationMessagesInOrder) {
	for (const ValidationCase &c: VALIDATION_CASES) {
		SCOPED_TRACE(c.name);
		Result result = completeResult();
		c.breakIt(result);
		std::vector<StaticString> internal, appSupplied;
		bool valid = result.validate(internal, appSupplied);
		EXPECT_EQ(c.internal, texts(internal));
		EXPECT_EQ(c.appSupplied, texts(appSupplied));
		// The return value must agree with the lists: valid exactly when both are empty.
		EXPECT_EQ(c.internal.empty() && c.appSupplied.empty(), valid);
	}
}

TEST_F(SpawnResultTest, SocketJson) {
	Result::Socket socket;
	socket.address = "unix:/tmp/app.sock";
	socket.protocol = "session";
	Json::Value doc = socket.inspectAsJson();
	// A socket without a description has no such member, while the default concurrency of -1 is
	// written out.
	EXPECT_EQ(Json::Value::Members({ "accept_http_requests", "address",
		"concurrency", "protocol" }), doc.getMemberNames());
	EXPECT_EQ(-1, doc["concurrency"].asInt());
	EXPECT_FALSE(doc["accept_http_requests"].asBool());

	socket.description = "main";
	socket.concurrency = 8;
	socket.acceptHttpRequests = true;
	doc = socket.inspectAsJson();
	EXPECT_EQ("main", doc["description"].asString());
	EXPECT_EQ(8, doc["concurrency"].asInt());
	EXPECT_TRUE(doc["accept_http_requests"].asBool());
	EXPECT_EQ("unix:/tmp/app.sock", doc["address"].asString());
	EXPECT_EQ("session", doc["protocol"].asString());
}

bool
isOpen(int fd) {
	// Reading the descriptor flags changes nothing and fails when the number is not open. A closed
	// number can be reused by a later open, so the answer holds only for the moment of the call.
	return fcntl(fd, F_GETFD) != -1;
}

TEST_F(SpawnResultTest, CopiesShareTheDescriptors) {
	int fds[2];
	ASSERT_EQ(0, pipe(fds));
	// Allocated on the heap so that the original can be destroyed while its copy lives on.
	Result *original = new Result();
	original->stdoutAndErrFd = FileDescriptor(fds[0], __FILE__, __LINE__);
	original->stdinFd = FileDescriptor(fds[1], __FILE__, __LINE__);

	Result copy(*original);
	delete original;
	EXPECT_TRUE(isOpen(fds[0]));
	EXPECT_TRUE(isOpen(fds[1]));

	Result moved(std::move(copy));
	// Moving empties the source instead of adding another owner, so the moved-to result is now the
	// last one holding the descriptors.
	EXPECT_EQ(-1, int(copy.stdinFd));
	EXPECT_EQ(fds[1], int(moved.stdinFd));

	// Overwriting the last holder must close both pipe ends.
	moved = Result();
	EXPECT_FALSE(isOpen(fds[0]));
	EXPECT_FALSE(isOpen(fds[1]));
}

} // namespace
