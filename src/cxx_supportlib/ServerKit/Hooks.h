// The owner interface of channels: through it a channel keeps its owner (a
// client or a request) alive while its callbacks run, and asks whether the
// owner is still connected.
//
// One `Hooks` belongs to each owner object; all channels of that object
// point to it. Used on the owner's event-loop thread only.
#ifndef _CORVANE_SERVER_KIT_HOOKS_H_
#define _CORVANE_SERVER_KIT_HOOKS_H_

namespace ServerKit {

class HooksImpl;

struct Hooks {
	HooksImpl *impl;
	void *userData;  // the owner object

	Hooks()
		: impl(nullptr),
		  userData(nullptr)
		{ }
};

class HooksImpl {
public:
	virtual ~HooksImpl() { }

	// `source` is the object asking (a channel); `file` and `line` name the
	// code that takes or drops the reference, for the owner's debug log.
	virtual bool hook_isConnected(Hooks *hooks, void *source) {
		(void) hooks; (void) source;
		return true;
	}

	virtual void hook_ref(Hooks *hooks, void *source, const char *file, unsigned int line) {
		(void) hooks; (void) source; (void) file; (void) line;
	}

	virtual void hook_unref(Hooks *hooks, void *source, const char *file, unsigned int line) {
		(void) hooks; (void) source; (void) file; (void) line;
	}
};

// Holds a reference on the owner behind `hooks` for the guard's lifetime.
// Does nothing when `hooks` or its `impl` is NULL.
class RefGuard {
	Hooks *hooks;
	void *source;
	const char *file;
	unsigned int line;

public:
	RefGuard(Hooks *_hooks, void *_source, const char *_file, unsigned int _line)
		: hooks(_hooks),
		  source(_source),
		  file(_file),
		  line(_line)
	{
		if (hooks != nullptr && hooks->impl != nullptr) {
			hooks->impl->hook_ref(hooks, source, file, line);
		}
	}

	~RefGuard() {
		if (hooks != nullptr && hooks->impl != nullptr) {
			hooks->impl->hook_unref(hooks, source, file, line);
		}
	}

	RefGuard(const RefGuard &) = delete;
	RefGuard &operator=(const RefGuard &) = delete;
};

} // namespace ServerKit

#endif
