/*
 * Feeds a buffered reader through one end of a Unix socket pair and checks what it returns, what
 * it keeps for the next call and when it gives up. Tests write from the other end and often close
 * it, so that later data can come only from the buffer or from what the socket still holds.
 */
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include <Exceptions.h>
#include <FileDescriptor.h>
#include <IOTools/BufferedIO.h>
#include <IOTools/TimedIO.h>

namespace {

class BufferedIOTest: public ::testing::Test {
protected:
	// Must be declared before the reader, which is built from pair[1]; members are initialized in
	// the order of their declaration.
	FileDescriptorPair pair = createUnixSocketPair(__FILE__, __LINE__);
	BufferedIO io = BufferedIO(pair[1]);
};

} // namespace


TEST_F(BufferedIOTest, KeepsWhatFollowsTheLine) {
	writeExact(pair[0], "ab\ncd\n");
	EXPECT_EQ("ab\n", io.readLine(100));
	pair[0].close();
	// Served from the buffer: the writer is gone by now.
	EXPECT_EQ("cd\n", io.readLine(100));
	EXPECT_EQ("", io.readLine(100));
}

// "abc\n" has four bytes, so a limit of 3 refuses it and a limit of 4 lets it through.
TEST_F(BufferedIOTest, LineSizeLimitIncludesTheNewline) {
	writeExact(pair[0], "abc\nabc\n");
	try {
		io.readLine(3);
		FAIL() << "SecurityException expected";
	} catch (const SecurityException &e) {
		EXPECT_STREQ("Line too long", e.what());
	}

	// Reads in the other direction with a new reader, so nothing left over from the refused line
	// can interfere.
	BufferedIO other(pair[0]);
	writeExact(pair[1], "abc\n");
	EXPECT_EQ("abc\n", other.readLine(4));
}

TEST_F(BufferedIOTest, LinesSplitOverSeveralReads) {
	// The limit covers the whole line, not each piece of it.
	std::string part(6000, 'x');
	writeExact(pair[0], part);
	writeExact(pair[0], part);
	writeExact(pair[0], "\n");
	// Two parts of 6000 bytes and the newline make 12001, exactly the limit. The same line is
	// refused below with 12000.
	EXPECT_EQ(part + part + "\n", io.readLine(12001));

	writeExact(pair[0], part);
	writeExact(pair[0], part);
	writeExact(pair[0], "\n");
	EXPECT_THROW(io.readLine(12000), SecurityException);
}

TEST_F(BufferedIOTest, EndOfStreamEndsTheLine) {
	writeExact(pair[0], "xy");
	pair[0].close();
	EXPECT_EQ("xy", io.readLine());
}

TEST_F(BufferedIOTest, ReadAllStartsWithTheBufferedRest) {
	writeExact(pair[0], "head\nrest");
	EXPECT_EQ("head\n", io.readLine());
	writeExact(pair[0], " and more");
	pair[0].close();
	EXPECT_EQ("rest and more", io.readAll());
	EXPECT_EQ("", io.readAll());
}

TEST_F(BufferedIOTest, ReadTimeout) {
	unsigned long long timeout = 10000;
	try {
		io.readLine(100, &timeout);
		FAIL() << "TimeoutException expected";
	} catch (const TimeoutException &e) {
		EXPECT_STREQ("Read timeout", e.what());
	}
	// The time left is written back to the caller's variable, and a timeout leaves it at zero.
	EXPECT_EQ(0u, timeout);
}

TEST_F(BufferedIOTest, AcceptorContractIsEnforced) {
	writeExact(pair[0], "abc");
	try {
		// Refuses the last byte of the input yet asks for more, which the reader does not allow.
		io.readUntil([](const char *, unsigned int size) {
			return std::make_pair(size - 1, false);
		});
		FAIL() << "RuntimeException expected";
	} catch (const RuntimeException &e) {
		EXPECT_STREQ("Acceptor function cannot return (x,false) where x is smaller than the input size",
			e.what());
	}

	writeExact(pair[0], "abc");
	try {
		// Claims one byte more than it was given.
		io.readUntil([](const char *, unsigned int size) {
			return std::make_pair(size + 1, true);
		});
		FAIL() << "RuntimeException expected";
	} catch (const RuntimeException &e) {
		EXPECT_STREQ("Acceptor function cannot return a larger accept count than the input size",
			e.what());
	}
}

TEST_F(BufferedIOTest, CopiesShareTheDescriptor) {
	BufferedIO copy = io;
	EXPECT_EQ((int) pair[1], (int) copy.getFd());
	// Closing the handle in the pair is visible through the reader, so they share one handle and
	// not just a descriptor number.
	pair[1].close();
	EXPECT_EQ(-1, (int) io.getFd());
}
