// Proxy settings for libcurl transfers. An address is parsed and validated
// once, when a component's configuration is validated, into a
// CurlProxyInfo; setCurlProxy() applies it to each transfer.
//
// Address forms: "" (libcurl's defaults, including the proxy environment
// variables), "none" (no proxy at all, the environment included), or
// SCHEME://[CREDENTIALS@]HOST[:PORT][?tunnel] with SCHEME one of http,
// socks5, socks4, socks4a, socks5h. Credentials are everything up to the
// last "@"; they are never part of an error message.
//
// Plain values; no shared state.
#ifndef _CORVANE_UTILS_CURL_PROXY_H_
#define _CORVANE_UTILS_CURL_PROXY_H_

#include <string>
#include <curl/curl.h>

#include <StaticString.h>

struct CurlProxyInfo {
	std::string hostAndPort;
	// "user:password" as given, or empty.
	std::string credentials;
	long type;
	bool none;
	bool httpTunnel;
	bool valid;

	explicit CurlProxyInfo(bool _valid = false)
		: type(0),
		  none(false),
		  httpTunnel(false),
		  valid(_valid)
		{ }

	void swap(CurlProxyInfo &other) noexcept;
};

// Throws ArgumentException with a message fit for a configuration error.
CurlProxyInfo prepareCurlProxy(const std::string &address);

// Returns the result of the first curl_easy_setopt that failed, or CURLE_OK.
CURLcode setCurlProxy(CURL *curl, const CurlProxyInfo &info);

// libcurl is linked as a shared library and uses its own certificate
// bundle: nothing to set.
CURLcode setCurlDefaultCaInfo(CURL *curl);
bool isCurlStaticallyLinked();

#endif
