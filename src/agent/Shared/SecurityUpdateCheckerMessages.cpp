/*
 * Turns libcurl codes and HTTP statuses into log text, and works out the pause before the next
 * check. A transfer failure starts from libcurl's own text and gains a suffix chosen by the code,
 * while an HTTP status gets a complete text of its own. Nothing is kept between calls. Proxy
 * addresses are printed as given, so credentials must be removed with withoutCredentials()
 * beforehand.
 */
#include <Shared/SecurityUpdateCheckerMessages.h>
#include <Shared/SecurityUpdateCheckerSchema.h>
#include <StrIntTools/StrIntUtils.h>

namespace SecurityUpdateCheckerMessages {

using std::string;

// Starts with a space because it is appended straight after a word or URL.
static const char PERSISTS_SECURITY[] =
	" (if this error persists check your connection security or try upgrading Corvane)";
static const char REINSTALL[] =
	"If the problem persists, you can also try upgrading or reinstalling Halvern Corvane(R)";

// The trailing space belongs to the phrase, so an empty proxy leaves no stray gap.
static string
usingProxy(const string &proxy) {
	return proxy.empty() ? string() : "using proxy " + proxy + " ";
}

string
curlFailure(CURLcode code, const string &curlText, const string &url,
	const string &proxy, const string &clientCertPath)
{
	string message = curlText;
	switch (code) {
	case CURLE_COULDNT_RESOLVE_PROXY:
		message += " for proxy address " + proxy;
		break;
	case CURLE_COULDNT_RESOLVE_HOST:
		message += " while connecting to " + url + " (check your DNS)";
		break;
	case CURLE_COULDNT_CONNECT:
		if (proxy.empty()) {
			message += " for " + url + PERSISTS_SECURITY;
		} else {
			message += " for " + url + " using proxy " + proxy
				+ " (if this error persists check your firewall and/or proxy settings)";
		}
		break;
	case CURLE_OBSOLETE51:   // the older libraries' peer verification failure
	case CURLE_PEER_FAILED_VERIFICATION:
		message += " while connecting to " + url + "; check that your connection is"
			" secure and that the truststore is valid. " + REINSTALL;
		break;
	case CURLE_SSL_CERTPROBLEM:
		message += " at " + clientCertPath + " (try upgrading or reinstalling Corvane)";
		break;
	case CURLE_SSL_CACERT_BADFILE:
		message += " while connecting to " + url + " " + usingProxy(proxy)
			+ "; this might happen if the nss backend is installed for libcurl"
			" instead of GnuTLS or OpenSSL. " + REINSTALL;
		break;
	default:
		// The text before this already ends in a space, with or without a proxy, so + 1 skips the
		// constant's leading one.
		message += " while connecting to " + url + " " + usingProxy(proxy)
			+ (PERSISTS_SECURITY + 1);
		break;
	}
	return message;
}

string
httpFailure(long status, const string &url) {
	switch (status) {
	case 400:
		return string("request corrupted or not understood") + PERSISTS_SECURITY;
	case 403:
		return string("request forbidden by server") + PERSISTS_SECURITY;
	case 404:
		return "url not found: " + url + PERSISTS_SECURITY;
	case 422:
		return string("request content was corrupted or not understood") + PERSISTS_SECURITY;
	case 429:
		return "rate limit hit for your IP, try again later";
	case 503:
		return "server temporarily unavailable, try again later";
	default:
		return "HTTP " + toString(status) + " while connecting to " + url + PERSISTS_SECURITY;
	}
}

string
responseFailure(const string &reason) {
	return "error in server response (" + reason + "). If this error persists,"
		" check your connection security and try upgrading Corvane";
}

string
withoutCredentials(const string &proxyAddress) {
	string::size_type schemeEnd = proxyAddress.find("://");
	string::size_type restBegin = (schemeEnd == string::npos) ? 0 : schemeEnd + 3;
	string::size_type at = proxyAddress.rfind('@');
	if (at == string::npos || at < restBegin) {
		return proxyAddress;
	}
	return proxyAddress.substr(0, restBegin) + proxyAddress.substr(at + 1);
}

boost::uint64_t
nextCheckWaitSeconds(boost::int64_t backoffMinutes, unsigned int interval) {
	using namespace SecurityUpdateCheckerKeys;
	// Any back-off beyond the bounds' width saturates; within it the sum
	// fits easily in 64 bits.
	const boost::int64_t limit = MAX_INTERVAL;
	if (backoffMinutes > limit) {
		backoffMinutes = limit;
	} else if (backoffMinutes < -limit) {
		backoffMinutes = -limit;
	}
	// A back-off of 60 minutes with interval 86400 gives 90000 seconds; -1440 minutes gives 0,
	// which is raised to 43200.
	boost::int64_t wait = backoffMinutes * 60 + (boost::int64_t) interval;
	if (wait < (boost::int64_t) MIN_INTERVAL) {
		return MIN_INTERVAL;
	} else if (wait > (boost::int64_t) MAX_INTERVAL) {
		return MAX_INTERVAL;
	}
	// Not negative here, so the conversion to unsigned keeps the value.
	return wait;
}

} // namespace SecurityUpdateCheckerMessages
