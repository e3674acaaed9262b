// The core's agent watcher against scripted agents: python3 scripts that play
// the core on descriptor 3 (read the scalar configuration message, answer
// with an array message, then exit, die or stay as each run is told). Covers
// the start-up outcomes with their exact texts, the configuration sent, and
// what the watcher thread does when the agent ends.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ConfigKit/ConfigKit.h>
#include <Exceptions.h>
#include <LoggingKit/Context.h>
#include <TestSupport.h>
#include <WrapperRegistry/Registry.h>
#include <qel/thread.h>
#include "Watchdog/CoreWatcher.h"
#include "Watchdog/WatchdogSchema.h"

using namespace std;
using namespace Watchdog;

namespace {

class QelEnvironment: public ::testing::Environment {
public:
	void SetUp() override {
		qel::initialize();
		qel::setup_syscall_interruption_support();
		// Without this, writing the configuration to an agent that has closed its end would kill
		// the test process; ignoring the signal turns it into an EPIPE error, which one of the
		// start-up rows depends on.
		signal(SIGPIPE, SIG_IGN);
	}
};

const ::testing::Environment *const qelEnvironment =
	::testing::AddGlobalTestEnvironment(new QelEnvironment());

// The agent's part, after the configuration was read and saved. RUN is
// the number of this start (0 first); reply(*items) sends an array message.
const char SCRIPT_HEAD[] =
	"import os, signal, struct, sys, time\n"
	"def read_exact(n):\n"
	"    data = b''\n"
	"    while len(data) < n:\n"
	"        chunk = os.read(3, n - len(data))\n"
	"        if not chunk:\n"
	"            sys.exit(9)\n"
	"        data += chunk\n"
	"    return data\n"
	"def reply(*items):\n"
	"    payload = b''.join(i.encode() + b'\\0' for i in items)\n"
	"    os.write(3, struct.pack('>H', len(payload)) + payload)\n"
	"def stay():\n"
	"    while True:\n"
	"        time.sleep(60)\n"
	"with open(RUNS, 'a+') as f:\n"
	"    f.seek(0)\n"
	"    RUN = len(f.read().splitlines())\n"
	"    f.write('%d\\n' % os.getpid())\n"
	"if not CLOSE_AT_ONCE:\n"
	"    body = read_exact(struct.unpack('>I', read_exact(4))[0])\n"
	"    with open(CONFIG_OUT, 'wb') as f:\n"
	"        f.write(body)\n";

// Gives a test its own directory for the script, the list of runs, the saved configuration and the
// log. The members are destroyed in reverse order, so the store goes before the schema it was
// built on, and the schema before the registry.
struct WatcherTest: public testing::Test {
	WrapperRegistry::Registry registry;
	unique_ptr<Watchdog::Schema> schema;
	unique_ptr<ConfigKit::Store> config;
	WorkingObjectsPtr wo;
	TestSupport::TempDir tempDir;
	string dir;
	unique_ptr<LoggingKit::Context> logContext;

	WatcherTest() {
		registry.finalize();
		schema.reset(new Watchdog::Schema(&registry));
		dir = tempDir.path();
		Json::Value log(Json::objectValue);
		log["level"] = "debug";
		log["target"] = dir + "/log";
		log["redirect_stderr"] = false;
		logContext.reset(new LoggingKit::Context(log, ConfigKit::DummyTranslator()));
		LoggingKit::context = logContext.get();
		configure(Json::Value(Json::objectValue));
	}

	~WatcherTest() {
		// Clears the global pointer before logContext is destroyed along with the other members.
		LoggingKit::context = nullptr;
	}

