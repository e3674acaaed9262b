// The controller's two phases of a live configuration change.
#include "Core/Controller/Controller.h"

namespace Core {

bool
Controller::prepareConfigChange(const Json::Value &updates,
	std::vector<ConfigKit::Error> &errors, ControllerConfigChangeRequest &req)
{
	if (ParentClass::prepareConfigChange(updates, errors, req)) {
		req.mainConfig.reset(new ControllerMainConfig(*req.newConfig));
		req.requestConfig.reset(new ControllerRequestConfig(*req.newConfig));
	}
	return errors.empty();
}

// Needs a request whose prepare step built both records, since req.mainConfig is dereferenced
// without a check.
void
Controller::commitConfigChange(ControllerConfigChangeRequest &req) {
	ParentClass::commitConfigChange(req);
	mainConfig.swap(*req.mainConfig);
	// Only the pointer changes hands, so requests that took the old record in
	// reinitializeRequest() keep it until they end.
	requestConfig.swap(req.requestConfig);
}

} // namespace Core
