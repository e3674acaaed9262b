// The fork command against the fake preloader: the request on the wire,
// each kind of reply and its spawn error, a preloader that refuses
// connections, FIFOs that are never opened, a spawn interrupted while it
// waits, and a preloader that ignores the end of its standard input.
#include "SmartFixture.h"

#include <atomic>
#include <unistd.h>
#include <sys/stat.h>
#include <json/json.h>

#include <StrIntTools/StrIntUtils.h>
#include <Utils/JsonUtils.h>
#include <qel/thread.h>

using namespace std;
using namespace SpawningKit;

namespace SmartTest {

namespace {

// Wraps `text` as the table entry for a literal reply. The JSON writer escapes the quotes and the
// newline, so `text` may itself be JSON, broken JSON or no JSON at all. A newline that ends the
// reply has to be part of `text`.
string
rawReply(const string &text) {
	Json::Value table;
	table["reply"]["raw"] = text;
	return stringifyJson(table);
}

// Prefix and suffix are 29 and 3 bytes, so the frame around a message takes 32. An error reply of
// 10240 bytes therefore carries 10208 times `x`.
const string ERROR_PREFIX = "{\"result\":\"error\",\"message\":\"";
const string ERROR_SUFFIX = "\"}\n";

// The message of an error reply of `size` bytes, newline included.
string
messageOfSize(size_t size) {
	// `size` must be at least 32: the subtraction is unsigned and would wrap to a huge count below
	// that.
	return string(size - ERROR_PREFIX.size() - ERROR_SUFFIX.size(), 'x');
}

// Uses the same message as messageOfSize(), so a test can build a reply of an exact length and
// still know the message that should come back in the summary.
string
errorReplyOfSize(size_t size) {
	return ERROR_PREFIX + messageOfSize(size) + ERROR_SUFFIX;
}

// Ends in "However, " so that a case can append its own continuation. It is a char array, hence
// the string(TRIED) where it is joined to a literal.
const char TRIED[] = "<p>The Halvern Corvane(R) application server tried to start the web "
	"application by communicating with a helper process that we call a \"preloader\". "
	"However, ";

// The first child of the spawner's preloader, once there is one; -1 after
// 10 seconds without.
pid_t
waitForForkedChild(const SmartSpawner &spawner) {
	// Stays -1 until a poll finds a child, so the outcome of waitUntil() need not be looked at
	// separately.
	pid_t child = -1;
	waitUntil([&]() {
		pid_t preloader = spawner.getPreloaderPid();
		// Without a preloader the scan must be skipped: parentPid() gives -1 for a process that
		// has just gone, so childrenOf(-1) could return such a process as a child.
		vector<pid_t> children = preloader == -1 ? vector<pid_t>() : childrenOf(preloader);
		child = children.empty() ? -1 : children[0];
		return child != -1;
	}, 10000);
	return child;
}

} // anonymous namespace

class ForkCommandTest: public SmartFixture {
protected:
	// Starts the spawner's preloader with a fork command that fails at once,
	// under the options' own start timeout, and then answers by `table`.
	// A short timeout set afterwards times only the fork commands: a
	// preloader slow to start on a loaded machine cannot use it up.
	pid_t startPreloader(SmartSpawner &spawner, const ApplicationPool2::Options &options,
		const string &root, const string &table)
	{
		// The failing fork command is wanted for its side effect: the preloader is up afterwards,
		// and an error reply does not stop it. The error itself is dropped. `table` can be put in
		// place afterwards because the running preloader takes up a changed table for its next
		// reply.
		setTable(root, rawReply("{\"result\":\"error\",\"message\":\"first\"}\n"));
		smartFailure(spawner, options);
		setTable(root, table);
		return spawner.getPreloaderPid();
	}
};

// Needs neither a preloader nor root, as both functions under test are static and only build
// strings.
TEST(ForkCommandRequestTest, IsOneCompactLineWithEscaping) {
	string request = SmartSpawner::createForkCommandRequest("/tmp/ab");
	EXPECT_EQ("{\"command\":\"spawn\",\"work_dir\":\"/tmp/ab\"}\n", request);
	// The size shows there is no padding: 31 bytes up to and including the quote that opens the
	// path, 7 for the path, then the closing quote, the brace and the newline.
	EXPECT_EQ(41u, request.size());
	EXPECT_EQ("{\"command\":\"spawn\",\"work_dir\":\"/a\\\"b\"}\n",
		SmartSpawner::createForkCommandRequest("/a\"b"));
	// The command string is escaped for a shell: the space inside the second argument gets a
	// backslash, while the one between the arguments stays bare.
	EXPECT_EQ("/usr/bin/ruby /x/my\\ dir/rack-preloader.rb",
		SmartSpawner::createCommandString({ "/usr/bin/ruby", "/x/my dir/rack-preloader.rb" }));
}

TEST_F(ForkCommandTest, RepliesAndTheirSpawnErrors) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	// This first table serves the spawn that brings the preloader up; each case then replaces it.
	string root = makeFakeRoot(rawReply("{\"result\":\"error\",\"message\":\"first\"}\n"));
	ApplicationPool2::Options options = fakeOptions(root);
	SmartSpawner &spawner = fakeSpawner(options);
	string recorded = root + "/request.txt";
	string expectedUid = toString(testUid);