	// Replaces the store and the working objects together. The values set here in the working
	// objects are the watchdog's own, which the configuration test expects to find in what the
	// agent receives.
	void configure(Json::Value doc) {
		doc["corvane_root"] = "/opt/corvane";
		config.reset(new ConfigKit::Store(*schema, doc));
		wo = std::make_shared<WorkingObjects>();
		wo->subAgentConfig["instance_dir"] = dir;
		wo->subAgentConfig["oom_score"] = "";
		wo->corePidFile = dir + "/core.pid";
		wo->fdPassingPassword = "fdpassingpasswordfdpassi";
		wo->controllerAddresses.append("unix:" + dir + "/agents.s/core");
		wo->coreApiServerAddresses.append("unix:" + dir + "/agents.s/core_api");
		wo->coreApiServerAuthorizations.append("readonly:ro_admin:" + dir + "/ro.txt");
	}

	// A script whose run number i does actions[i] (the last one repeats).
	string script(const vector<string> &actions, bool closeAtOnce = false) {
		string path = dir + "/agent.py";
		ofstream out(path);
		out << "#!/usr/bin/python3\nRUNS = '" << dir << "/runs'\nCONFIG_OUT = '" << dir << "/config.json'\n"
			<< "CLOSE_AT_ONCE = " << (closeAtOnce ? "True" : "False") << "\n"
			<< SCRIPT_HEAD;
		// Builds an if/elif chain on RUN. Two actions give "if RUN == 0 or False:" and "elif RUN
		// == 1 or True:", so run 0 takes the first and runs 1, 2 and later take the last. A single
		// action gives "RUN == 0 or True" and serves every run.
		for (size_t i = 0; i < actions.size(); i++) {
			out << (i == 0 ? "if" : "elif") << " RUN == " << i << " or "
				<< (i + 1 == actions.size() ? "True" : "False") << ":\n";
			// A semicolon ends a Python line, and the pieces are indented into the branch one by
			// one. An action therefore cannot hold a semicolon inside a string literal.
			stringstream lines(actions[i]);
			string line;
			while (getline(lines, line, ';')) {
				out << "    " << line << "\n";
			}
		}
		// Closing flushes the text, so the file is complete before an agent is started from it.
		out.close();
		chmod(path.c_str(), 0755);
		return path;
	}

	// The script appends its pid at each start, so the index in the result is the RUN number. A
	// script may add pids of its own forks too. Before the first start there is no file and the
	// result is empty.
	vector<pid_t> runs() {
		vector<pid_t> result;
		ifstream in(dir + "/runs");
		pid_t pid;
		while (in >> pid) {
			result.push_back(pid);
		}
		return result;
	}

	string log() {
		return TestSupport::readFile(dir + "/log");
	}

