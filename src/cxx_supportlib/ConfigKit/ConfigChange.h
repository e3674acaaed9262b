// The two-phase configuration change shared by every configurable component.
//
// A component type T offers T::ConfigChangeRequest (owned by the caller,
// holding the prepared Store and the component's new realised configuration),
// `bool prepareConfigChange(const Json::Value &updates, std::vector<Error> &,
// T::ConfigChangeRequest &)`, which changes nothing that is in use, and
// `void commitConfigChange(T::ConfigChangeRequest &)`, which cannot fail and
// leaves the old configuration in the request. The caller prepares every
// component on the thread that owns it, de-duplicates the collected errors
// and commits all components only when there is none.
#ifndef _CORVANE_CONFIG_KIT_CONFIG_CHANGE_H_
#define _CORVANE_CONFIG_KIT_CONFIG_CHANGE_H_

#include <vector>
#include <json/json.h>
#include <ConfigKit/Error.h>
#include <ConfigKit/Store.h>
#include <ConfigKit/Translator.h>

namespace ConfigKit {

// Hands a change in outer key names to a component whose schema uses the
// inner names of `translator`; its errors are appended to `errors` in outer
// names.
template<typename Component>
void
prepareConfigChangeForSubComponent(Component &component, const Translator &translator,
	const Json::Value &updates, std::vector<Error> &errors,
	typename Component::ConfigChangeRequest &request)
{
	std::vector<Error> localErrors;
	component.prepareConfigChange(translator.translate(updates), localErrors, request);
	localErrors = translator.reverseTranslate(localErrors);
	errors.insert(errors.end(), localErrors.begin(), localErrors.end());
}

// The errors whose rendered message was not seen before, in input order and
// with their braces intact.
std::vector<Error> deduplicateErrors(const std::vector<Error> &errors);

// A Validator for schemas with an "integration_mode" key.
void validateIntegrationMode(const Store &store, std::vector<Error> &errors);

} // namespace ConfigKit

#endif /* _CORVANE_CONFIG_KIT_CONFIG_CHANGE_H_ */