	// `summary` must equal the whole summary unless it ends in a space; then it is a prefix, for
	// text that varies, such as a PID. `problemPart` may occur anywhere in the HTML. The first two
	// rows sit on either side of the size limit: 10240 bytes are still read and processed, 10241
	// fail while being read. The row with PID "12" is valid JSON with a string where a number
	// belongs, so it fails on its structure. PID 1 exists but belongs to root, so it passes the
	// range check and fails on the UID.
	struct Case {
		string table;
		JourneyStep failedStep;
		string summary;
		string problemPart;
	} cases[] = {
		{ rawReply(errorReplyOfSize(10240)), SPAWNING_KIT_PROCESS_RESPONSE_FROM_PRELOADER,
		  "An error occured while starting the web application: " + messageOfSize(10240),
		  "However,  this helper process reported an error:</p><pre>xxx" },
		{ rawReply(errorReplyOfSize(10241)), SPAWNING_KIT_READ_RESPONSE_FROM_PRELOADER,
		  "The preloader process sent a response that exceeds the maximum size limit.",
		  string(TRIED) + "this helper process sent a response that exceeded the "
		  "internally-defined maximum size limit.</p>" },
		{ rawReply("not json\n"), SPAWNING_KIT_PARSE_RESPONSE_FROM_PRELOADER,
		  "The preloader process sent an unparseable response: not json\n",
		  "looks like gibberish.</p><p>The response is as follows:</p><pre>not json\n</pre>" },
		{ rawReply("{\"result\":\"ok\",\"pid\":\"12\"}\n"),
		  SPAWNING_KIT_PARSE_RESPONSE_FROM_PRELOADER,
		  "The preloader process sent a response that does not match the expected "
		  "structure: {\"pid\":\"12\",\"result\":\"ok\"}",
		  "<pre>{\n\t&quot;pid&quot; : &quot;12&quot;," },
		{ rawReply("{\"result\":\"error\",\"message\":\"no <fork>\"}\n"),
		  SPAWNING_KIT_PROCESS_RESPONSE_FROM_PRELOADER,
		  "An error occured while starting the web application: no <fork>",
		  "<pre>no &lt;fork&gt;</pre>" },
		{ rawReply("{\"result\":\"ok\",\"pid\":0}\n"), SPAWNING_KIT_PROCESS_RESPONSE_FROM_PRELOADER,
		  "The the preloader said it spawned a process with PID 0, which is not allowed.",
		  "started a process with a PID of 0, which is not allowed.</p>" },
		{ rawReply("{\"result\":\"ok\",\"pid\":-5}\n"), SPAWNING_KIT_PROCESS_RESPONSE_FROM_PRELOADER,
		  "The the preloader said it spawned a process with PID -5, which is not allowed.",
		  "<h2>Application process has unexpected PID</h2>" },
		{ "{\"reply\":{\"pid\":\"self\"}}", SPAWNING_KIT_PROCESS_RESPONSE_FROM_PRELOADER,
		  "The the preloader said it spawned a process with PID ",
		  ", which is not allowed.</p>" },
		{ rawReply("{\"result\":\"ok\",\"pid\":1}\n"), SPAWNING_KIT_PROCESS_RESPONSE_FROM_PRELOADER,
		  "The process that the preloader said it spawned, PID 1, has UID 0, but the "
		  "expected UID is " + expectedUid,
		  "should be " + expectedUid + ", but is actually 0.</p>" },
		{ "{\"reply\":{\"close\":true},\"record\":\"" + recorded + "\"}",
		  SPAWNING_KIT_PARSE_RESPONSE_FROM_PRELOADER,
		  "The preloader process sent an unparseable response: ",
		  "<pre></pre>" },
	};

