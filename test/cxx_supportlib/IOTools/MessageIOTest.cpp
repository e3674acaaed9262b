/*
 * Checks length-prefixed messages and descriptor passing over Unix socket pairs. Writers are
 * compared with hand-made bytes, and readers are given whole, cut off and oversized messages. What
 * does not fit the socket buffer, or needs an answer from the other side, runs on a second thread,
 * since a single thread would block on itself. The descriptor tests also make sure that nothing
 * received stays open after a failure, either by counting open descriptors or by waiting for end
 * of stream on a pipe.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Exceptions.h>
#include <FileDescriptor.h>
#include <IOTools/MessageIO.h>
#include <TestSupport.h>

namespace {

class MessageIOTest: public ::testing::Test {
protected:
	FileDescriptorPair pair = createUnixSocketPair(__FILE__, __LINE__);

	void send(const std::string &bytes) {
		writeExact(pair[0], bytes);
	}

	// Closing the end makes the reader meet end of stream after these bytes instead of waiting for
	// more.
	void sendAndClose(const std::string &bytes) {
		send(bytes);
		pair[0].close();
	}

	// Everything the other end wrote, after it closed its end.
	std::string receivedAfterClose() {
		// Without this the loop would block once the data is used up, because the stream would
		// never end. The sending end cannot be used after this call.
		pair[0].close();
		std::string result;
		char buf[4096];
		ssize_t n;
		while ((n = read(pair[1], buf, sizeof(buf))) > 0) {
			result.append(buf, n);
		}
		return result;
	}
};

// Builds strings with NUL bytes inside, which a plain literal would cut short at the first NUL.
// Values up to 0xFF are given as int and narrowed here.
std::string
bytes(std::initializer_list<int> values) {
	std::string result;
	for (int v : values) {
		result.push_back((char) v);
	}
	return result;
}

} // namespace


TEST_F(MessageIOTest, ArrayMessagesHaveTheirWireForm) {
	// An array message is a two-byte big-endian payload size followed by the items, each ended by
	// a NUL that counts towards the size. "initialized" has 11 characters and gives 0x0C; "a", "",
	// "b" take 2 + 1 + 2 = 5 bytes.
	struct Case {
		std::vector<StaticString> items;
		std::string wire;
	};
	const Case cases[] = {
		{ { "initialized" }, bytes({ 0x00, 0x0C }) + "initialized" + bytes({ 0x00 }) },
		{ { }, bytes({ 0x00, 0x00 }) },
		{ { "a", "", "b" }, bytes({ 0x00, 0x05, 'a', 0x00, 0x00, 'b', 0x00 }) },
	};
	for (const Case &c : cases) {
		FileDescriptorPair p = createUnixSocketPair(__FILE__, __LINE__);
		writeArrayMessage(p[0], c.items);
		// Bytes sent right behind the message show that the writer added nothing after the
		// payload.
		writeExact(p[0], "trailer");
		p[0].close();
		EXPECT_EQ(c.wire + "trailer", readAll(p[1], 1024).first);
	}
}

TEST_F(MessageIOTest, ArrayMessagesReadBackItemForItem) {
	// The null that ends the arguments is cast, because a variadic call cannot convert it to a
	// character pointer by itself.
	writeArrayMessage(pair[0], "a", "", "b", (const char *) nullptr);
	std::vector<std::string> items = readArrayMessage(pair[1]);
	EXPECT_EQ((std::vector<std::string> { "a", "", "b" }), items);

	writeArrayMessage(pair[0], std::vector<StaticString>());
	EXPECT_TRUE(readArrayMessage(pair[1]).empty());
}

TEST_F(MessageIOTest, ArrayPayloadWithoutFinalNulDropsTheTail) {
	// The size is complete with three bytes, but "b" has no NUL behind it and is therefore not an
	// item.
	sendAndClose(bytes({ 0x00, 0x03, 'a', 0x00, 'b' }));
	EXPECT_EQ(std::vector<std::string> { "a" }, readArrayMessage(pair[1]));
}

TEST_F(MessageIOTest, VariadicWriterTakesMoreItemsThanFitOnTheStack) {
	unsigned long long timeout = 1000000;
	writeArrayMessage(pair[0], &timeout, "1", "2", "3", "4", "5", "6", "7", "8", "9",
		"10", "11", "12", (const char *) nullptr);
	std::vector<std::string> expected;
	for (int i = 1; i <= 12; i++) {
		expected.push_back(std::to_string(i));
	}
	EXPECT_EQ(expected, readArrayMessage(pair[1]));
}

TEST_F(MessageIOTest, EndOfStreamInsideAnArrayMessage) {
	std::vector<std::string> items = { "untouched" };
	{
		FileDescriptorPair p = createUnixSocketPair(__FILE__, __LINE__);
		// Half a size field counts as no message: the result is false and the caller's vector
		// keeps its contents.
		writeExact(p[0], bytes({ 0x00 }));
		p[0].close();
		EXPECT_FALSE(readArrayMessage(p[1], items));
		EXPECT_EQ(std::vector<std::string> { "untouched" }, items);
	}
	{
		FileDescriptorPair p = createUnixSocketPair(__FILE__, __LINE__);
		// Here the size is complete and promises four bytes, but two arrive. Ending inside the
		// payload is an error, not a quiet end.
		writeExact(p[0], bytes({ 0x00, 0x04, 'a', 0x00 }));
		p[0].close();
		try {
			readArrayMessage(p[1]);
			FAIL() << "EOFException expected";
		} catch (const EOFException &e) {
			EXPECT_STREQ("EOF encountered before the full array message could be read", e.what());
		}
	}
}

TEST_F(MessageIOTest, ArrayMessagesThatCannotBeFramedAreRefusedBeforeWriting) {
	// With its NUL this item needs 65536 bytes, one more than a two-byte size can express. Nothing
	// may have been written by then, since a partial message would leave the stream out of step.
	std::string big(65535, 'x');
	std::vector<StaticString> items = { big };
	EXPECT_THROW(writeArrayMessage(pair[0], items), ArgumentException);
	EXPECT_EQ("", receivedAfterClose());

	// The largest payload that fits: 65534 bytes plus its NUL.
	FileDescriptorPair p = createUnixSocketPair(__FILE__, __LINE__);
	std::string fits(65534, 'y');
	// The message may be larger than the socket buffer, so the writer can block until the main
	// thread reads.
	std::thread writer([&]() {
		writeArrayMessage(p[0], std::vector<StaticString> { fits });
	});
	std::vector<std::string> received = readArrayMessage(p[1]);
	writer.join();
	ASSERT_EQ(1u, received.size());
	EXPECT_EQ(fits, received[0]);
}

TEST_F(MessageIOTest, ScalarBodiesThatCannotBeFramedAreRefusedBeforeWriting) {
	// Address space only: a body that is touched at all faults.
	size_t size = 0x100000000ull;
	void *region = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
		-1, 0);
	ASSERT_NE(MAP_FAILED, region);
	EXPECT_THROW(writeScalarMessage(pair[0], StaticString((const char *) region, size)),
		ArgumentException);
	munmap(region, size);
	EXPECT_EQ("", receivedAfterClose());
}

TEST_F(MessageIOTest, ScalarMessagesHaveTheirWireForm) {
	writeScalarMessage(pair[0], "");
	writeScalarMessage(pair[0], "hello");
	// A scalar message is a four-byte big-endian size and then the body. The empty one is four
	// zero bytes, and 5 precedes "hello".
	EXPECT_EQ(bytes({ 0, 0, 0, 0, 0, 0, 0, 5 }) + "hello", receivedAfterClose());
}

TEST_F(MessageIOTest, ScalarBodiesLargerThanOneReadBlockArriveWhole) {
	std::string body;
	// Makes 70000 bytes, which is two blocks of 32768 and a partial third.
	for (unsigned int i = 0; i < 2 * 32768 + 4464; i++) {
		body.push_back((char) (i * 7));
	}
	std::thread writer([&]() {
		writeScalarMessage(pair[0], body);
		// The empty message behind the body shows that the reader stopped exactly at the end of
		// the first one.
		writeScalarMessage(pair[0], "");
	});
	EXPECT_EQ(body, readScalarMessage(pair[1]));
	EXPECT_EQ("", readScalarMessage(pair[1]));
	writer.join();
}

TEST_F(MessageIOTest, ScalarSizeLimit) {
	std::string body(11, 'z');
	writeScalarMessage(pair[0], body);
	try {
		readScalarMessage(pair[1], 10);
		FAIL() << "SecurityException expected";
	} catch (const SecurityException &e) {
		EXPECT_STREQ("The scalar message body is larger than the size limit", e.what());
	}

	// Uses a new pair, because the refused body may still lie unread in the old one.
	FileDescriptorPair p = createUnixSocketPair(__FILE__, __LINE__);
	writeScalarMessage(p[0], body);
	EXPECT_EQ(body, readScalarMessage(p[1], 11));
}

TEST_F(MessageIOTest, AnnouncedScalarLengthIsNotReservedUpFront) {
	// A peer claiming almost 4 GiB and then hanging up must not have made
	// us allocate it.
	sendAndClose(bytes({ 0xFF, 0xFF, 0xFF, 0xF0 }) + "abc");
	std::string output;
	EXPECT_FALSE(readScalarMessage(pair[1], output));
	// The message announces 4294967280 bytes and delivers three. The buffer must therefore grow
	// with the data that arrives, and staying below 1 MiB shows that the announced size was not
	// reserved.
	EXPECT_LT(output.capacity(), 1024u * 1024u);
}

TEST_F(MessageIOTest, EndOfStreamInsideAScalarMessage) {
	// Three of the four size bytes. The form that returns the body has no other way to report this
	// and throws, while the form with an output argument returned false above.
	sendAndClose(bytes({ 0, 0, 0 }));
	try {
		readScalarMessage(pair[1]);
		FAIL() << "EOFException expected";
	} catch (const EOFException &e) {
		EXPECT_STREQ("EOF encountered before a full scalar message could be read", e.what());
	}
}

TEST_F(MessageIOTest, Uint32MessageIsBigEndian) {
	char buf[4];
	// The result is the caller's own buffer, filled in place, so it is valid for as long as that
	// buffer is.
	EXPECT_EQ(buf, Uint32Message::generate(buf, 0x01020304));
	EXPECT_EQ(bytes({ 1, 2, 3, 4 }), std::string(buf, 4));

	writeExact(pair[0], buf, 4);
	std::uint32_t value = 0;
	EXPECT_TRUE(readUint32(pair[1], value));
	EXPECT_EQ(0x01020304u, value);
}

TEST(MemZeroGuardTest, WipesRegionOrString) {
	char region[4] = { 'a', 'b', 'c', 'd' };
	std::string str = "secret";
	{
		// Wiping happens when the guards are destroyed, so the inner block must end before the
		// checks. The string keeps its length of six and holds NUL bytes afterwards.
		MemZeroGuard g1(region, sizeof(region));
		MemZeroGuard g2(str);
	}
	EXPECT_EQ(std::string(4, '\0'), std::string(region, 4));
	EXPECT_EQ(std::string(6, '\0'), str);
}


/***** Descriptor passing *****/

