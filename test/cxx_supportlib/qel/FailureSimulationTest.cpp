/*
 * Tests the simulation of failing system calls. A table pairs error codes with probabilities;
 * while it is installed, the simulating wrappers in syscalls may return an error with that code,
 * while direct calls to the system are untouched. Installing a null table of size zero switches it
 * off. The tests with fractional or zero probability seed the random generator with a fixed
 * number.
 */
#include "QelTestSupport.h"
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>

using namespace qel;
using namespace QelTestSupport;

namespace {

class FailureSimulationTest: public QelTest { };

} // namespace

TEST_F(FailureSimulationTest, CertainFailureHitsSimulatingCallsOnly) {
	Pipe pipe;
	ErrorChance chance = { 1.0, EPIPE };
	setup_random_failure_simulation(&chance, 1);

	errno = 0;
	EXPECT_EQ(-1, syscalls::write(pipe.writeEnd(), "x", 1));
	EXPECT_EQ(EPIPE, errno);
	// The pipe must be empty, since the simulated write sent nothing. Non-blocking mode makes the
	// direct read return EAGAIN instead of hanging.
	fcntl(pipe.readEnd(), F_SETFL, O_NONBLOCK);
	char c;
	EXPECT_EQ(-1, ::read(pipe.readEnd(), &c, 1));
	EXPECT_EQ(EAGAIN, errno);

	// time(), fork() and usleep() do not simulate failures, even at probability 1.0.
	EXPECT_NE((time_t) -1, syscalls::time(nullptr));
	pid_t pid = syscalls::fork();
	ASSERT_NE(-1, pid);
	if (pid == 0) {
		// _exit() ends the child at once, so it neither runs the remaining tests nor flushes
		// output buffers copied from the parent.
		_exit(0);
	}
	int status;
	EXPECT_EQ(pid, ::waitpid(pid, &status, 0));
	syscalls::usleep(1);

	setup_random_failure_simulation(nullptr, 0);
	EXPECT_EQ(1, syscalls::write(pipe.writeEnd(), "x", 1));
}

TEST_F(FailureSimulationTest, FailedCloseAndFcloseStillReleaseAsLinuxDoes) {
	int fds[2];
	ASSERT_EQ(0, ::pipe(fds));
	// dup() gives the stream its own descriptor for the write end. close() and fclose() therefore
	// each have one to release, and the reader sees end of file only when both are gone.
	FILE *stream = ::fdopen(::dup(fds[1]), "w");
	ASSERT_NE(nullptr, stream);
	ErrorChance chance = { 1.0, EIO };
	setup_random_failure_simulation(&chance, 1);

	EXPECT_EQ(-1, syscalls::close(fds[1]));
	EXPECT_EQ(EIO, errno);
	EXPECT_EQ(-1, fcntl(fds[1], F_GETFD)) << "the descriptor is released";
	EXPECT_EQ(EOF, syscalls::fclose(stream));
	EXPECT_EQ(EIO, errno);
	setup_random_failure_simulation(nullptr, 0);
	// Every write end is gone: the reader sees end of file.
	char c;
	EXPECT_EQ(0, ::read(fds[0], &c, 1));
	::close(fds[0]);
}

TEST_F(FailureSimulationTest, TableSizeLimit) {
	ErrorChance chances[QEL_MAX_ERROR_CHANCES + 1];
	for (ErrorChance &c : chances) {
		c = { 1.0, ECONNRESET };
	}
	// This table is installed first to show that a refused one leaves it in place: the next
	// failure carries EPIPE, not ECONNRESET.
	ErrorChance previous = { 1.0, EPIPE };
	setup_random_failure_simulation(&previous, 1);
	try {
		setup_random_failure_simulation(chances, QEL_MAX_ERROR_CHANCES + 1);
		ADD_FAILURE() << "no exception";
	} catch (const std::runtime_error &e) {
		EXPECT_STREQ("Number of error chances may not exceed QEL_MAX_ERROR_CHANCES", e.what());
	}
	// A real close() of this invalid descriptor would report EBADF, so EPIPE can only come from
	// the simulation.
	EXPECT_EQ(-1, syscalls::close(-1000));
	EXPECT_EQ(EPIPE, errno);

	setup_random_failure_simulation(chances, QEL_MAX_ERROR_CHANCES);
	EXPECT_EQ(-1, syscalls::close(-1000));
	EXPECT_EQ(ECONNRESET, errno);
}

TEST_F(FailureSimulationTest, CodesAreDrawnAmongQualifyingEntries) {
	ErrorChance chances[] = { { 0.5, ECONNRESET }, { 1.0, EINTR } };
	setup_random_failure_simulation(chances, 2);
	srandom(1);

	const int calls = 4000;
	int eintr = 0;
	for (int i = 0; i < calls; i++) {
		// A simulated EINTR is returned as it is: not retried, no interruption.
		ASSERT_EQ(-1, syscalls::unlink("/nonexistent/file"));
		// A real unlink() of this missing path would report ENOENT, so either expected code shows
		// that the call was simulated.
		ASSERT_TRUE(errno == EINTR || errno == ECONNRESET) << errno;
		eintr += errno == EINTR;
	}
	// Expected: half the draws qualify only EINTR, half both equally: 3/4.
	EXPECT_GT(eintr, calls * 65 / 100);
	// The expected share is 0.5 * 1 + 0.5 * 0.5 = 0.75, or 3000 of 4000 calls. The limits of 2600
	// and 3400 leave wide room for chance.
	EXPECT_LT(eintr, calls * 85 / 100);
}

TEST_F(FailureSimulationTest, ZeroProbabilityAlmostNeverFails) {
	ErrorChance chance = { 0.0, EIO };
	setup_random_failure_simulation(&chance, 1);
	// A fixed seed keeps the run repeatable, since a probability of zero makes a failure very
	// unlikely rather than impossible.
	srandom(2);
	for (int i = 0; i < 1000; i++) {
		struct stat buf;
		ASSERT_EQ(0, syscalls::stat("/", &buf));
	}
}