	// The first spawn starts the preloader.
	smartFailure(spawner, options);
	// Kept for comparison in the loop: a reply that fails a spawn must leave this same process
	// running.
	pid_t preloader = spawner.getPreloaderPid();
	ASSERT_NE(-1, preloader);
	for (const Case &c: cases) {
		// Cut to 80 characters because the tables of the two size cases are over 10000 bytes long.
		SCOPED_TRACE(c.table.substr(0, 80));
		setTable(root, c.table);
		SpawnException e = smartFailure(spawner, options);
		EXPECT_EQ(SPAWN_THROUGH_PRELOADER, e.getJourney().getType());
		EXPECT_EQ(c.failedStep, e.getJourney().getFirstFailedStep());
		EXPECT_EQ(INTERNAL_ERROR, e.getErrorCategory());
		// back() needs a non-empty string, so a row cannot leave its summary empty.
		if (c.summary.back() == ' ') {
			EXPECT_TRUE(startsWith(e.getSummary(), c.summary)) << e.getSummary();
		} else {
			EXPECT_EQ(c.summary, e.getSummary());
		}
		EXPECT_NE(string::npos, e.getProblemDescriptionHTML().find(c.problemPart))
			<< e.getProblemDescriptionHTML();
		EXPECT_EQ(preloader, e.getPreloaderPid());
		EXPECT_FALSE(e.getPreloaderEnvvars().empty());
		// No forked process left dumps of its own: the preloader's stand in.
		EXPECT_EQ(e.getPreloaderEnvvars(), e.getSubprocessEnvvars());
		EXPECT_EQ(e.getPreloaderUlimits(), e.getSubprocessUlimits());
		// A wrong reply is an error of that one spawn and no sign of a crash. A restart here would
		// also make the PID comparisons of the later cases meaningless.
		EXPECT_EQ(preloader, spawner.getPreloaderPid()) << "the preloader was restarted";
		EXPECT_EQ(0u, fifoOpenerThreads());
	}
	EXPECT_EQ(string::npos, logSinceStart().find("seems to have crashed"));
	// Eleven spawns, the first one and ten cases, share a single preloader start.
	EXPECT_EQ(1u, countOccurrences(logSinceStart(), "Spawning new preloader"));

	// The request as it went over the wire (from the last case).
	string request = TestSupport::readFile(recorded);
	string prefix = "{\"command\":\"spawn\",\"work_dir\":\"/tmp/corvane.spawn.";
	EXPECT_EQ(prefix, request.substr(0, prefix.size())) << request;
	// The prefix is 50 bytes and its path part 19, so the cut is at byte 31, where the path
	// begins. The next quote ends the path. Rebuilding the request from that path and comparing
	// the whole text proves that nothing else was sent, before or after.
	string workDir = request.substr(prefix.size() - strlen("/tmp/corvane.spawn."));
	workDir = workDir.substr(0, workDir.find('"'));
	EXPECT_EQ(SmartSpawner::createForkCommandRequest(workDir), request);
}