TEST_F(MessageIOTest, NegotiatedPassingDeliversAWorkingDescriptor) {
	FileDescriptorPair payload = createPipe(__FILE__, __LINE__);
	// Both sides wait for messages from each other, so they cannot run one after the other on one
	// thread.
	std::thread sender([&]() {
		unsigned long long timeout = 5000000;
		writeFileDescriptorWithNegotiation(pair[0], payload[1], &timeout);
	});
	unsigned long long timeout = 5000000;
	int fd = readFileDescriptorWithNegotiation(pair[1], &timeout);
	sender.join();

	FileDescriptor received(fd, __FILE__, __LINE__);
	EXPECT_NE(fd, (int) payload[1]);
	// The received descriptor must not be inherited by programs that this process executes.
	EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
	writeExact(fd, "via passed fd");
	received.close();
	// The pipe has two write ends by now, the original and the received one. Both must be closed
	// before readAll() can see the end of the stream.
	payload[1].close();
	EXPECT_EQ("via passed fd", readAll(payload[0], 100).first);
}

TEST_F(MessageIOTest, WrongNegotiationRepliesAreRejected) {
	FileDescriptorPair payload = createPipe(__FILE__, __LINE__);
	{
		// The reply is queued before the call, so the sender finds it at once and no second thread
		// is needed.
		writeArrayMessage(pair[1], "give IO", (const char *) nullptr);
		try {
			writeFileDescriptorWithNegotiation(pair[0], payload[0]);
			FAIL() << "IOException expected";
		} catch (const IOException &e) {
			EXPECT_STREQ("FD passing pre-negotiation message expected", e.what());
		}
	}
	{
		writeArrayMessage(pair[1], "pass IO", (const char *) nullptr);
		// The first reply is correct, so the sender goes on and sends the descriptor. The second
		// has one item too many and is refused even though "got IO" is right.
		writeArrayMessage(pair[1], "got IO", "extra", (const char *) nullptr);
		try {
			writeFileDescriptorWithNegotiation(pair[0], payload[0]);
			FAIL() << "IOException expected";
		} catch (const IOException &e) {
			EXPECT_STREQ("FD passing post-negotiation message expected.", e.what());
		}
		// The descriptor was sent before the reply was checked.
		FileDescriptor received(readFileDescriptor(pair[1]), __FILE__, __LINE__);
		EXPECT_GE((int) received, 0);
	}
}

