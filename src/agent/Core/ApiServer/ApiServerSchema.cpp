/*
 * Declares the administrative API's configuration keys on top of the HTTP server's own, hooks
 * validation and normalization onto the accounts list, and finalizes the schema as the last step
 * of construction.
 */
#include "Core/ApiServer/ApiServerSchema.h"

#include <string>
#include <boost/bind/bind.hpp>

#include "Shared/ApiAccountUtils.h"

namespace Core {
namespace ApiServer {

using namespace ConfigKit;

Schema::Schema()
	: ServerKit::HttpServerSchema(true)
{
	using namespace boost::placeholders;

	eraseBodyAndSendTimeouts();
	add("instance_dir", STRING_TYPE, OPTIONAL);
	add("watchdog_fd_passing_password", STRING_TYPE, SECRET_FLAG);
	add("authorizations", ARRAY_TYPE, SECRET_FLAG, Json::Value(Json::arrayValue));

	// The key name is bound in advance; the two placeholders are filled at each validation.
	addValidator(boost::bind(ApiAccountUtils::validateAuthorizationsField,
		std::string("authorizations"), _1, _2));
	addNormalizer(normalizeAuthorizations);
	finalize();
}

Json::Value
Schema::normalizeAuthorizations(const Json::Value &effectiveValues) {
	Json::Value result(Json::objectValue);
	// Only this key goes into the result; no other value is rewritten here.
	result["authorizations"] = ApiAccountUtils::normalizeApiAccountsJson(
		effectiveValues["authorizations"]);
	return result;
}

} // namespace ApiServer
} // namespace Core
