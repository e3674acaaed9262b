// The "proxy_url" key shared by the two components that contact the maker's
// outside services (the security update checker and the telemetry
// collector): its validator and its parsed form. Stateless helpers, usable
// from any thread.
#ifndef _CORVANE_AGENT_SHARED_OUTSIDE_SERVICE_PROXY_H_
#define _CORVANE_AGENT_SHARED_OUTSIDE_SERVICE_PROXY_H_

#include <vector>
#include <ConfigKit/ConfigKit.h>
#include <Utils/CurlProxy.h>

namespace OutsideServices {

// The key both schemas declare, secret because it may hold credentials.
extern const char PROXY_URL_KEY[];

// A schema validator: a set "proxy_url" must be non-empty and parse with
// prepareCurlProxy(); otherwise appends
// "'{{proxy_url}}', if specified, may not be empty" or
// "'{{proxy_url}}': <parser message>".
void validateProxyUrl(const ConfigKit::Store &store, std::vector<ConfigKit::Error> &errors);

// The parsed "proxy_url" of a validated store; an absent value gives empty
// settings (no proxy given). REQUIRES: validateProxyUrl() passed on `store`.
CurlProxyInfo proxyInfoFromStore(const ConfigKit::Store &store);

} // namespace OutsideServices

#endif