TEST_F(MessageIOTest, ReceivedDescriptorIsClosedWhenTheConfirmationFails) {
	FileDescriptorPair payload = createPipe(__FILE__, __LINE__);
	struct sigaction ignore, previous;
	memset(&ignore, 0, sizeof(ignore));
	// Writing to a peer that no longer reads raises SIGPIPE, which would end the whole test
	// program. Ignored, it leaves a failed write that the receiver reports as an exception.
	ignore.sa_handler = SIG_IGN;
	sigaction(SIGPIPE, &ignore, &previous);

	bool failed = false;
	std::thread receiver([&]() {
		try {
			readFileDescriptorWithNegotiation(pair[1]);
		} catch (const SystemException &) {
			failed = true;
		}
	});
	// The receiver is blocked waiting for the descriptor until it is sent,
	// so its "got IO" surely meets a peer that no longer reads.
	EXPECT_EQ(std::vector<std::string> { "pass IO" }, readArrayMessage(pair[0]));
	// Makes writes from the other end fail, while this end can still send the descriptor.
	ASSERT_EQ(0, shutdown(pair[0], SHUT_RD));
	writeFileDescriptor(pair[0], payload[1]);
	receiver.join();
	sigaction(SIGPIPE, &previous, nullptr);
	EXPECT_TRUE(failed);

	// With every write end closed, the read end reports end of stream.
	payload[1].close();
	// If the receiver had kept its copy of the write end, the pipe would never end. The limited
	// wait turns that into a failed test instead of a hang.
	unsigned long long timeout = 5000000;
	ASSERT_TRUE(waitUntilReadable(payload[0], &timeout));
	EXPECT_EQ("", readAll(payload[0], 10).first);
}

