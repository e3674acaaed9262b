// The HTTP server under messy traffic from many client threads at once:
// keep-alive and pipelining, bodies split at random byte positions, slow
// readers of responses that spill into buffer files, abrupt disconnects and
// half-closes. After each case the server must be idle with nothing leaked.
//
// Every thread has its own seeded generator; a failure prints the seed.
#include "HttpServerFixture.h"
#include <dirent.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <future>
#include <random>
#include <thread>
#include <TestSupport.h>

using namespace ServerKitTest;

namespace {

const size_t BIG_SIZE = 8 * 1024 * 1024;

// One client connection of one test thread (the fixture's readers share a
// table between threads, so this one keeps its own input).
class Conn {
public:
	int fd;
	std::mt19937 &rng;
	std::string input;

	Conn(int fd, std::mt19937 &rng)
		: fd(fd), rng(rng)
	{
		int one = 1;
		setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
	}

	~Conn() {
		if (fd != -1) {
			close(fd);
		}
	}

	// Writes `data` in pieces cut at random positions. Returns false when
	// the server closed the connection.
	bool sendSplit(const std::string &data) {
		size_t done = 0;
		while (done < data.size()) {
			size_t piece = std::min<size_t>(data.size() - done, 1 + rng() % 700);
			ssize_t ret = write(fd, data.data() + done, piece);
			if (ret == -1 && errno == EINTR) {
				continue;
			}
			if (ret <= 0) {
				return false;
			}
			done += ret;
			if (rng() % 4 == 0) {
				std::this_thread::yield();
			}
		}
		return true;
	}

	bool readMore(size_t max = 65536) {
		char buf[65536];
		ssize_t ret;
		do {
			ret = read(fd, buf, std::min(max, sizeof(buf)));
		} while (ret == -1 && errno == EINTR);
		if (ret <= 0) {
			return false;
		}
		input.append(buf, ret);
		return true;
	}

	// Reads one response with a Content-Length; `slow` reads it in small
	// pieces with pauses, so that the server's output backs up.
	bool readResponse(Response &response, bool slow = false, bool head = false) {
		std::string::size_type end;
		while ((end = input.find("\r\n\r\n")) == std::string::npos) {
			if (!readMore()) {
				return false;
			}
		}
		response.head = input.substr(0, end + 4);
		input.erase(0, end + 4);
		response.status = atoi(response.head.c_str() + 9);
		size_t length = head ? 0 : atol(response.header("Content-Length").c_str());
		while (input.size() < length) {
			if (slow) {
				usleep(200);
			}
			if (!readMore(slow ? 16384 : 65536)) {
				return false;
			}
		}
		response.body = input.substr(0, length);
		input.erase(0, length);
		return true;
	}

	bool readsEof() {
		while (input.empty()) {
			if (!readMore()) {
				return true;
			}
		}
		return false;
	}

