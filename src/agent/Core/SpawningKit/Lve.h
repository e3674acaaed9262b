// The adapter to CloudLinux's LVE library, liblve.so.0, which caps the
// resources of a hosting user's processes (its lightweight virtual
// environment) and jails them in the user's CageFS.
//
// The library is loaded at run time when the system has it; without it the
// adapter reports "not available" and every operation quietly does nothing.
// Nothing here throws on the library's account: a missing function or a
// failed init_lve leaves an error text, failed entries and exits leave texts
// in the entry's error stream, and callers turn them into log lines or fatal
// errors as their job demands.
//
// Threads: LveInitSignleton::getInstance() may be called from any thread and
// creates the one LibLve of the process exactly once. An LveEnter belongs to
// the thread that made it.
#ifndef _CORVANE_SPAWNING_KIT_LVE_H_
#define _CORVANE_SPAWNING_KIT_LVE_H_

#include <sstream>
#include <string>
#include <pwd.h>
#include <boost/cstdint.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/shared_ptr.hpp>

namespace adhoc_lve {

// The library's opaque handle.
struct liblve;

// liblve.so.0, loaded once. Destruction runs destroy_lve on the LVE handle,
// then unloads the library.
class LibLve {
public:
	typedef void *(*AllocFunction)(size_t);
	typedef void (*FreeFunction)(void *);
	typedef liblve *(*InitLveFunction)(AllocFunction, FreeFunction);
	typedef int (*DestroyLveFunction)(liblve *);
	typedef int (*LveEnterFlagsFunction)(liblve *, boost::uint32_t lveId,
		boost::uint32_t *cookie, int flags);
	typedef int (*LveExitFunction)(liblve *, boost::uint32_t *cookie);
	typedef int (*JailFunction)(const struct passwd *, char *errorBuffer);

	// The flags value of every entry.
	static const int ENTER_FLAGS = 12;
	// The size of the error buffer passed to jail().
	static const size_t JAIL_ERROR_BUFFER_SIZE = 8192;

private:
	// Empty when the library was not found; the deleter is dlclose.
	boost::shared_ptr<void> libHandle;
	// Empty until init_lve succeeded; the deleter is destroy_lve.
	boost::shared_ptr<liblve> lveHandle;
	InitLveFunction initLve;
	DestroyLveFunction destroyLve;
	LveEnterFlagsFunction lveEnterFlags;
	LveExitFunction lveExit;
	JailFunction jailFunction;
	std::string errorText;

	bool resolveFunctions();
	void initializeHandle();

	friend class LveEnter;

public:
	// Loads the library: "not available" when dlopen fails; in error when a
	// function is missing ("Failed to init LVE library " + dlerror()) or
	// init_lve answers null ("init_lve error [<errno>]").
	LibLve();
	~LibLve();

	LibLve(const LibLve &) = delete;
	LibLve &operator=(const LibLve &) = delete;

	bool is_error() const { return !errorText.empty(); }
	const std::string &error() const { return errorText; }
	// The library was loaded (possibly in error).
	bool is_lve_available() const { return libHandle != nullptr; }
	// Loaded and without error.
	bool is_lve_ready() const { return is_lve_available() && !is_error(); }

	// Calls the library's jail with the entry and an 8192-character buffer;
	// a negative result copies the buffer's text into `error`.
	// REQUIRES: is_lve_ready().
	int jail(const struct passwd *userInfo, std::string &error);
};

// The process-wide LibLve.
class LveInitSignleton {
public:
	// The instance, created on the first call (once, even under concurrent
	// first calls). When that creation ends in an error and `error` is not
	// null, the first caller's `error` receives the text; later calls leave
	// `error` alone. The creation is never retried.
	static LibLve &getInstance(std::string *error);
	// The holder: empty until the first getInstance().
	static boost::scoped_ptr<LibLve> &instance();
	static void initOnce(std::string *error);
};

// One entry into the LVE of a uid, left again on destruction.
class LveEnter {
public:
	// Called by exit() with whether the LVE had been entered and the
	// accumulated error texts.
	typedef void (*ExitCallback)(bool wasEntered, const std::string &errors);

private:
	LibLve *lve;
	boost::uint32_t cookie;
	bool entered;
	std::ostringstream errors;
	ExitCallback exitCallback;

public:
	// Keeps `lve` (which must outlive this object) and the callback (may be
	// null) and calls enter(uid, minUid).
	LveEnter(LibLve &lve, boost::uint32_t uid, boost::uint32_t minUid,
		ExitCallback exitCallback);
	~LveEnter();

	LveEnter(const LveEnter &) = delete;
	LveEnter &operator=(const LveEnter &) = delete;

	// Nothing when uid < minUid, the library is not ready or this entry is
	// already entered; else lve_enter_flags(handle, uid, &cookie, 12), whose
	// nonzero result is appended as "lve_enter_flags error [<n>]".
	LveEnter &enter(boost::uint32_t uid, boost::uint32_t minUid);
	// When entered, lve_exit (a nonzero result appended as
	// "lve_exit error [<n>]") and no longer entered; then the callback.
	LveEnter &exit();

	bool is_entered() const { return entered; }
	bool is_error() const { return !errors.str().empty(); }
	std::string error() const { return errors.str(); }
	LibLve &lveInstance() const { return *lve; }
};

} // namespace adhoc_lve

#endif