	// A timeout of 0 checks the present state without waiting. An interrupted or failed poll
	// counts as not readable.
	static bool readable(int fd, int timeoutMsec) {
		struct pollfd p = { fd, POLLIN, 0 };
		return poll(&p, 1, timeoutMsec) == 1;
	}
};

// Waits for the agent to close its end before the configuration is written,
// so that the write fails with EPIPE.
class LateWritingWatcher: public CoreWatcher {
public:
	using CoreWatcher::CoreWatcher;

protected:
	void sendStartupArguments(pid_t pid, FileDescriptor &fd) override {
		// POLLRDHUP is reported once the peer has closed its end. The limit of 5 seconds keeps an
		// agent that never closes from hanging the test; the base class then writes in either
		// case.
		struct pollfd p = { fd, POLLRDHUP, 0 };
		poll(&p, 1, 5000);
		CoreWatcher::sendStartupArguments(pid, fd);
	}
};

// Hands over the fixture's current store and working objects, so a test that wants other settings
// has to call configure() first.
std::shared_ptr<CoreWatcher> makeWatcher(WatcherTest &t, const string &exe,
	bool lateWriting = false)
{
	std::shared_ptr<CoreWatcher> watcher;
	if (lateWriting) {
		watcher = std::make_shared<LateWritingWatcher>(t.wo, *t.schema, *t.config, exe);
	} else {
		watcher = std::make_shared<CoreWatcher>(t.wo, *t.schema, *t.config, exe);
	}
	// Long enough for a scripted agent to exit on a loaded machine; only the
	// freezing row waits it out.
	watcher->setStartupExitWaitMsec(3000);
	return watcher;
}

// Signal 0 tests whether the pid exists without sending anything. A zombie also counts as gone,
// since it has ended and just waits to be reaped.
bool processGoneNow(pid_t pid) {
	if (kill(pid, 0) == -1) {
		return true;
	}
	string stat;
	try {
		stat = TestSupport::readFile("/proc/" + to_string(pid) + "/stat");
	} catch (const std::exception &) {
		return true; // it ended while we looked
	}
	// The state letter follows the command name, which stands in parentheses and may contain some
	// itself. Searching for the last one copes with that: in "12 (a) b) Z 1" it finds the one
	// after b, and two characters further on is the Z.
	return stat.substr(stat.rfind(')') + 2, 1) == "Z";
}

// A SIGKILL sent to a process group is delivered to each member on its own
// time: give the members up to two seconds to be gone.
bool processGone(pid_t pid) {
	for (int i = 0; i < 200; i++) {
		if (processGoneNow(pid)) {
			return true;
		}
		usleep(10000);
	}
	return false;
}

struct StartRow {
	const char *name;
	// The script's first action; empty: no script at all.
	string action;
	// Compared with the start of the exception text alone, so whatever the watcher appends after
	// it is left unchecked.
	string expected;
	// Makes the script skip reading the configuration and go straight to its action.
	bool closeAtOnce;
	// Selects LateWritingWatcher, which together with closeAtOnce makes the order of closing and
	// writing predictable.
	bool lateWriting;
};

const string PREFIX = "Unable to start the Corvane core";

} // namespace


// None of these agents replies with "initialized", so start() has to throw for each row.
// Afterwards the watcher must hold no pid and the processes recorded by the script must have
// ended, including those that would have stayed forever.
TEST_F(WatcherTest, StartupOutcomesGiveTheirMessagesAndLeaveNoChild) {
	const StartRow rows[] = {
		{ "closes and exits 2", "sys.exit(2)",
		  PREFIX + ": it seems to have crashed during startup for an unknown reason,"
		  " with exit code 2", false, false },
		{ "killed by a signal", "os.kill(os.getpid(), signal.SIGKILL)",
		  PREFIX + ": it seems to have been killed with signal SIGKILL during startup",
		  false, false },
		{ "freezes with its group", "os.close(3);p = os.fork();p or stay();"
		  "open(RUNS, 'a').write('%d\\n' % p);stay()",
		  PREFIX + ": it froze and reported an unknown error during its startup",
		  false, false },
		{ "unknown reply", "reply('hello');stay()",
		  "The Corvane core sent an unknown startup info message 'hello'", false, false },
		{ "empty reply", "reply();stay()",
		  "The Corvane core sent an empty startup info message", false, false },
		{ "exec error without errno", "reply('exec error');stay()",
		  "The Corvane core sent an incomplete startup info message 'exec error'",
		  false, false },
		{ "system error without errno", "reply('system error before exec', 'x');stay()",
		  "The Corvane core sent an incomplete startup info message"
		  " 'system error before exec'", false, false },
		{ "system error before exec", "reply('system error before exec', 'dup2() failed',"
		  " '9');stay()", PREFIX + ": dup2() failed", false, false },
		{ "EPIPE on the configuration write", "os.close(3);sys.exit(3)",
		  PREFIX + ": it seems to have crashed during startup for an unknown reason,"
		  " with exit code 3", true, true },
	};
	for (const StartRow &row : rows) {
		SCOPED_TRACE(row.name);
		// The script takes its RUN number from the lines in this file. Removing it makes the row
		// begin at run 0 and keeps pids of earlier rows out of runs().
		unlink((dir + "/runs").c_str());
		auto watcher = makeWatcher(*this, script({ row.action }, row.closeAtOnce),
			row.lateWriting);
		try {
			watcher->start();
			ADD_FAILURE() << "started";
		} catch (const std::exception &e) {
			EXPECT_EQ(string(e.what()).substr(0, row.expected.size()), row.expected);
		}
		EXPECT_EQ(watcher->getPid(), 0);
		// In the freezing row the list has two pids: the agent's own and that of a child it forked
		// and wrote down. Both must disappear, which shows that the whole process group was killed
		// and not just its leader.
		for (pid_t pid : runs()) {
			EXPECT_TRUE(processGone(pid)) << pid;
		}
		// With no agent left, both calls have nothing to act on and say so by returning false.
		EXPECT_FALSE(watcher->signalShutdown());
		EXPECT_FALSE(watcher->forceShutdown());
	}
}