// A preloader that accepts the command but stays silent differs from one that is gone: the spawn
// ends with a timeout and the process is kept.
TEST_F(ForkCommandTest, ASilentPreloaderTimesOutWithoutARestart) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	string root = makeFakeRoot("{}");
	ApplicationPool2::Options options = fakeOptions(root);
	SmartSpawner &spawner = fakeSpawner(options);
	pid_t preloader = startPreloader(spawner, options, root, "{\"reply\":{\"hang\":2}}");
	ASSERT_NE(-1, preloader);
	// Lowered only now that the preloader runs, so the limit applies to the wait for the reply.
	options.startTimeout = 1000;
	SpawnException e = smartFailure(spawner, options);
	EXPECT_EQ(TIMEOUT_ERROR, e.getErrorCategory());
	EXPECT_EQ(SPAWNING_KIT_READ_RESPONSE_FROM_PRELOADER, e.getJourney().getFirstFailedStep());
	EXPECT_EQ(string::npos, logSinceStart().find("seems to have crashed"));
	EXPECT_EQ(preloader, spawner.getPreloaderPid());
}

// startPreloader() is of no use here, since no fork command gets through. The first refusal counts
// as a crash and leads to one restart; the second ends the spawn. That gives two preloader starts
// but one restart message.
TEST_F(ForkCommandTest, RefusedTwiceRestartsOnceThenFails) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	string root = makeFakeRoot("{\"start\":\"refuse\"}");
	ApplicationPool2::Options options = fakeOptions(root);
	SmartSpawner &spawner = fakeSpawner(options);
	SpawnException e = smartFailure(spawner, options);
	EXPECT_TRUE(startsWith(e.getSummary(), "An application preloader crashed: "))
		<< e.getSummary();
	// Connecting comes before the request is sent, so the journey is still at its preparation
	// step.
	EXPECT_EQ(SPAWNING_KIT_PREPARATION, e.getJourney().getFirstFailedStep());
	EXPECT_NE(string::npos, e.getProblemDescriptionHTML().find(
		"However, this helper process crashed unexpectedly:</p><pre>"));
	string log = logSinceStart();
	EXPECT_EQ(1u, countOccurrences(log, "restarting it and trying again..."));
	EXPECT_EQ(2u, countOccurrences(log, "Spawning new preloader"));
	// The second preloader is not kept either, so the next spawn would begin with a new one.
	EXPECT_EQ(-1, spawner.getPreloaderPid());
	EXPECT_EQ(0u, fifoOpenerThreads());
}

TEST_F(ForkCommandTest, FifosNeverOpenedTimeOutWhileLastUsedAnswers) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	string root = makeFakeRoot("{}");
	ApplicationPool2::Options options = fakeOptions(root);
	SmartSpawner &spawner = fakeSpawner(options);
	ASSERT_NE(-1, startPreloader(spawner, options, root, "{\"reply\":{\"fork\":\"no_fifo\"}}"));
	options.startTimeout = 2500;

	// `error` is written by the thread and may be read only after join(); `done` is atomic because
	// it is read while the thread runs.
	std::atomic<bool> done(false);
	unique_ptr<SpawnException> error;
	qel::thread thread([&]() {
		error.reset(new SpawnException(smartFailure(spawner, options)));
		done = true;
	}, "smart spawn test");
	// Once the sleeper has been forked the spawn waits for its FIFOs.
	pid_t sleeper = waitForForkedChild(spawner);
	ASSERT_NE(-1, sleeper);
	boost::uint64_t lastUsed = spawner.lastUsed();
	// If lastUsed() had waited for a lock held during the spawn, the spawn would have timed out by
	// now and `done` would be true.
	EXPECT_FALSE(done) << "lastUsed() waited for the spawn";
	EXPECT_GT(lastUsed, 0u);
	thread.join();
	const SpawnException &e = *error;

	EXPECT_EQ(TIMEOUT_ERROR, e.getErrorCategory());
	EXPECT_EQ(SPAWNING_KIT_PROCESS_RESPONSE_FROM_PRELOADER, e.getJourney().getFirstFailedStep());
	EXPECT_NE(string::npos, e.getSummary().find("Timeout opening FIFO /tmp/corvane.spawn."))
		<< e.getSummary();
	EXPECT_NE(string::npos, e.getSummary().find("/stdin")) << e.getSummary();
	// The spawn fails after the fork, so the process already exists and has to be killed. Its end
	// may come a little later, hence the polling.
	EXPECT_TRUE(waitUntil([sleeper]() { return processGone(sleeper); }, 3000))
		<< "the forked process was not killed";
	EXPECT_EQ(0u, fifoOpenerThreads());
}

