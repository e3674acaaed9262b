// Helpers for the libev I/O watcher that each descriptor channel keeps on
// its context's loop. Loop thread only.
#ifndef _CORVANE_SERVER_KIT_IO_WATCHER_H_
#define _CORVANE_SERVER_KIT_IO_WATCHER_H_

#include <ev.h>
#include <json/json.h>
#include <ServerKit/Context.h>

namespace ServerKit {

// A channel that never got a context has never started its watcher.
inline void
stopIoWatcher(Context *context, ev_io &watcher) {
	if (context != nullptr && ev_is_active(&watcher)) {
		ev_io_stop(context->libev->getLoop(), &watcher);
	}
}

// The descriptor channels' additions to the channel state report.
inline void
inspectIoWatcher(const ev_io &watcher, Json::Value &doc) {
	doc["initialized"] = watcher.fd != -1;
	doc["io_watcher_active"] = (bool) ev_is_active(&watcher);
}

} // namespace ServerKit

#endif
