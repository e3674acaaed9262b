#include <gtest/gtest.h>
#include <Utils/CurlProxy.h>
#include <Exceptions.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(CurlProxyTest, ParsesAddresses) {
	CurlProxyInfo info = prepareCurlProxy("");
	EXPECT_TRUE(info.valid);
	EXPECT_FALSE(info.none);
	EXPECT_EQ("", info.hostAndPort);

	info = prepareCurlProxy("none");
	EXPECT_TRUE(info.valid);
	EXPECT_TRUE(info.none);

	struct Case {
		const char *address;
		const char *hostAndPort;
		const char *credentials;
		long type;
		bool tunnel;
	} cases[] = {
		{ "http://proxyhost:3128", "proxyhost:3128", "", CURLPROXY_HTTP, false },
		{ "socks5://proxyhost:1080", "proxyhost:1080", "", CURLPROXY_SOCKS5, false },
		{ "socks4://proxyhost", "proxyhost", "", CURLPROXY_SOCKS4, false },
		{ "socks4a://proxyhost", "proxyhost", "", CURLPROXY_SOCKS4A, false },
		{ "socks5h://proxyhost:1080", "proxyhost:1080", "", CURLPROXY_SOCKS5_HOSTNAME, false },
		{ "http://proxyhost:3128?tunnel", "proxyhost:3128", "", CURLPROXY_HTTP, true },
		{ "http://proxyhost?", "proxyhost", "", CURLPROXY_HTTP, false },
		{ "http://[::1]:3128", "[::1]:3128", "", CURLPROXY_HTTP, false },
		{ "http://user:pw@proxyhost", "proxyhost", "user:pw", CURLPROXY_HTTP, false },
		// Passwords may hold "@" and "?": credentials end at the last "@".
		{ "http://user:p@s?s@proxyhost:8080?tunnel", "proxyhost:8080", "user:p@s?s",
			CURLPROXY_HTTP, true },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.address);
		info = prepareCurlProxy(c.address);
		EXPECT_TRUE(info.valid);
		EXPECT_FALSE(info.none);
		EXPECT_EQ(c.hostAndPort, info.hostAndPort);
		EXPECT_EQ(c.credentials, info.credentials);
		EXPECT_EQ(c.type, info.type);
		EXPECT_EQ(c.tunnel, info.httpTunnel);
	}
}

TEST(CurlProxyTest, RejectsInvalidAddressesWithoutRevealingPasswords) {
	struct Case {
		const char *address;
		const char *message;
	} cases[] = {
		{ "proxyhost:3128", "Invalid proxy address: no protocol specified." },
		{ "ftp://proxyhost", "Only 'http' and 'socks5' proxies are supported." },
		{ "HTTP://proxyhost", "Only 'http' and 'socks5' proxies are supported." },
		{ "http://", "No proxy host name given." },
		{ "http://user:secret@", "No proxy host name given." },
		{ "http://user:secret@?tunnel", "No proxy host name given." },
		{ "http://proxyhost?foo", "Invalid proxy address option 'foo'." },
		{ "http://proxyhost?tunnel,", "Invalid proxy address option ''." },
		{ "http://user:se?cret@proxyhost?bogus", "Invalid proxy address option 'bogus'." },
		{ "socks5://proxyhost?tunnel", "The 'tunnel' option is only supported for HTTP proxies." },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.address);
		try {
			prepareCurlProxy(c.address);
			ADD_FAILURE() << "no exception";
		} catch (const ArgumentException &e) {
			EXPECT_STREQ(c.message, e.what());
		}
	}
}

TEST(CurlProxyTest, CopyAndSwap) {
	CurlProxyInfo a = prepareCurlProxy("http://u:p@host?tunnel");
	CurlProxyInfo b;
	EXPECT_FALSE(b.valid);
	b.swap(a);
	EXPECT_TRUE(b.valid);
	EXPECT_EQ("host", b.hostAndPort);
	EXPECT_FALSE(a.valid);
	CurlProxyInfo c = b;
	EXPECT_EQ("u:p", c.credentials);
	EXPECT_TRUE(c.httpTunnel);
}

// A one-shot HTTP server on a loopback port chosen by the kernel: it
// records the request head it receives and answers 200.
class LoopbackServer {
	int fd;
	std::thread thread;

public:
	unsigned short port;

