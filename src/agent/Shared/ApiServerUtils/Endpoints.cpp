/*
 * Builds the info endpoint's object afresh on each call.
 */
#include "Shared/ApiServerUtils/Endpoints.h"

namespace ApiServerUtils {

Json::Value
makeInfoDocument() {
	Json::Value doc(Json::objectValue);
	doc["pid"] = (Json::UInt) getpid();
	doc["program_name"] = CORVANE_PRODUCT_NAME;
	doc["program_version"] = CORVANE_VERSION;
	// Repeated as numbers below; change all three together.
	doc["api_version"] = "0.3";
	doc["api_version_major"] = 0;
	doc["api_version_minor"] = 3;
	return doc;
}

} // namespace ApiServerUtils