// The two failures arrive as different exception types: a missing file as a RuntimeException with
// advice on the installation, a file that cannot be run as a SystemException carrying the errno.
TEST_F(WatcherTest, MissingOrUnrunnableExecutable) {
	string missing = dir + "/no-such-agent";
	try {
		makeWatcher(*this, missing)->start();
		ADD_FAILURE() << "started";
	} catch (const RuntimeException &e) {
		EXPECT_EQ(string(e.what()), PREFIX + " because its executable (" + missing
			+ ") doesn't exist. This probably means that your Halvern Corvane(R) installation"
			" is broken or incomplete. Please reinstall Halvern Corvane(R)");
	}

	string plain = dir + "/not-executable";
	ofstream(plain) << "data";
	// With no execute bit set at all, exec fails with EACCES even when the tests run as root.
	chmod(plain.c_str(), 0644);
	try {
		makeWatcher(*this, plain)->start();
		ADD_FAILURE() << "started";
	} catch (const SystemException &e) {
		EXPECT_EQ(e.brief(), PREFIX + " because exec(\"" + plain + "\") failed");
		EXPECT_EQ(e.code(), EACCES);
	}
}

TEST_F(WatcherTest, ConfigurationSentHoldsTheCoreKeysAndTheWatchdogsValues) {
	Json::Value doc(Json::objectValue);
	doc["controller_secure_headers_password"] = "-";
	doc["core_file_descriptor_ulimit"] = 4096;
	// This key and the next also have values in the working objects. The checks below expect those
	// to win, so neither "/ignored" path may reach the agent.
	doc["core_pid_file"] = "/ignored/core.pid";
	doc["core_api_server_addresses"].append("unix:/ignored");
	doc["max_pool_size"] = 9;
	configure(doc);
	auto watcher = makeWatcher(*this, script({ "reply('initialized');stay()" }));
	pid_t pid = watcher->start();
	EXPECT_GT(pid, 0);
	// The agent leads its own process group, so its pid also names the group.
	EXPECT_EQ(getpgid(pid), pid);

	Json::Value sent;
	// The script saves the configuration before it runs its action, so the file is complete by the
	// time the agent has replied.
	ASSERT_TRUE(Json::Reader().parse(TestSupport::readFile(dir + "/config.json"), sent));
	Json::Value coreKeys = schema->core.schema.inspect();
	for (const string &key : coreKeys.getMemberNames()) {
		EXPECT_TRUE(sent.isMember(key)) << key;
	}
	// Together with the loop above, equal sizes mean that the two sets of keys are identical: no
	// core key is absent and no watchdog key slipped in.
	EXPECT_EQ(sent.size(), coreKeys.size());
	EXPECT_EQ(sent["pid_file"].asString(), dir + "/core.pid");
	EXPECT_EQ(sent["watchdog_fd_passing_password"].asString(), "fdpassingpasswordfdpassi");
	EXPECT_EQ(sent["controller_addresses"], wo->controllerAddresses);
	EXPECT_EQ(sent["api_server_addresses"], wo->coreApiServerAddresses);
	// The core's store normalises the account descriptions.
	ASSERT_EQ(sent["api_server_authorizations"].size(), 1u);
	EXPECT_EQ(sent["api_server_authorizations"][0]["username"].asString(), "ro_admin");
	EXPECT_EQ(sent["api_server_authorizations"][0]["password_file"].asString(), dir + "/ro.txt");
	EXPECT_EQ(sent["instance_dir"].asString(), dir);
	// Set as core_file_descriptor_ulimit in the watchdog's document, and sent under the core's own
	// name for it.
	EXPECT_EQ(sent["file_descriptor_ulimit"].asInt(), 4096);
	EXPECT_EQ(sent["max_pool_size"].asInt(), 9);
	// The "-" given as password must not be passed on literally, whereas the start-up report below
	// does show it as "-".
	EXPECT_NE(sent["controller_secure_headers_password"], Json::Value("-"));

	Json::Value report(Json::objectValue);
	watcher->reportAgentStartupResult(report);
	EXPECT_EQ(report["core_address"], wo->controllerAddresses[0]);
	EXPECT_EQ(report["core_password"].asString(), "-");

	EXPECT_TRUE(watcher->forceShutdown());
	EXPECT_EQ(watcher->getPid(), 0);
	EXPECT_TRUE(processGone(pid));
}