	// Closes with a reset rather than a FIN.
	void reset() {
		struct linger lin = { 1, 0 };
		setsockopt(fd, SOL_SOCKET, SO_LINGER, &lin, sizeof(lin));
		close(fd);
		fd = -1;
	}
};

struct Exchange {
	std::string request;
	std::string expectedBody;
	bool head = false;
};

std::string
randomBytes(std::mt19937 &rng, size_t size) {
	std::string result(size, '\0');
	for (char &ch: result) {
		ch = (char) (rng() & 0xff);
	}
	return result;
}

// Mixed-case sizes, sometimes an extension, sometimes a trailer section
// (which the server drops: `passedOn` is the encoding without it).
std::string
chunkedEncoding(std::mt19937 &rng, const std::string &body, std::string &passedOn) {
	std::string result;
	size_t done = 0;
	while (done < body.size()) {
		size_t size = std::min<size_t>(body.size() - done, 1 + rng() % 3000);
		char sizeLine[32];
		snprintf(sizeLine, sizeof(sizeLine), (rng() % 2) ? "%zx" : "%zX", size);
		result.append(sizeLine);
		if (rng() % 5 == 0) {
			result.append(";ext=v");
		}
		result.append("\r\n");
		result.append(body, done, size);
		result.append("\r\n");
		done += size;
	}
	result.append("0\r\n");
	passedOn = result + "\r\n";
	if (rng() % 4 == 0) {
		result.append("Checksum: " + std::to_string(rng()) + "\r\nX-Done: yes\r\n");
	}
	result.append("\r\n");
	return result;
}

// A request that keeps the connection alive, and the body of its answer.
// `dechunk`: whether the server decodes chunked bodies; `deferBody`: whether
// it takes bodies on later loop turns (and then echoes every one).
Exchange
randomExchange(std::mt19937 &rng, unsigned int n, bool dechunk = true, bool deferBody = false) {
	Exchange ex;
	std::string path = "/r" + std::to_string(n);
	// A big answer is rare: its 8 MB dominate the time otherwise.
	unsigned int kind = rng() % 48;
	switch (kind == 0 ? 12 : kind % 12) {
	case 0:
	case 1:
		ex.request = "GET " + path + "?q=" + std::to_string(rng()) + " HTTP/1.1\r\nHost: a\r\n\r\n";
		ex.expectedBody = "path=" + path;
		break;
	case 2:
		ex.request = "HEAD " + path + " HTTP/1.1\r\nHost: a\r\n\r\n";
		ex.head = true;
		break;
	case 3:
		ex.request = "GET " + path + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
		ex.expectedBody = "path=" + path;
		break;
	case 4:
	case 5:
		ex.request = "GET /async" + path + " HTTP/1.1\r\nHost: a\r\n\r\n";
		ex.expectedBody = "path=/async" + path;
		break;
	case 6:
	case 7: {
		std::string body = randomBytes(rng, 1 + rng() % 20000);
		ex.request = "POST " + path + " HTTP/1.1\r\nHost: a\r\nContent-Length: "
			+ std::to_string(body.size()) + "\r\n\r\n" + body;
		ex.expectedBody = "body=" + body;
		break;
	}
	case 8:
	case 9:
	case 10:
	case 11: {
		std::string body = randomBytes(rng, 1 + rng() % 20000);
		std::string passedOn;
		std::string encoded = chunkedEncoding(rng, body, passedOn);
		ex.request = "POST " + path + " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
			+ encoded;
		ex.expectedBody = "body=" + (dechunk ? body : passedOn);
		break;
	}
	default:
		// Answered (8 MB) as soon as the body is in, while the client may
		// still be writing the requests behind it.
		ex.request = "POST /bigbody HTTP/1.1\r\nContent-Length: 3000\r\n\r\n"
			+ std::string(3000, 'x');
		ex.expectedBody = deferBody ? "body=" + std::string(3000, 'x')
			: std::string(BIG_SIZE, 'b');
		break;
	}
	return ex;
}

// The server's knobs that change the request cycle's paths.
struct Variant {
	const char *name;
	bool deferBody;
	bool autoDechunk;
	unsigned int clientFreelistLimit;
	unsigned int requestFreelistLimit;
};

const Variant VARIANTS[] = {
	{ "plain", false, true, 0, 1024 },
	{ "deferred body", true, true, 0, 1024 },
	{ "raw chunked", false, false, 0, 1024 },
	{ "reused clients, few spare requests", false, true, 4, 2 },
};

class HttpServerStressTest: public HttpServerTest {
protected:
	std::unique_ptr<TestSupport::TempDir> bufferDir;
	unsigned int startingMbufBlocks = 0;
	size_t startingFds = 0;
	unsigned int seedBase = 0;
	unsigned int startingDestroyed = 0;
	Variant variant = VARIANTS[0];

	void SetUp() override {
		static unsigned int runs = 0;
		seedBase = 7919 * ++runs;
		bufferDir.reset(new TestSupport::TempDir());
	}

	void startVariant(const Variant &v) {
		variant = v;
		Json::Value config;
		config["client_freelist_limit"] = v.clientFreelistLimit;
		config["request_freelist_limit"] = v.requestFreelistLimit;
		startStressServer([v](TestHttpServer &server) {
			server.deferBody = v.deferBody;
			server.autoDechunk = v.autoDechunk;
		}, config);
	}

	void startStressServer(const std::function<void(TestHttpServer &)> &setup = nullptr,
		const Json::Value &config = Json::Value())
	{
		startingDestroyed = TestRequest::destroyed.load();
		contextConfig["file_buffered_channel_buffer_dir"] = bufferDir->path();
		// Small, so that every slow reader's output moves to a file.
		contextConfig["file_buffered_channel_threshold"] = 64 * 1024;
		startServer(config, setup);
		onLoop([this]() {
			startingMbufBlocks = context->mbuf_pool.nactive_mbuf_blockq;
		});
		startingFds = openFdCount();
	}

