/*
 * Parses a proxy address into a CurlProxyInfo and applies such a value to a libcurl handle.
 * Parsing strips the address from the outside in: scheme, then credentials, then options, and what
 * remains is the host and port. Errors in the address surface as exceptions while parsing, whereas
 * applying reports through libcurl's return codes. An empty address and "none" leave the parser
 * early and are told apart later by the none flag.
 */
#include <Utils/CurlProxy.h>
#include <Exceptions.h>
#include <StrIntTools/StrIntUtils.h>

#include <vector>
#include <cstring>

using std::string;

namespace {

struct ProxyScheme {
	const char *prefix;
	long type;
};

const ProxyScheme SCHEMES[] = {
	{ "http://", CURLPROXY_HTTP },
	{ "socks5://", CURLPROXY_SOCKS5 },
	{ "socks4://", CURLPROXY_SOCKS4 },
	{ "socks4a://", CURLPROXY_SOCKS4A },
	{ "socks5h://", CURLPROXY_SOCKS5_HOSTNAME }
};

const char NO_PROXY[] = "none";
const char TUNNEL_OPTION[] = "tunnel";

const char NO_PROTOCOL_MESSAGE[] = "Invalid proxy address: no protocol specified.";
const char UNSUPPORTED_PROTOCOL_MESSAGE[] = "Only 'http' and 'socks5' proxies are supported.";
const char NO_HOST_MESSAGE[] = "No proxy host name given.";
const char TUNNEL_NOT_HTTP_MESSAGE[] = "The 'tunnel' option is only supported for HTTP proxies.";

} // anonymous namespace


// Lists the fields one by one, so a field added to the struct must be added here too.
void
CurlProxyInfo::swap(CurlProxyInfo &other) noexcept {
	hostAndPort.swap(other.hostAndPort);
	credentials.swap(other.credentials);
	std::swap(type, other.type);
	std::swap(none, other.none);
	std::swap(httpTunnel, other.httpTunnel);
	std::swap(valid, other.valid);
}

CurlProxyInfo
prepareCurlProxy(const string &address) {
	// Marked valid from the start because a bad address leaves by exception and never returns a
	// result.
	CurlProxyInfo result(true);
	if (address.empty()) {
		return result;
	}
	if (address == NO_PROXY) {
		result.none = true;
		return result;
	}

	string rest;
	bool matched = false;
	for (const ProxyScheme &scheme: SCHEMES) {
		if (startsWith(address, scheme.prefix)) {
			result.type = scheme.type;
			rest = address.substr(strlen(scheme.prefix));
			matched = true;
			break;
		}
	}
	if (!matched) {
		if (address.find("://") == string::npos) {
			throw ArgumentException(NO_PROTOCOL_MESSAGE);
		} else {
			throw ArgumentException(UNSUPPORTED_PROTOCOL_MESSAGE);
		}
	}

	// A password may itself contain "@" or "?": the credentials end at the
	// last "@", and only what follows may hold the option list.
	string::size_type at = rest.rfind('@');
	if (at != string::npos) {
		result.credentials = rest.substr(0, at);
		rest.erase(0, at + 1);
	}

	string options;
	bool hasOptions = false;
	string::size_type question = rest.find('?');
	if (question != string::npos) {
		options = rest.substr(question + 1);
		rest.erase(question);
		hasOptions = true;
	}
	result.hostAndPort = rest;
	if (result.hostAndPort.empty()) {
		throw ArgumentException(NO_HOST_MESSAGE);
	}

	// A bare "?" at the end counts as having no options.
	if (hasOptions && !options.empty()) {
		std::vector<string> items;
		split(options, ',', items);
		for (const string &option: items) {
			if (option != TUNNEL_OPTION) {
				throw ArgumentException("Invalid proxy address option '" + option + "'.");
			}
			if (result.type != CURLPROXY_HTTP) {
				throw ArgumentException(TUNNEL_NOT_HTTP_MESSAGE);
			}
			result.httpTunnel = true;
		}
	}
	return result;
}

CURLcode
setCurlProxy(CURL *curl, const CurlProxyInfo &info) {
	if (info.none) {
		// An empty proxy switches proxying off, environment variables included.
		return curl_easy_setopt(curl, CURLOPT_PROXY, "");
	}
	// Leaving the handle untouched lets libcurl consult the proxy environment variables.
	if (info.hostAndPort.empty()) {
		return CURLE_OK;
	}

	// libcurl copies string options, so info need not outlive the transfer.
	CURLcode code = curl_easy_setopt(curl, CURLOPT_PROXY, info.hostAndPort.c_str());
	if (code != CURLE_OK) {
		return code;
	}
	code = curl_easy_setopt(curl, CURLOPT_PROXYTYPE, info.type);
	if (code != CURLE_OK) {
		return code;
	}
	if (!info.credentials.empty()) {
		code = curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, info.credentials.c_str());
		if (code != CURLE_OK) {
			return code;
		}
	}
	if (info.httpTunnel) {
		code = curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
	}
	return code;
}

CURLcode
setCurlDefaultCaInfo(CURL *) {
	return CURLE_OK;
}

bool
isCurlStaticallyLinked() {
	return false;
}