struct WatchRow {
	const char *name;
	vector<string> actions;
	// The warning after the first run, with "<pid>" for its pid.
	string warning;
	// How many runs there are in the end.
	size_t runs;
	// Whether the agent's end should raise the exit event; the exit event must stay quiet in the
	// other rows.
	bool exitEvent;
	// The expected error message. Empty means that the error event must not be raised and that
	// getErrorMessage() returns nothing.
	string error;
};

// Exit status 0 ends the watchdog, while any other status or a signal leads to a restart. A
// restart that fails is reported through the error event and is not tried again, which is why that
// row also stops at two runs.
TEST_F(WatcherTest, WatcherThreadJudgesTheAgentsEnd) {
	const WatchRow rows[] = {
		{ "exit 1 restarts", { "reply('initialized');time.sleep(0.2);sys.exit(1)",
		  "reply('initialized');stay()" },
		  "Corvane core (pid=<pid>) crashed with exit status 1, restarting it...", 2, false, "" },
		{ "a signal restarts", { "reply('initialized');time.sleep(0.2);"
		  "os.kill(os.getpid(), signal.SIGKILL)", "reply('initialized');stay()" },
		  "Corvane core (pid=<pid>) crashed with signal SIGKILL, restarting it...", 2, false,
		  "" },
		{ "exit 0 ends the watchdog", { "reply('initialized');time.sleep(0.2);sys.exit(0)" },
		  "Corvane core (pid=<pid>) exited with status 0; shutting down the watchdog", 1,
		  true, "" },
		{ "a failed restart is an error", { "reply('initialized');time.sleep(0.2);sys.exit(1)",
		  "sys.exit(2)" },
		  "Corvane core (pid=<pid>) crashed with exit status 1, restarting it...", 2, false,
		  PREFIX + ": it seems to have crashed during startup for an unknown reason,"
		  " with exit code 2" },
	};
	for (const WatchRow &row : rows) {
		SCOPED_TRACE(row.name);
		unlink((dir + "/runs").c_str());
		// New working objects per row keep an exit or error event raised in one row from showing
		// up in the next.
		configure(Json::Value(Json::objectValue));
		auto watcher = makeWatcher(*this, script(row.actions));
		pid_t first = watcher->start();
		// The scripts sleep 0.2 seconds between replying and ending, which leaves time to begin
		// watching while the agent is still alive.
		watcher->beginWatching();
		EXPECT_THROW(watcher->beginWatching(), RuntimeException);

		bool settled = false;
		// Polls every 10 ms for up to 5 seconds. For a plain restart the number of runs is not
		// enough, since the script records its pid before it replies, so a pid in the watcher is
		// awaited as well. Rows with an event wait for that event instead.
		for (int i = 0; i < 500 && !settled; i++) {
			usleep(10000);
			settled = runs().size() == row.runs
				&& (row.runs == 1 || row.error.size() > 0 || watcher->getPid() != 0);
			if (row.exitEvent) {
				settled = readable(wo->exitEvent.fd(), 0);
			} else if (!row.error.empty()) {
				settled = readable(wo->errorEvent.fd(), 0);
			}
		}
		EXPECT_TRUE(settled);
		string warning = row.warning;
		// The 5 is the length of "<pid>". The pid is that of the first run, the one whose end the
		// warning describes.
		warning.replace(warning.find("<pid>"), 5, to_string(first));
		EXPECT_NE(log().find(warning), string::npos) << log();
		EXPECT_EQ(readable(wo->exitEvent.fd(), 0), row.exitEvent);
		EXPECT_EQ(readable(wo->errorEvent.fd(), 0), !row.error.empty());
		EXPECT_EQ(watcher->getErrorMessage(), row.error);

		vector<AgentWatcherPtr> all = { watcher };
		// Watching is stopped before the runs are counted, so that a further restart cannot change
		// the list during the checks.
		AgentWatcher::stopWatching(all);
		vector<pid_t> started = runs();
		EXPECT_EQ(started.size(), row.runs);
		// Here the second agent is still running by design and has to be killed by the test;
		// otherwise the check below would find it alive.
		if (row.runs == 2 && row.error.empty()) {
			EXPECT_EQ(watcher->getPid(), started[1]);
			EXPECT_TRUE(watcher->forceShutdown());
		}
		for (pid_t pid : started) {
			EXPECT_TRUE(processGone(pid)) << pid;
		}
	}
}