TEST_F(ForkCommandTest, AnInterruptedSpawnKillsTheForkedProcess) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	string root = makeFakeRoot("{\"reply\":{\"fork\":\"no_fifo\"}}");
	ApplicationPool2::Options options = fakeOptions(root);
	SmartSpawner &spawner = fakeSpawner(options);

	std::atomic<bool> interrupted(false);
	qel::thread thread([&]() {
		try {
			// Called directly instead of through smartFailure(), because the interruption has to
			// arrive here as its own exception type and not as a spawn error.
			spawner.spawn(options);
		} catch (const qel::thread_interrupted &) {
			interrupted = true;
		} catch (const std::exception &e) {
			ADD_FAILURE() << e.what();
		}
	}, "smart spawn test");
	pid_t sleeper = waitForForkedChild(spawner);
	ASSERT_NE(-1, sleeper);
	// Let it reach the wait for the FIFOs.
	usleep(200000);
	// Returns once the thread has ended, so `interrupted` has its final value below.
	thread.interrupt_and_join();
	EXPECT_TRUE(interrupted);
	EXPECT_TRUE(waitUntil([sleeper]() { return processGone(sleeper); }, 3000))
		<< "the forked process was not killed";
	EXPECT_EQ(0u, fifoOpenerThreads());
}

TEST_F(ForkCommandTest, APreloaderIgnoringItsStdinIsKilledAfterTheWait) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	string root = makeFakeRoot("{\"ignore_stdin\":true,\"reply\":{\"raw\":\"x\\n\"}}");
	ApplicationPool2::Options options = fakeOptions(root);
	SmartSpawner &spawner = fakeSpawner(options);
	// Shortens the wait for a preloader that will not leave by itself; cleanup() would otherwise
	// hold up the test longer.
	spawner.setPreloaderExitTimeoutMsec(300);
	// The reply "x" is no JSON, so the spawn fails, but the preloader it started stays up for the
	// cleanup.
	smartFailure(spawner, options);
	// PID and socket path must be fetched before cleanup(), after which the spawner has no
	// preloader to tell about.
	pid_t preloader = spawner.getPreloaderPid();
	string socketPath = spawner.getPreloaderSocketAddress().substr(strlen("unix:"));
	struct stat buf;
	ASSERT_EQ(0, lstat(socketPath.c_str(), &buf));

	spawner.cleanup();
	// Checked without polling: cleanup() must not return before the process has gone.
	EXPECT_TRUE(processGone(preloader));
	EXPECT_NE(string::npos, logSinceStart().find("Preloader did not exit in time, killing it..."));
	EXPECT_EQ(-1, lstat(socketPath.c_str(), &buf)) << "socket left behind";

	// What is no longer a socket when the preloader has gone is not
	// removed: the core, as root, unlinks nothing else for it.
	smartFailure(spawner, options);
	// Asked for again because the spawn above started a new preloader with an address of its own.
	socketPath = spawner.getPreloaderSocketAddress().substr(strlen("unix:"));
	ASSERT_EQ(0, unlink(socketPath.c_str()));
	ASSERT_EQ(0, symlink("/etc/hostname", socketPath.c_str()));
	spawner.cleanup();
	// lstat() looks at the link itself, so the result does not depend on its target.
	EXPECT_EQ(0, lstat(socketPath.c_str(), &buf)) << "removed what was no socket";
	// cleanup() left the link in place, so the test removes it.
	unlink(socketPath.c_str());
}

} // namespace SmartTest
