#include <ConfigKit/ConfigChange.h>
#include <set>
#include <string>

namespace ConfigKit {

std::vector<Error>
deduplicateErrors(const std::vector<Error> &errors) {
	// A std::set rather than a StringKeyTable: rendered messages are often
	// longer than a table key may be.
	std::set<std::string> seen;
	std::vector<Error> result;
	std::vector<Error>::const_iterator it;
	for (it = errors.begin(); it != errors.end(); it++) {
		if (seen.insert(it->getMessage()).second) {
			result.push_back(*it);
		}
	}
	return result;
}

void
validateIntegrationMode(const Store &store, std::vector<Error> &errors) {
	Json::Value mode = store["integration_mode"];
	if (mode.isNull()) {
		return;
	}
	if (!mode.isString()
		|| (mode.asString() != "apache" && mode.asString() != "nginx"
			&& mode.asString() != "standalone"))
	{
		errors.push_back(Error("'{{integration_mode}}' may only be one of 'apache', 'nginx', 'standalone'"));
	}
}

} // namespace ConfigKit
