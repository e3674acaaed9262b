/*
 * Checks and parses the proxy address held in a component's store. Validation runs the same parser
 * that later produces the settings, so an accepted address can be parsed again at use.
 */
#include <Shared/OutsideServiceProxy.h>
#include <Exceptions.h>

namespace OutsideServices {

const char PROXY_URL_KEY[] = "proxy_url";

void
validateProxyUrl(const ConfigKit::Store &store, std::vector<ConfigKit::Error> &errors) {
	Json::Value value = store[PROXY_URL_KEY];
	// Null means that no proxy was given, which is valid, unlike an empty text.
	if (value.isNull()) {
		return;
	}
	std::string address = value.asString();
	if (address.empty()) {
		errors.push_back(ConfigKit::Error("'{{proxy_url}}', if specified, may not be empty"));
		return;
	}
	try {
		prepareCurlProxy(address);
	} catch (const ArgumentException &e) {
		errors.push_back(ConfigKit::Error(std::string("'{{proxy_url}}': ") + e.what()));
	}
}

CurlProxyInfo
proxyInfoFromStore(const ConfigKit::Store &store) {
	Json::Value value = store[PROXY_URL_KEY];
	return prepareCurlProxy(value.isNull() ? std::string() : value.asString());
}

} // namespace OutsideServices