	static size_t openFdCount() {
		return directoryEntries("/proc/self/fd").size();
	}

	static std::vector<std::string> directoryEntries(const std::string &path) {
		std::vector<std::string> result;
		DIR *dir = opendir(path.c_str());
		if (dir == NULL) {
			return result;
		}
		while (struct dirent *ent = readdir(dir)) {
			if (strcmp(ent->d_name, ".") != 0 && strcmp(ent->d_name, "..") != 0) {
				result.push_back(ent->d_name);
			}
		}
		closedir(dir);
		return result;
	}

	// Runs `body(threadIndex, rng)` on `count` threads and joins them.
	void runClients(unsigned int count,
		const std::function<void(unsigned int, std::mt19937 &)> &body)
	{
		std::vector<std::thread> threads;
		for (unsigned int i = 0; i < count; i++) {
			threads.emplace_back([this, i, &body]() {
				unsigned int seed = seedBase + i;
				SCOPED_TRACE("seed " + std::to_string(seed));
				std::mt19937 rng(seed);
				body(i, rng);
			});
		}
		for (std::thread &t: threads) {
			t.join();
		}
	}

	int tryConnect() {
		int fd = socket(AF_INET, SOCK_STREAM, 0);
		struct sockaddr_in addr;
		memset(&addr, 0, sizeof(addr));
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		addr.sin_port = htons(port);
		if (fd != -1 && connect(fd, (struct sockaddr *) &addr, sizeof(addr)) == -1) {
			close(fd);
			return -1;
		}
		// A hung server fails the test instead of hanging it.
		struct timeval timeout = { 10, 0 };
		setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
		return fd;
	}

	unsigned int liveRequestObjects() const {
		return server->requestObjectsCreated - (TestRequest::destroyed.load() - startingDestroyed);
	}

	bool idle() {
		return server->activeClientCount == 0
			&& server->disconnectedClientCount == 0
			&& server->headerParserStatesInUse == 0
			&& server->inspectStateAsJson()["free_request_count"].asUInt()
				== liveRequestObjects()
			&& context->mbuf_pool.nactive_mbuf_blockq == startingMbufBlocks;
	}

	// Waits for the server to go idle, then checks that nothing is left.
	void expectNothingLeaked() {
		for (int i = 0; i < 1000; i++) {
			bool done = false;
			onLoop([&]() { done = idle(); });
			if (done && directoryEntries(bufferDir->path()).empty()
			 && openFdCount() <= startingFds)
			{
				break;
			}
			usleep(10000);
		}
		Json::Value doc = inspect();
		EXPECT_EQ(0u, doc["active_client_count"].asUInt()) << doc.toStyledString();
		EXPECT_EQ(0u, doc["disconnected_client_count"].asUInt());
		onLoop([&]() {
			EXPECT_EQ(liveRequestObjects(), doc["free_request_count"].asUInt());
			EXPECT_EQ(0u, server->headerParserStatesInUse);
			EXPECT_EQ(startingMbufBlocks, context->mbuf_pool.nactive_mbuf_blockq);
		});
		EXPECT_TRUE(directoryEntries(bufferDir->path()).empty());
		EXPECT_LE(openFdCount(), startingFds);
	}

	// Each client thread ends its connections in every wrong way, at
	// random byte positions.
	void abruptClients(unsigned int threads, unsigned int connections);

