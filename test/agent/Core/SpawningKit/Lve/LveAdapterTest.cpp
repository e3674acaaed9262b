// The LVE adapter against the stand-in liblve.so.0 (lve_stub.c), without it,
// and against the build that lacks lve_exit.
//
// The adapter loads the library once per process, and the dynamic loader
// reads LD_LIBRARY_PATH only at start, so every case runs this executable
// again as a probe ("--lve-probe <case> [uid minUid]") in a child process
// with the stand-in's directory in its LD_LIBRARY_PATH. The probe prints
// what it saw as "key: value" lines; its log lines (debug level) and the
// stand-in's call log come back to the test too.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <json/json.h>

#include <LoggingKit/Context.h>
#include <LoggingKit/Logging.h>
#include <TestSupport.h>
#include "Core/SpawningKit/Lve.h"
#include "Core/SpawningKit/LveLoggingDecorator.h"

using namespace adhoc_lve;

namespace {

// ---- The probe (child side) ----

void
printExitCall(bool wasEntered, const std::string &errors) {
	printf("callback: %d [%s]\n", wasEntered ? 1 : 0, errors.c_str());
	LveLoggingDecorator::lveExitCallback(wasEntered, errors);
}

// What getInstance() answers, then one entry with the given numbers, left
// twice (explicitly and by the destructor), then a jail call.
void
probeEnterAndJail(boost::uint32_t uid, boost::uint32_t minUid) {
	std::string error = "(untouched)";
	LibLve &lve = LveInitSignleton::getInstance(&error);
	std::string later = "(untouched)";
	LveInitSignleton::getInstance(&later);
	printf("pid: %d\n", (int) getpid());
	printf("available: %d\nready: %d\nerror: %s\nfirst caller: %s\nlater caller: %s\n",
		lve.is_lve_available(), lve.is_lve_ready(), lve.error().c_str(),
		error.c_str(), later.c_str());
	{
		LveEnter enter(lve, uid, minUid, printExitCall);
		LveLoggingDecorator::logLveEnter(enter, uid, minUid);
		printf("entered: %d\nenter errors: %s\n", enter.is_entered(), enter.error().c_str());
		enter.exit();
		printf("entered after exit: %d\n", enter.is_entered());
	}
	struct passwd *root = getpwuid(0);
	std::string jailError;
	int result = SpawningKit::enterLveJail(root, jailError);
	printf("jail: %d [%s]\n", result, jailError.c_str());
}

// lveInitOnce() twice: only the first may log the creation's error.
void
probeInitLogging() {
	LveLoggingDecorator::lveInitOnce();
	LveLoggingDecorator::lveInitOnce();
}

// Eight threads ask for the instance at the same moment.
void
probeConcurrentInit() {
	std::vector<std::string> errors(8);
	std::vector<std::thread> threads;
	for (std::string &error: errors) {
		threads.emplace_back([&error]() { LveInitSignleton::getInstance(&error); });
	}
	unsigned int told = 0;
	for (unsigned int i = 0; i < threads.size(); i++) {
		threads[i].join();
		told += errors[i].empty() ? 0 : 1;
	}
	printf("threads told: %u\n", told);
}

int
runProbe(int argc, char *argv[]) {
	LoggingKit::initialize(Json::Value());
	LoggingKit::setLevel(LoggingKit::DEBUG);
	setvbuf(stdout, nullptr, _IONBF, 0);
	std::string name = argv[2];
	if (name == "enter" && argc == 5) {
		probeEnterAndJail(atoi(argv[3]), atoi(argv[4]));
	} else if (name == "init-logging") {
		probeInitLogging();
	} else if (name == "concurrent") {
		probeConcurrentInit();
	} else {
		fprintf(stderr, "unknown probe %s\n", name.c_str());
		return 2;
	}
	return 0;
}

// ---- The test side ----

struct ProbeRun {
	// stdout and stderr, interleaved.
	std::string output;
	// The stand-in's call log ("" when it was never loaded).
	std::string calls;
	int status;

	// The value of the "key: " line.
	std::string value(const std::string &key) const {
		std::string prefix = key + ": ";
		size_t pos = output.find("\n" + prefix);
		if (output.compare(0, prefix.size(), prefix) == 0) {
			pos = 0;
		} else if (pos != std::string::npos) {
			pos++;
		} else {
			return "(missing " + key + ")";
		}
		size_t start = pos + prefix.size();
		return output.substr(start, output.find('\n', start) - start);
	}