	LoopbackServer() {
		fd = socket(AF_INET, SOCK_STREAM, 0);
		struct sockaddr_in addr;
		memset(&addr, 0, sizeof(addr));
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		addr.sin_port = 0;
		if (bind(fd, (struct sockaddr *) &addr, sizeof(addr)) != 0 || listen(fd, 1) != 0) {
			throw std::runtime_error("cannot listen on loopback");
		}
		socklen_t len = sizeof(addr);
		getsockname(fd, (struct sockaddr *) &addr, &len);
		port = ntohs(addr.sin_port);
		thread = std::thread([this]() { serveOne(); });
	}

	~LoopbackServer() {
		receivedRequest();
		close(fd);
	}

	std::string url() const {
		return "http://127.0.0.1:" + std::to_string(port) + "/";
	}

	// The request head it received, once the exchange is over ("" when
	// nobody connected).
	const std::string &receivedRequest() {
		if (thread.joinable()) {
			shutdown(fd, SHUT_RDWR);
			thread.join();
		}
		return request;
	}

private:
	std::string request;

	void serveOne() {
		int client = accept(fd, NULL, NULL);
		if (client == -1) {
			return;
		}
		char buffer[4096];
		ssize_t n;
		while (request.find("\r\n\r\n") == std::string::npos
			&& (n = read(client, buffer, sizeof(buffer))) > 0)
		{
			request.append(buffer, n);
		}
		const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
		ssize_t ignored = write(client, reply, sizeof(reply) - 1);
		(void) ignored;
		close(client);
	}
};

size_t
discardBody(char *, size_t size, size_t count, void *) {
	return size * count;
}

class CurlProxyTransferTest: public ::testing::Test {
protected:
	void SetUp() override {
		unsetenv("no_proxy");
		unsetenv("NO_PROXY");
		unsetenv("all_proxy");
		unsetenv("ALL_PROXY");
	}

	void TearDown() override {
		unsetenv("http_proxy");
	}

	CURLcode fetch(const std::string &url, const CurlProxyInfo &info) {
		CURL *curl = curl_easy_init();
		curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
		curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
		curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
		CURLcode code = setCurlProxy(curl, info);
		if (code == CURLE_OK) {
			code = curl_easy_perform(curl);
		}
		curl_easy_cleanup(curl);
		return code;
	}
};

TEST_F(CurlProxyTransferTest, NoneBypassesTheEnvironmentsProxy) {
	LoopbackServer origin;
	LoopbackServer proxy;
	setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port)).c_str(), 1);

	EXPECT_EQ(CURLE_OK, fetch(origin.url(), prepareCurlProxy("none")));
	EXPECT_EQ(0u, origin.receivedRequest().find("GET / HTTP/1.1\r\n"));
	EXPECT_EQ("", proxy.receivedRequest());
}

TEST_F(CurlProxyTransferTest, EmptyAddressKeepsTheEnvironmentsProxy) {
	LoopbackServer proxy;
	setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port)).c_str(), 1);

	EXPECT_EQ(CURLE_OK, fetch("http://origin.invalid/", prepareCurlProxy("")));
	EXPECT_EQ(0u, proxy.receivedRequest().find("GET http://origin.invalid/ HTTP/1.1\r\n"));
}

TEST_F(CurlProxyTransferTest, CredentialsReachTheProxy) {
	LoopbackServer proxy;
	CurlProxyInfo info = prepareCurlProxy("http://user:p@ss?w@127.0.0.1:"
		+ std::to_string(proxy.port));

	EXPECT_EQ(CURLE_OK, fetch("http://origin.invalid/", info));
	EXPECT_EQ(0u, proxy.receivedRequest().find("GET http://origin.invalid/ HTTP/1.1\r\n"));
	EXPECT_NE(std::string::npos,
		proxy.receivedRequest().find("\r\nProxy-Authorization: Basic dXNlcjpwQHNzP3c=\r\n"));
}

TEST_F(CurlProxyTransferTest, NoCredentialsNoAuthorizationHeader) {
	LoopbackServer proxy;
	CurlProxyInfo info = prepareCurlProxy("http://127.0.0.1:" + std::to_string(proxy.port));

	EXPECT_EQ(CURLE_OK, fetch("http://origin.invalid/", info));
	EXPECT_EQ(0u, proxy.receivedRequest().find("GET http://origin.invalid/ HTTP/1.1\r\n"));
	EXPECT_EQ(std::string::npos, proxy.receivedRequest().find("Proxy-Authorization"));
}

} // anonymous namespace