	// Pipelines rounds of random requests on one keep-alive connection and
	// checks every answer in order.
	void keepAliveClient(std::mt19937 &rng, unsigned int rounds) {
		Conn conn(connectToServer(), rng);
		unsigned int n = 0;
		for (unsigned int round = 0; round < rounds; round++) {
			std::vector<Exchange> batch;
			std::string bytes;
			unsigned int size = 1 + rng() % 8;
			for (unsigned int i = 0; i < size; i++) {
				batch.push_back(randomExchange(rng, n++, variant.autoDechunk, variant.deferBody));
				bytes.append(batch.back().request);
			}
			ASSERT_TRUE(conn.sendSplit(bytes));
			for (const Exchange &ex: batch) {
				Response r;
				ASSERT_TRUE(conn.readResponse(r, false, ex.head))
					<< "request: " << ex.request.substr(0, 60);
				ASSERT_EQ(200, r.status)
					<< "request: " << ex.request.substr(0, 80) << " got: " << r.body.substr(0, 80);
				ASSERT_TRUE(r.body == ex.expectedBody) << "request: "
					<< ex.request.substr(0, 60) << " got: " << r.body.substr(0, 60);
			}
		}
		if (rng() % 2) {
			// Half-close: the server answers nothing more and ends.
			shutdown(conn.fd, SHUT_WR);
			EXPECT_TRUE(conn.readsEof());
		}
	}
};


TEST_F(HttpServerStressTest, ManyKeepAliveConnectionsWithPipelinedSplitRequests) {
	startStressServer();
	runClients(24, [this](unsigned int, std::mt19937 &rng) {
		keepAliveClient(rng, 6);
	});
	expectNothingLeaked();
}

TEST_F(HttpServerStressTest, ServerVariantsUnderPipelinedSplitRequests) {
	for (const Variant &v: VARIANTS) {
		SCOPED_TRACE(v.name);
		startVariant(v);
		runClients(12, [this](unsigned int, std::mt19937 &rng) {
			keepAliveClient(rng, 4);
		});
		expectNothingLeaked();
		stopServer();
	}
}

TEST_F(HttpServerStressTest, UpgradedConnectionsEchoSplitInputAndEndAbruptly) {
	startStressServer([](TestHttpServer &server) {
		server.allowUpgrade = true;
	});
	runClients(12, [this](unsigned int, std::mt19937 &rng) {
		for (unsigned int i = 0; i < 6; i++) {
			Conn conn(connectToServer(), rng);
			std::string data = randomBytes(rng, rng() % 200000);
			ASSERT_TRUE(conn.sendSplit("GET /echo HTTP/1.1\r\nConnection: Upgrade\r\n"
				"Upgrade: echo\r\n\r\n"));
			Response r;
			ASSERT_TRUE(conn.readResponse(r, false, true));
			ASSERT_EQ(101, r.status);
			if (rng() % 2) {
				// A writer thread, so that neither side blocks the other.
				std::thread writer([&conn, data]() { conn.sendSplit(data); });
				while (conn.input.size() < data.size() && conn.readMore()) { }
				writer.join();
				EXPECT_TRUE(conn.input == data);
				shutdown(conn.fd, SHUT_WR);
				EXPECT_TRUE(conn.readsEof() || !conn.input.empty());
			} else {
				conn.sendSplit(data.substr(0, data.size() / 4));
				conn.reset();
			}
		}
	});
	expectNothingLeaked();
}

// A shutdown while clients are in every state must still finish, whether it
// cuts every connection or lets requests in progress end.
TEST_F(HttpServerStressTest, ShutdownUnderTraffic) {
	for (bool disconnectAll: { true, false }) {
		SCOPED_TRACE(disconnectAll ? "cutting" : "graceful");
		startStressServer([disconnectAll](TestHttpServer &server) {
			server.disconnectAllOnShutdown = disconnectAll;
		});
		std::atomic<bool> stop(false);
		std::thread clients([&]() {
			runClients(12, [&](unsigned int i, std::mt19937 &rng) {
				while (!stop.load()) {
					// Refused once the listener is gone.
					int fd = tryConnect();
					if (fd == -1) {
						return;
					}
					Conn conn(fd, rng);
					Exchange ex = randomExchange(rng, i);
					if (i % 3 == 0) {
						// An idle keep-alive connection would hold a
						// graceful shutdown until the client leaves.
						conn.sendSplit("GET /big HTTP/1.1\r\nConnection: close\r\n\r\n");
						while (conn.readMore(4096)) { usleep(100); }
					} else if (rng() % 2) {
						conn.sendSplit(ex.request);
						Response r;
						conn.readResponse(r, false, ex.head);
					} else {
						conn.sendSplit(ex.request.substr(0, rng() % ex.request.size()));
						conn.reset();
					}
				}
			});
		});
		waitUntil([this]() {
			return server->totalRequestsBegun > 50;
		});
		onLoop([this]() {
			server->shutdown(false);
		});
		waitUntil([this]() {
			return server->serverState == TestHttpServer::FINISHED_SHUTDOWN;
		});
		stop.store(true);
		// Resets the connections still waiting to be accepted.
		close(listenFd);
		listenFd = -1;
		clients.join();
		onLoop([this]() {
			EXPECT_EQ(0u, server->headerParserStatesInUse);
			EXPECT_EQ(startingMbufBlocks, context->mbuf_pool.nactive_mbuf_blockq);
		});
		stopServer();
	}
}

// Also with a delayed switch to the file (a window in which a reader may
// leave), small disk reads and no truncation of the file.
TEST_F(HttpServerStressTest, SlowReadersOfLargeResponsesSpillToBufferFiles) {
	for (int buffering = 0; buffering < 2; buffering++) {
		SCOPED_TRACE("buffering " + std::to_string(buffering));
		if (buffering == 1) {
			contextConfig["file_buffered_channel_delay_in_file_mode_switching"] = 2;
			contextConfig["file_buffered_channel_max_disk_chunk_read_size"] = 4096;
			contextConfig["file_buffered_channel_auto_truncate_file"] = false;
		}
		startStressServer();
		runClients(6, [this](unsigned int i, std::mt19937 &rng) {
			Conn conn(connectToServer(), rng);
			// A small request pipelined behind the big one must come after it.
			ASSERT_TRUE(conn.sendSplit("GET /big HTTP/1.1\r\n\r\nGET /after HTTP/1.1\r\n\r\n"));
			if (i % 3 == 2) {
				// Leaves somewhere in the middle.
				size_t want = rng() % BIG_SIZE;
				while (conn.input.size() < want && conn.readMore(16384)) { usleep(100); }
				conn.reset();
				return;
			}
			Response r;
			ASSERT_TRUE(conn.readResponse(r, true));
			EXPECT_EQ(BIG_SIZE, r.body.size());
			EXPECT_TRUE(r.body.find_first_not_of('b') == std::string::npos);
			ASSERT_TRUE(conn.readResponse(r));
			EXPECT_EQ("path=/after", r.body);
		});
		expectNothingLeaked();
		stopServer();
	}
}

TEST_F(HttpServerStressTest, OutputSpillsIntoAFileForAReaderThatWaits) {
	startStressServer();
	std::mt19937 rng(seedBase);
	Conn conn(connectToServer(), rng);
	ASSERT_TRUE(conn.sendSplit("GET /big HTTP/1.1\r\n\r\n"));
	waitUntil([this]() {
		Json::Value clients = server->inspectStateAsJson()["active_clients"];
		return clients.size() == 1
			&& clients[clients.getMemberNames()[0]]["output_channel_state"]["mode"].asString()
				== "IN_FILE_MODE";
	});
	Response r;
	ASSERT_TRUE(conn.readResponse(r, true));
	EXPECT_EQ(BIG_SIZE, r.body.size());
	conn.reset();
	expectNothingLeaked();
}

// More clients readable in one turn than the read queue's prefetching
// threshold (their objects and requests are then prefetched ahead of their
// reads): the loop is held while every client writes its request, twice,
// the second time on kept-alive connections, and every one is answered.
TEST_F(HttpServerStressTest, HundredsOfClientsReadableInOneTurnAreAllAnswered) {
	startStressServer();
	const unsigned int count = ServerKit::READ_QUEUE_PREFETCH_MIN + 64;
	std::vector<int> fds;
	for (unsigned int i = 0; i < count; i++) {
		fds.push_back(connectToServer());
	}
	waitUntil([&]() { return server->activeClientCount == count; });
	for (unsigned int round = 0; round < 2; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		std::promise<void> written;
		std::shared_future<void> allWritten = written.get_future().share();
		bg->safe->runLater([allWritten]() { allWritten.wait(); });
		for (unsigned int i = 0; i < count; i++) {
			writeAll(fds[i], "GET /r" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n");
		}
		written.set_value();
		for (unsigned int i = 0; i < count; i++) {
			Response r = readResponse(fds[i]);
			ASSERT_EQ(200, r.status) << "client " << i;
			ASSERT_EQ("path=/r" + std::to_string(i), r.body) << "client " << i;
		}
	}
	onLoop([&]() { EXPECT_EQ(0u, context->readableSources.count); });
	for (int fd: fds) {
		close(fd);
	}
	expectNothingLeaked();
}

TEST_F(HttpServerStressTest, AbruptDisconnectsAndHalfCloses) {
	for (const Variant &v: VARIANTS) {
		SCOPED_TRACE(v.name);
		startVariant(v);
		abruptClients(16, 12);
		expectNothingLeaked();

		// And it still serves.
		std::mt19937 rng(seedBase);
		keepAliveClient(rng, 2);
		expectNothingLeaked();
		stopServer();
	}
}

void
HttpServerStressTest::abruptClients(unsigned int threads, unsigned int connections) {
	runClients(threads, [this, connections](unsigned int, std::mt19937 &rng) {
		for (unsigned int i = 0; i < connections; i++) {
			Conn conn(connectToServer(), rng);
			Exchange ex = randomExchange(rng, i, variant.autoDechunk, variant.deferBody);
			bool abort = rng() % 2;
			switch (rng() % 7) {
			case 0:
			case 1: {
				// Mid-request: in the head, or anywhere in a body.
				size_t cut = rng() % ex.request.size();
				conn.sendSplit(ex.request.substr(0, cut));
				break;
			}
			case 2: {
				// Mid-response of a big answer, possibly already in a file.
				conn.sendSplit("GET /big HTTP/1.1\r\n\r\n");
				size_t want = rng() % (2 * 1024 * 1024);
				while (conn.input.size() < want && conn.readMore()) { }
				break;
			}
			case 3:
				// An answer the client never reads, before the body ends.
				conn.sendSplit("POST /bigbody HTTP/1.1\r\nContent-Length: 100000\r\n\r\n"
					+ std::string(100000 - rng() % 50000, 'x'));
				break;
			case 4: {
				// Pipelined requests then a half-close: every answer, then
				// the end.
				Exchange second = randomExchange(rng, i + 100, variant.autoDechunk,
					variant.deferBody);
				ASSERT_TRUE(conn.sendSplit(ex.request + second.request));
				shutdown(conn.fd, SHUT_WR);
				Response r;
				ASSERT_TRUE(conn.readResponse(r, false, ex.head)) << ex.request.substr(0, 40);
				EXPECT_TRUE(r.body == ex.expectedBody) << ex.request.substr(0, 40);
				ASSERT_TRUE(conn.readResponse(r, false, second.head))
					<< ex.request.substr(0, 40) << " then " << second.request.substr(0, 40);
				EXPECT_TRUE(r.body == second.expectedBody) << second.request.substr(0, 40);
				EXPECT_TRUE(conn.readsEof());
				abort = false;
				break;
			}
			case 5: {
				// Requests pipelined behind a "Connection: close" are not
				// answered. Bytes still being written once the server has
				// closed make the connection reset, which may cut the read.
				conn.sendSplit("GET /last HTTP/1.1\r\nConnection: close\r\n\r\n"
					+ ex.request);
				Response r;
				if (conn.readResponse(r)) {
					EXPECT_EQ("path=/last", r.body);
					EXPECT_TRUE(conn.readsEof());
				}
				abort = false;
				break;
			}
			default:
				// A half-close in the middle of a request.
				conn.sendSplit(ex.request.substr(0, rng() % ex.request.size()));
				shutdown(conn.fd, SHUT_WR);
				while (conn.readMore()) { }
				abort = false;
				break;
			}
			if (abort) {
				conn.reset();
			}
		}
	});
}

TEST_F(HttpServerStressTest, EverythingAtOnce) {
	startStressServer();
	runClients(20, [this](unsigned int i, std::mt19937 &rng) {
		if (i % 4 == 0) {
			Conn conn(connectToServer(), rng);
			ASSERT_TRUE(conn.sendSplit("GET /big HTTP/1.1\r\n\r\n"));
			if (i % 8 == 0) {
				Response r;
				ASSERT_TRUE(conn.readResponse(r, true));
				EXPECT_EQ(BIG_SIZE, r.body.size());
			} else {
				size_t want = rng() % BIG_SIZE;
				while (conn.input.size() < want && conn.readMore()) { }
				conn.reset();
			}
		} else if (i % 4 == 1) {
			for (unsigned int k = 0; k < 10; k++) {
				Conn conn(connectToServer(), rng);
				Exchange ex = randomExchange(rng, k);
				conn.sendSplit(ex.request.substr(0, rng() % ex.request.size()));
				conn.reset();
			}
		} else {
			keepAliveClient(rng, 4);
		}
	});
	expectNothingLeaked();
}

} // namespace