TEST_F(WatcherTest, WhatACrashedAgentLeftInItsGroupGoesWithIt) {
	// The first run starts a helper in its own process group, as the core
	// starts applications, and crashes.
	auto watcher = makeWatcher(*this, script({
		"reply('initialized');helper = os.fork();helper == 0 and stay();"
		"open(RUNS + '.helper', 'w').write(str(helper));time.sleep(0.2);sys.exit(1)",
		"reply('initialized');stay()" }));
	watcher->start();
	watcher->beginWatching();
	// The second pid in the list shows that the restart has begun, and a pid in the watcher that
	// it has finished. The wait is limited to about 5 seconds.
	for (int i = 0; i < 500 && (runs().size() < 2 || watcher->getPid() == 0); i++) {
		usleep(10000);
	}
	ASSERT_EQ(runs().size(), 2u);
	// The first run wrote this file before it exited, so it exists once a second run has been
	// counted.
	pid_t helper = stoi(TestSupport::readFile(dir + "/runs.helper"));
	EXPECT_TRUE(processGone(helper));
	EXPECT_NE(log().find("Killed the processes left behind by Corvane core (pid="
		+ to_string(runs()[0]) + ") in its process group"), string::npos) << log();

	vector<AgentWatcherPtr> all = { watcher };
	AgentWatcher::stopWatching(all);
	EXPECT_TRUE(watcher->forceShutdown());
	EXPECT_TRUE(processGone(runs()[1]));
}

TEST_F(WatcherTest, StopWatchingLeavesTheAgentToTheCaller) {
	auto watcher = makeWatcher(*this, script({ "reply('initialized');stay()" }));
	pid_t pid = watcher->start();
	watcher->beginWatching();
	vector<AgentWatcherPtr> all = { watcher };
	AgentWatcher::stopWatching(all);
	EXPECT_EQ(watcher->getPid(), pid);
	// processGone() gives up after two seconds, so this also shows that the agent stays alive for
	// that long after watching has ended.
	EXPECT_FALSE(processGone(pid));
	EXPECT_TRUE(watcher->signalShutdown());
	EXPECT_TRUE(watcher->forceShutdown());
	EXPECT_TRUE(processGone(pid));
	// Nothing was started in place of the agent that was shut down, because nobody was watching it
	// any more.
	EXPECT_EQ(runs().size(), 1u);
}
