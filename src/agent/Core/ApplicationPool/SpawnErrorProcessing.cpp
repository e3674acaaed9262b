/*
 * Turns one failed spawn into an error id, an optional saved page, a log entry and a hook run, in
 * that order. The id is set on the exception first, because the log entry and the hook read it
 * back from there. Only the page step has its SystemException caught, so a full disk costs the
 * page but neither the log entry nor the hook. The hook's settings are copied under the
 * configuration lock, and the scripts are started after it is released.
 */
#include <Core/ApplicationPool/SpawnErrorProcessing.h>

#include <Core/ApplicationPool/BackgroundHooks.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <boost/thread/lock_guard.hpp>

#include <Core/SpawningKit/ErrorRenderer.h>
#include <Exceptions.h>
#include <FileDescriptor.h>
#include <Hooks.h>
#include <IOTools/TimedIO.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/FastStringStream.h>
#include <Utils.h>
#include <qel/thread.h>

namespace ApplicationPool2 {

namespace {

const char ERROR_PAGE_TEMPLATE[] = "/corvane-error-XXXXXX.html";
// Must equal the length of the template's text after the X's, since mkostemps expects the six X's
// right before a suffix of this size.
const int ERROR_PAGE_SUFFIX_SIZE = 5; // ".html"
const char HOOK_NAME[] = "spawn_failed";

// Writes `page` to a new owner-only temporary file and has the context
// remember it; its path. Throws SystemException, leaving no file behind.
std::string
saveErrorPage(const std::string &page, Context *context) {
	std::string pathTemplate = std::string(getSystemTempDir()) + ERROR_PAGE_TEMPLATE;
	// mkostemps overwrites the X's in place, so it needs a writable, null-terminated copy of the
	// template.
	std::vector<char> path(pathTemplate.begin(), pathTemplate.end());
	path.push_back('\0');
	// Close-on-exec from the start: other spawns fork concurrently.
	int fd = mkostemps(path.data(), ERROR_PAGE_SUFFIX_SIZE, O_CLOEXEC);
	if (fd == -1) {
		// Saved before the exception is built, as constructing its message may allocate and change
		// errno.
		int e = errno;
		throw SystemException("Cannot generate a temporary filename", e);
	}
	FdGuard guard(fd, __FILE__, __LINE__);
	struct stat buf;
	try {
		writeExact(fd, page);
		if (fstat(fd, &buf) == -1) {
			int e = errno;
			throw SystemException("Cannot stat the error page " + std::string(path.data()), e);
		}
		// Closing here rather than in the guard's destructor keeps the close inside the try block,
		// so an exception from it also removes the file.
		guard.runNow();
	} catch (...) {
		unlink(path.data());
		throw;
	}
	std::string result(path.data());
	// Device and inode identify this very file, even if another one later takes its name.
	context->rememberErrorPage(result, buf.st_dev, buf.st_ino);
	return result;
}

void
startSpawnFailedHook(const SpawningKit::SpawnException &e, const Options &options,
	Context *context)
{
	HookScriptOptions hook;
	{
		// One lock covers both the null test and the copies, so the hook gets its spec and its
		// configuration from the same state.
		boost::lock_guard<boost::mutex> l(context->agentConfigSyncher);
		if (context->agentConfig.isNull()) {
			return;
		}
		hook.name = HOOK_NAME;
		// Reads the key "hook_spawn_failed". When it is absent, the null default becomes an empty
		// string.
		hook.spec = context->agentConfig.get(std::string("hook_") + HOOK_NAME,
			Json::Value()).asString();
		hook.agentConfig = context->agentConfig;
	}
	hook.environment.push_back(std::make_pair("CORVANE_APP_ROOT",
		options.appRoot.toString()));
	hook.environment.push_back(std::make_pair("CORVANE_APP_GROUP_NAME",
		options.getAppGroupName().toString()));
	hook.environment.push_back(std::make_pair("CORVANE_ERROR_MESSAGE",
		std::string(e.what())));
	hook.environment.push_back(std::make_pair("CORVANE_ERROR_ID", e.getId()));
	runHookScriptsInBackground(hook);
}

} // namespace

void
processAndLogNewSpawnException(SpawningKit::SpawnException &e, const Options &options,
	Context *context)
{
	SpawningKit::ErrorRenderer renderer(*context->getSpawningKitContext());
	e.setId(context->getRandomGenerator()->generateHexString(4));

	std::string savedPath;
	try {
		// With a limit of 0 the page is not even rendered, and `savedPath` stays empty, which
		// drops its line from the report.
		if (context->getMaxErrorPages() > 0) {
			savedPath = saveErrorPage(renderer.renderWithDetails(e), context);
		}
	} catch (const SystemException &saveError) {
		P_ERROR("Cannot render an error page: " << saveError.what() << "\n"
			<< saveError.backtrace());
	}

	FastStringStream<> report;
	report << "Could not spawn process for application " << options.appRoot
		<< ": " << e.what() << "\n"
		<< "  Error ID: " << e.getId() << "\n";
	if (!savedPath.empty()) {
		report << "  Error details saved to: " << savedPath << "\n";
	}
	P_ERROR(StaticString(report.data(), report.size()));

	startSpawnFailedHook(e, options, context);
}

} // namespace ApplicationPool2
