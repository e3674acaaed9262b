/*
 * Builds the administrative server's configuration schema by adjusting the inherited HTTP server
 * keys, adding two secret ones and attaching the account checks.
 */
#include "Watchdog/ApiServerSchema.h"

#include <string>
#include <boost/bind/bind.hpp>

#include "Core/ApiServer/ApiServerSchema.h"
#include "Shared/ApiAccountUtils.h"

namespace Watchdog {
namespace ApiServer {

using namespace ConfigKit;

Schema::Schema()
	: ServerKit::HttpServerSchema(true)
{
	using namespace boost::placeholders;

	eraseBodyAndSendTimeouts();
	add("fd_passing_password", STRING_TYPE, REQUIRED_FLAG | SECRET_FLAG);
	add("authorizations", ARRAY_TYPE, SECRET_FLAG, Json::Value(Json::arrayValue));

	addValidator(boost::bind(ApiAccountUtils::validateAuthorizationsField,
		std::string("authorizations"), _1, _2));
	// The same normalization as the core's API server.
	addNormalizer(Core::ApiServer::Schema::normalizeAuthorizations);
	// Comes last, because keys, validators and normalizers must be registered before the schema is
	// finalized.
	finalize();
}

} // namespace ApiServer
} // namespace Watchdog
