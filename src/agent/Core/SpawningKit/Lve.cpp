/*
 * Loads the LVE library at run time and keeps the calling code inside a user's LVE for as long as
 * an object lives. LibLve opens the library, resolves its functions and then creates the LVE
 * handle, stopping at the first failure. One shared LibLve is created on first use; LveEnter
 * enters through it on construction and leaves on destruction.
 */
#include "Core/SpawningKit/Lve.h"

#include <cerrno>
#include <mutex>
#include <cstdlib>
#include <dlfcn.h>

namespace adhoc_lve {

namespace {

const char LIBRARY_NAME[] = "liblve.so.0";

void
closeLibrary(void *handle) {
	dlclose(handle);
}

// Resolves `name` into `function`; false (with dlerror's text) when missing.
template<typename Function>
bool
resolve(void *handle, const char *name, Function &function, std::string &error) {
	// Clears any earlier error, so that the text read after dlsym() belongs to this lookup.
	dlerror();
	void *symbol = dlsym(handle, name);
	if (symbol == nullptr) {
		const char *text = dlerror();
		error = std::string("Failed to init LVE library ") + (text ? text : name);
		return false;
	}
	function = reinterpret_cast<Function>(symbol);
	return true;
}

} // anonymous namespace

LibLve::LibLve()
	: initLve(nullptr),
	  destroyLve(nullptr),
	  lveEnterFlags(nullptr),
	  lveExit(nullptr),
	  jailFunction(nullptr)
{
	void *handle = dlopen(LIBRARY_NAME, RTLD_LAZY);
	// A library that cannot be opened leaves `errorText` unset, unlike a missing function or a
	// failed init_lve.
	if (handle == nullptr) {
		return;
	}
	libHandle.reset(handle, closeLibrary);
	if (resolveFunctions()) {
		initializeHandle();
	}
}

LibLve::~LibLve() {
	// The LVE handle goes first: its deleter lives in the library.
	lveHandle.reset();
	libHandle.reset();
}

bool
LibLve::resolveFunctions() {
	void *handle = libHandle.get();
	// The chain stops at the first missing function, so `errorText` names that one and the later
	// pointers stay null.
	return resolve(handle, "init_lve", initLve, errorText)
		&& resolve(handle, "destroy_lve", destroyLve, errorText)
		&& resolve(handle, "lve_enter_flags", lveEnterFlags, errorText)
		&& resolve(handle, "lve_exit", lveExit, errorText)
		&& resolve(handle, "jail", jailFunction, errorText);
}

void
LibLve::initializeHandle() {
	// Keeps a number left by an earlier call out of the error text.
	errno = 0;
	liblve *handle = initLve(malloc, free);
	if (handle == nullptr) {
		errorText = "init_lve error [" + std::to_string(errno) + "]";
		return;
	}
	// A local copy lets the deleter hold the function pointer itself instead of `this`.
	DestroyLveFunction destroy = destroyLve;
	lveHandle.reset(handle, [destroy](liblve *h) { destroy(h); });
}

int
LibLve::jail(const struct passwd *userInfo, std::string &error) {
	char buffer[JAIL_ERROR_BUFFER_SIZE];
	// Gives an empty text if the function fails without writing one; the terminator set after the
	// call bounds a text that fills the buffer.
	buffer[0] = '\0';
	int result = jailFunction(userInfo, buffer);
	if (result < 0) {
		buffer[JAIL_ERROR_BUFFER_SIZE - 1] = '\0';
		error = buffer;
	}
	return result;
}


boost::scoped_ptr<LibLve> &
LveInitSignleton::instance() {
	static boost::scoped_ptr<LibLve> holder;
	return holder;
}

void
LveInitSignleton::initOnce(std::string *error) {
	LibLve *lve = new LibLve();
	instance().reset(lve);
	if (lve->is_error() && error != nullptr) {
		*error = lve->error();
	}
}

LibLve &
LveInitSignleton::getInstance(std::string *error) {
	// std::call_once: its synchronisation is visible to the thread
	// sanitizer, as boost's epoch-based once is not.
	static std::once_flag flag;
	// Only the call that runs the initialisation can report through `error`; later callers get the
	// same object and their string is left alone.
	std::call_once(flag, [error]() { initOnce(error); });
	return *instance();
}


LveEnter::LveEnter(LibLve &lve, boost::uint32_t uid, boost::uint32_t minUid,
	ExitCallback exitCallback)
	: lve(&lve),
	  cookie(0),
	  entered(false),
	  exitCallback(exitCallback)
{
	enter(uid, minUid);
}

LveEnter::~LveEnter() {
	exit();
}

LveEnter &
LveEnter::enter(boost::uint32_t uid, boost::uint32_t minUid) {
	// With `minUid` 500, uid 499 stays outside and 500 enters. The `entered` test keeps a second
	// call from overwriting the cookie that exit() needs.
	if (uid < minUid || !lve->is_lve_ready() || entered) {
		return *this;
	}
	int result = lve->lveEnterFlags(lve->lveHandle.get(), uid, &cookie,
		LibLve::ENTER_FLAGS);
	if (result != 0) {
		errors << "lve_enter_flags error [" << result << "]";
	} else {
		entered = true;
	}
	return *this;
}

LveEnter &
LveEnter::exit() {
	bool wasEntered = entered;
	if (entered) {
		int result = lve->lveExit(lve->lveHandle.get(), &cookie);
		if (result != 0) {
			errors << "lve_exit error [" << result << "]";
		}
		// Cleared even when leaving failed, so the destructor does not try again.
		entered = false;
	}
	// Runs on each call: an explicit exit() followed by the destructor reports twice, the second
	// time with false.
	if (exitCallback != nullptr) {
		exitCallback(wasEntered, errors.str());
	}
	return *this;
}

} // namespace adhoc_lve
