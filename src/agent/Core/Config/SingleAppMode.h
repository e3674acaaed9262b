// Single-application mode set-up: decides whether the core serves many
// applications (chosen per request) or the one in its configuration, and
// then how that one is started: by a language loader with a startup file,
// or by a start command. Main thread, during start-up.
#ifndef _CORVANE_CORE_SINGLE_APP_MODE_H_
#define _CORVANE_CORE_SINGLE_APP_MODE_H_

#include <string>
#include <json/json.h>

namespace ConfigKit {
	class Store;
}

namespace WrapperRegistry {
	class Registry;
}

namespace Core {

struct SingleAppModeSetup {
	// Null in multi-application mode; otherwise "app_root" and either
	// "app_type" and "startup_file" or "app_start_command".
	Json::Value config;
	// Empty on success; otherwise the text for standard error, ending in a
	// newline, after which the core exits with status 1.
	std::string error;

	bool ok() const {
		return error.empty();
	}
};

// Reads "multi_app" and the "single_app_mode_*" keys of a core store (whose
// schema has made the paths absolute and checked the type), detects the
// application type when neither a type nor a start command is given, and
// logs the mode at notice level. Throws what application type detection
// throws for an unreadable Corvanefile.json or root.
SingleAppModeSetup initializeSingleAppMode(const ConfigKit::Store &config,
	const WrapperRegistry::Registry &registry);

} // namespace Core

#endif
