/*
 * Warms up the configured applications on a background thread while start-up goes on. The overload
 * without arguments reads the configuration on the caller's thread and binds copies into the new
 * thread, which never touches coreConfig itself. That thread enters through runPrestartsQuietly,
 * which calls the overload that runs the commands one after another.
 */
#include "Core/Lifecycle/Prestart.h"

#include <chrono>
#include <boost/bind/bind.hpp>

#include <ProcessManagement/Spawn.h>
#include <Utils.h>
#include <qel/condition_variable.h>
#include <qel/interruption.h>
#include <qel/thread.h>
#include "Core/Lifecycle/Runtime.h"
#include "Shared/Fundamentals/Context.h"

namespace Core {

using namespace std;

// Takes its arguments by value, so the references made with cref stay valid for the whole call.
static void
runPrestartsQuietly(ResourceLocator locator, string ruby, vector<string> urls) {
	try {
		// After a logged error the core goes on without the remaining URLs.
		runAndPrintExceptions(boost::bind(
			static_cast<void (*)(const ResourceLocator &, const string &,
				const vector<string> &)>(prestartWebApps),
			boost::cref(locator), boost::cref(ruby), boost::cref(urls)), false);
	} catch (const qel::thread_interrupted &) {
		// The clean-up stops the thread.
	}
}

void
prestartWebApps() {
	vector<string> urls;
	for (const Json::Value &url: (*coreConfig)["prestart_urls"]) {
		urls.push_back(url.asString());
	}
	workingObjects->prestarterThread = new qel::thread(boost::bind(runPrestartsQuietly,
		*Agent::Fundamentals::context->resourceLocator,
		(*coreConfig)["default_ruby"].asString(), urls));
}

void
prestartWebApps(const ResourceLocator &locator, const string &ruby,
	const vector<string> &urls)
{
	qel::this_thread::sleep_for(chrono::seconds(2));
	string script = locator.getHelperScriptsDir() + "/prespawn";
	for (const string &url: urls) {
		qel::this_thread::interruption_point();
		if (url.empty()) {
			continue;
		}
		// The pointers lead into strings that outlive the call; the null ends the argument list.
		const char *command[] = { ruby.c_str(), script.c_str(), url.c_str(), nullptr };
		SubprocessInfo info;
		runCommand(command, info, true, true);
		qel::this_thread::sleep_for(chrono::seconds(1));
	}
}

} // namespace Core