	size_t count(const std::string &text) const {
		size_t n = 0;
		for (size_t pos = output.find(text); pos != std::string::npos;
		     pos = output.find(text, pos + 1))
		{
			n++;
		}
		return n;
	}
};

// Runs the probe with `libDir` ("" for none) first in LD_LIBRARY_PATH and the
// stand-in's failures set to `failures`.
ProbeRun
probe(const std::string &libDir, const std::string &failures,
	const std::vector<std::string> &args)
{
	TestSupport::TempDir dir;
	std::string logPath = dir.file("calls.log");
	std::vector<std::string> env = {"CVN_LVE_STUB_LOG=" + logPath,
		"CVN_LVE_STUB_FAIL=" + failures, "PATH=/usr/bin:/bin"};
	if (!libDir.empty()) {
		env.push_back("LD_LIBRARY_PATH=" + libDir);
	}
	std::vector<std::string> argvStrings = {"/proc/self/exe", "--lve-probe"};
	argvStrings.insert(argvStrings.end(), args.begin(), args.end());

	int fds[2];
	if (pipe(fds) != 0) {
		throw std::runtime_error("pipe failed");
	}
	pid_t pid = fork();
	if (pid == 0) {
		std::vector<char *> argv, envp;
		for (std::string &arg: argvStrings) argv.push_back(&arg[0]);
		for (std::string &var: env) envp.push_back(&var[0]);
		argv.push_back(nullptr);
		envp.push_back(nullptr);
		dup2(fds[1], 1);
		dup2(fds[1], 2);
		close(fds[0]);
		close(fds[1]);
		execve(argv[0], argv.data(), envp.data());
		_exit(127);
	}
	close(fds[1]);
	ProbeRun run;
	char buf[4096];
	ssize_t n;
	while ((n = read(fds[0], buf, sizeof(buf))) > 0 || (n == -1 && errno == EINTR)) {
		if (n > 0) run.output.append(buf, n);
	}
	close(fds[0]);
	waitpid(pid, &run.status, 0);
	if (access(logPath.c_str(), F_OK) == 0) {
		run.calls = TestSupport::readFile(logPath);
	}
	return run;
}

const std::string FULL = LVE_STUB_FULL_DIR;
const std::string WITHOUT_EXIT = LVE_STUB_WITHOUT_EXIT_DIR;

TEST(LveAdapterTest, WithoutTheLibraryNothingHappens) {
	ProbeRun run = probe("", "", {"enter", "1000", "500"});
	ASSERT_EQ(0, run.status) << run.output;
	EXPECT_EQ("0", run.value("available"));
	EXPECT_EQ("", run.value("error"));
	EXPECT_EQ("(untouched)", run.value("first caller"));
	EXPECT_EQ("0", run.value("entered"));
	// The exit callback hears of no entry and the decorator logs nothing.
	EXPECT_EQ("0 []", run.value("callback"));
	EXPECT_EQ(0u, run.count("LVE exit"));
	EXPECT_EQ("-1 [Cannot enter into cagefs: Lve library isn't available]", run.value("jail"));
	EXPECT_EQ("", run.calls);
}

TEST(LveAdapterTest, EntersAndLeavesWithTheLibrary) {
	ProbeRun run = probe(FULL, "", {"enter", "1000", "500"});
	ASSERT_EQ(0, run.status) << run.output;
	EXPECT_EQ("1", run.value("ready"));
	EXPECT_EQ("1", run.value("entered"));
	EXPECT_EQ("0", run.value("entered after exit"));
	EXPECT_EQ(1u, run.count("LVE enter [pid "));
	EXPECT_EQ(1u, run.count(", uid 1000, min_uid 500] success"));
	// exit() reports the entry; the destructor's exit() reports none.
	EXPECT_EQ(1u, run.count("callback: 1 []"));
	EXPECT_EQ(1u, run.count("callback: 0 []"));
	EXPECT_EQ(1u, run.count("LVE exit [pid "));
	EXPECT_EQ(1u, run.count("LVE exit [pid " + run.value("pid") + "] success"));
	EXPECT_EQ("0 []", run.value("jail"));
	// The library's handle is released once, when the process ends.
	EXPECT_EQ("init_lve\n"
		"lve_enter_flags uid=1000 flags=12\n"
		"lve_exit cookie=2000\n"
		"jail uid=0 name=root\n"
		"destroy_lve\n", run.calls);
}

TEST(LveAdapterTest, UidBelowTheMinimumIsNotEntered) {
	ProbeRun run = probe(FULL, "", {"enter", "499", "500"});
	ASSERT_EQ(0, run.status) << run.output;
	EXPECT_EQ("0", run.value("entered"));
	// At debug level.
	size_t line = run.output.find("LVE not in [pid ");
	ASSERT_NE(std::string::npos, line) << run.output;
	EXPECT_EQ(0u, run.output.substr(run.output.rfind('[', line - 1)).find("[ D ")) << run.output;
	EXPECT_EQ(1u, run.count(", uid 499, min_uid 500]"));
	EXPECT_EQ(2u, run.count("callback: 0 []"));
	EXPECT_EQ(std::string::npos, run.calls.find("lve_enter_flags"));
}

TEST(LveAdapterTest, LibraryWithoutLveExitIsInErrorAndNeverInitialized) {
	ProbeRun run = probe(WITHOUT_EXIT, "", {"enter", "1000", "500"});
	ASSERT_EQ(0, run.status) << run.output;
	EXPECT_EQ("1", run.value("available"));
	EXPECT_EQ("0", run.value("ready"));
	std::string error = run.value("error");
	EXPECT_EQ(0u, error.find("Failed to init LVE library ")) << error;
	EXPECT_NE(std::string::npos, error.find("lve_exit")) << error;
	EXPECT_EQ(error, run.value("first caller"));
	EXPECT_EQ("(untouched)", run.value("later caller"));
	EXPECT_EQ("0", run.value("entered"));
	EXPECT_EQ("-1 [" + error + "]", run.value("jail"));
	EXPECT_EQ("", run.calls);
}

// Failures of the library's calls, each as the adapter reports it.
TEST(LveAdapterTest, LibraryFailuresAreReportedAsTexts) {
	ProbeRun init = probe(FULL, "init", {"enter", "1000", "500"});
	EXPECT_EQ("init_lve error [38]", init.value("error"));
	EXPECT_EQ("init_lve error [38]", init.value("first caller"));
	EXPECT_EQ("0", init.value("entered"));
	EXPECT_EQ("-1 [init_lve error [38]]", init.value("jail"));
	EXPECT_EQ("init_lve\n", init.calls);

	ProbeRun enter = probe(FULL, "enter", {"enter", "1000", "500"});
	EXPECT_EQ("0", enter.value("entered"));
	EXPECT_EQ("lve_enter_flags error [7]", enter.value("enter errors"));
	EXPECT_EQ(1u, enter.count(", uid 1000, min_uid 500] error: lve_enter_flags error [7]"));
	// Both exits pass on the texts gathered so far.
	EXPECT_EQ(2u, enter.count("callback: 0 [lve_enter_flags error [7]]"));
	EXPECT_EQ(0u, enter.count("LVE exit [pid "));

	ProbeRun exit = probe(FULL, "exit", {"enter", "1000", "500"});
	EXPECT_EQ("0", exit.value("entered after exit"));
	EXPECT_EQ(1u, exit.count("callback: 1 [lve_exit error [9]]"));
	EXPECT_EQ(1u, exit.count("] error: lve_exit error [9]"));

	ProbeRun jail = probe(FULL, "jail", {"enter", "1000", "500"});
	EXPECT_EQ("-1 [stub jail refused for root]", jail.value("jail"));
}

TEST(LveAdapterTest, InitLoggingTellsTheErrorOnce) {
	ProbeRun failed = probe(FULL, "init", {"init-logging"});
	EXPECT_EQ(1u, failed.count("LVE init error: init_lve error [38]"));
	ProbeRun ok = probe(FULL, "", {"init-logging"});
	EXPECT_EQ(2u, ok.count("LVE get instance (or init) success"));
	ProbeRun absent = probe("", "", {"init-logging"});
	EXPECT_EQ(2u, absent.count("LVE lib is not available"));
}

TEST(LveAdapterTest, ConcurrentFirstCallsCreateOneInstance) {
	ProbeRun run = probe(FULL, "init", {"concurrent"});
	ASSERT_EQ(0, run.status) << run.output;
	EXPECT_EQ("1", run.value("threads told"));
	EXPECT_EQ("init_lve\n", run.calls);
}

} // anonymous namespace

int
main(int argc, char *argv[]) {
	if (argc >= 3 && strcmp(argv[1], "--lve-probe") == 0) {
		return runProbe(argc, argv);
	}
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
