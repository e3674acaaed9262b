/*
 * Turns a SIGQUIT into a report written by a separate thread. The signal callback counts and
 * starts the thread, which gathers controller data by running small functions on each controller's
 * loop and prints section by section. The count and the stop flag, guarded by one mutex, let the
 * clean-up wait until nobody reads the working objects any more.
 */
#include "Core/Lifecycle/InfoPrinter.h"

#include <cstdio>
#include <string>
#include <boost/bind/bind.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <LoggingKit/Logging.h>
#include <StrIntTools/StrIntUtils.h>
#include <Utils.h>
#include <qel/thread.h>
#include "Core/Lifecycle/Runtime.h"

namespace Core {

using namespace std;

namespace {

// `stopped` is never reset, and `running` grows only while it is false. Once it is set the count
// can only fall, so the wait in stopInfoPrinters is not prolonged by new signals.
struct PrinterTracking {
	boost::mutex mutex;
	boost::condition_variable cond;
	unsigned int running = 0;
	bool stopped = false;
};

PrinterTracking printers;

void
printSection(const string &text) {
	fwrite(text.data(), 1, text.size(), stderr);
	fflush(stderr);
}

void
inspectControllerStateAsJson(Controller *controller, string *out) {
	*out = controller->inspectStateAsJson().toStyledString();
}

void
inspectControllerConfigAsJson(Controller *controller, string *out) {
	*out = controller->inspectConfig().toStyledString();
}

void
getMbufStats(const MemoryKit::mbuf_pool *pool, MemoryKit::mbuf_pool *out) {
	*out = *pool;
}

// Runs `inspect` on every controller's loop and prints each result.
void
printControllerSections(const char *title, void (*inspect)(Controller *, string *)) {
	const vector<ThreadWorkingObjects> &threads = workingObjects->threadWorkingObjects;
	for (unsigned int i = 0; i < threads.size(); i++) {
		string json;
		// runSync returns only after the function has run on the loop, which is why passing the
		// address of the local `json` works.
		threads[i].bgloop->safe->runSync(boost::bind(inspect, threads[i].controller, &json));
		printSection(string("### ") + title + " (thread " + toString(i + 1) + ")\n"
			+ json + "\n");
	}
}

void
printMbufStats() {
	const ThreadWorkingObjects &first = workingObjects->threadWorkingObjects[0];
	// The whole struct is copied on the loop's own thread, so the figures belong together and are
	// formatted without holding up the loop.
	MemoryKit::mbuf_pool stats;
	first.bgloop->safe->runSync(boost::bind(getMbufStats,
		&first.serverKitContext->mbuf_pool, &stats));
	printSection("### mbuf stats\n\n"
		"nfree_mbuf_blockq    : " + toString(stats.nfree_mbuf_blockq) + "\n"
		"nactive_mbuf_blockq  : " + toString(stats.nactive_mbuf_blockq) + "\n"
		"mbuf_block_chunk_size: " + toString(stats.mbuf_block_chunk_size) + "\n\n");
}

void
runTrackedPrinter() {
	runAndPrintExceptions(printInfoInThread, false);
	boost::lock_guard<boost::mutex> l(printers.mutex);
	// Counted down only when the report is over, as the clean-up may destroy the controllers and
	// the pool once the count reaches 0.
	printers.running--;
	printers.cond.notify_all();
}

} // namespace

void
printInfo(struct ev_loop *loop, ev_signal *watcher, int revents) {
	(void) loop;
	(void) watcher;
	(void) revents;
	boost::lock_guard<boost::mutex> l(printers.mutex);
	if (printers.stopped) {
		return;
	}
	// Counted before the thread exists and under the same lock as the check, so stopInfoPrinters
	// cannot miss a printer that is just starting. A failed start takes the count back.
	printers.running++;
	try {
		// Dropped at once: the thread goes on detached, tracked by the count.
		qel::thread printer(runTrackedPrinter, "Information printer");
	} catch (const std::exception &e) {
		printers.running--;
		P_ERROR("Cannot start the information printer: " << e.what());
	}
}

void
printInfoInThread() {
	printSection("### Backtraces\n\n" + qel::thread::all_backtraces() + "\n");
	printControllerSections("Request handler state", inspectControllerStateAsJson);
	printControllerSections("Request handler config", inspectControllerConfigAsJson);
	printMbufStats();
	ApplicationPool2::Pool::InspectOptions options =
		ApplicationPool2::Pool::InspectOptions::makeAuthorized();
	printSection("### Pool state\n\n" + workingObjects->appPool->inspect(options) + "\n");
}

void
stopInfoPrinters() {
	boost::unique_lock<boost::mutex> l(printers.mutex);
	printers.stopped = true;
	// The wait releases the mutex, which finishing printers need. With two running, the first
	// notification leaves 1 and the loop waits again.
	while (printers.running > 0) {
		printers.cond.wait(l);
	}
}

} // namespace Core