TEST_F(MessageIOTest, NoDescriptorFromAClosedPeer) {
	pair[0].close();
	try {
		readFileDescriptor(pair[1]);
		FAIL() << "IOException expected";
	} catch (const IOException &e) {
		EXPECT_STREQ("No valid file descriptor received.", e.what());
	}
}

TEST_F(MessageIOTest, DescriptorsOfARejectedTransferAreClosed) {
	// More descriptors than one: two still fit the receive buffer (rejected
	// as malformed), three do not (truncated). Nothing that did arrive may
	// stay open.
	FileDescriptorPair a = createPipe(__FILE__, __LINE__);
	for (unsigned int count = 2; count <= 3; count++) {
		int fds[3] = { a[0], a[1], a[0] };
		char data = 0;
		struct iovec vec = { &data, 1 };
		char control[CMSG_SPACE(sizeof(fds))];
		memset(control, 0, sizeof(control));
		struct msghdr msg;
		memset(&msg, 0, sizeof(msg));
		msg.msg_iov = &vec;
		msg.msg_iovlen = 1;
		msg.msg_control = control;
		// On 64-bit Linux padding makes the space for one descriptor as large as for two, 24
		// bytes, while three need 32. That is why two and three take different paths in the
		// receiver.
		msg.msg_controllen = CMSG_SPACE(count * sizeof(int));
		struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
		c->cmsg_len = CMSG_LEN(count * sizeof(int));
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		memcpy(CMSG_DATA(c), fds, count * sizeof(int));
		ASSERT_EQ(1, sendmsg(pair[0], &msg, 0));

		// Counted after sending, so the comparison covers just what the receiving call opens and
		// closes.
		unsigned int before = TestSupport::openDescriptorCount();
		EXPECT_THROW(readFileDescriptor(pair[1]), IOException) << count;
		EXPECT_EQ(before, TestSupport::openDescriptorCount()) << count;
	}
}

TEST_F(MessageIOTest, DescriptorPassingTimesOut) {
	unsigned long long timeout = 1000;
	try {
		readFileDescriptor(pair[1], &timeout);
		FAIL() << "TimeoutException expected";
	} catch (const TimeoutException &e) {
		EXPECT_STREQ("Cannot receive file descriptor within the specified timeout", e.what());
	}
	// As with the buffered reader, running out of time leaves zero in the caller's variable.
	EXPECT_EQ(0u, timeout);
}
