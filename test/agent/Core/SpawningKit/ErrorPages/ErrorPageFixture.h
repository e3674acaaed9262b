// A finalized spawn error with a configured secret variable, a journey with
// performed and errored steps and diagnostics, and a renderer over this
// source tree's templates, for the error page tests.
#ifndef _CORVANE_TEST_ERROR_PAGE_FIXTURE_H_
#define _CORVANE_TEST_ERROR_PAGE_FIXTURE_H_

#include <string>

#include <Core/SpawningKit/ErrorRenderer.h>
#include <Core/SpawningKit/Exceptions.h>
#include <SpawningKitTestContext.h>

namespace TestSupport {

// The value of the configured variable "DATABASE_PASSWORD".
const char SECRET_VALUE[] = "pw-7f3a9c1e-do-not-show";

inline SpawningKit::Journey
makeFailedJourney(SpawningKit::JourneyType type) {
	using namespace SpawningKit;
	Journey journey(type, true);
	journey.setStepInProgress(SPAWNING_KIT_PREPARATION);
	journey.setStepPerformed(SPAWNING_KIT_PREPARATION);
	if (type == SPAWN_THROUGH_PRELOADER) {
		journey.setStepErrored(SPAWNING_KIT_READ_RESPONSE_FROM_PRELOADER, true);
	} else {
		journey.setStepInProgress(SPAWNING_KIT_FORK_SUBPROCESS);
		journey.setStepPerformed(SPAWNING_KIT_FORK_SUBPROCESS);
		journey.setStepErrored(SUBPROCESS_APP_LOAD_OR_EXEC, true);
	}
	return journey;
}

inline SpawningKit::SpawnException
makeSpawnError(SpawningKit::JourneyType type = SpawningKit::SPAWN_DIRECTLY) {
	using namespace SpawningKit;
	Config config;
	config.appRoot = "/srv/shop";
	config.appGroupName = "shop (production)";
	config.appType = "ruby";
	config.startsUsingWrapper = true;
	config.startCommand = "ruby rack-loader.rb";
	config.apiKey = "apikey-0123456789";
	config.groupUuid = "uuid-cafe-babe";
	config.environmentVariables.insert("DATABASE_PASSWORD", SECRET_VALUE, true);
	// A harmless name that is configured is masked all the same.
	config.environmentVariables.insert("LANG", SECRET_VALUE, true);
	config.internStrings();

	SpawnException e(INTERNAL_ERROR, makeFailedJourney(type), &config);
	e.setSummary("The application could not load its Gemfile");
	e.setId("err-1234");
	e.setSubprocessPid(4321);
	e.setSubprocessEnvvars(std::string("PATH=/usr/bin\nDATABASE_PASSWORD=") + SECRET_VALUE
		+ "\nLANG=" + SECRET_VALUE + "\nAWS_KEY=akia-secret\nPORT=3000\n");
	e.setSubprocessUserInfo("uid=1001(shop) gid=1001(shop)");
	e.setPreloaderPid(4000);
	e.setPreloaderEnvvars(std::string("DATABASE_PASSWORD=") + SECRET_VALUE + "\nHOME=/home/shop\n");
	e.finalize();
	return e;
}

} // namespace TestSupport

#endif
