// Checks of the controller's error answers that the test-pool and the
// real-pool tests share: the request-queue overflow answer and the friendly
// page of a checkout error other than a spawn error. GoogleTest
// expectations; any thread that may report test failures.
#ifndef _CORVANE_TEST_CORE_CONTROLLER_ERROR_PAGE_CHECKS_H_
#define _CORVANE_TEST_CORE_CONTROLLER_ERROR_PAGE_CHECKS_H_

#include <string>
#include <vector>
#include "ControllerTestSupport.h"

namespace ControllerTest {

// A request whose queue is full: the secure headers and the ordinary
// headers it sends, the status and content type of the answer it must get.
struct QueueFullCase {
	const char *name;
	HeaderList secure;
	HeaderList headers;
	int status;
	const char *contentType;
};

// The default answer, the one with a status header, and a JSON request's.
std::vector<QueueFullCase> queueFullCases();

// The overflow page with the case's status and content type, not cached.
void expectQueueFullAnswer(const Response &r, const QueueFullCase &c);

// The start of the friendly page of a checkout error other than a spawn
// error: a RuntimeException with `message` (already HTML-escaped).
std::string friendlyCheckoutErrorPageStart(const std::string &message);

} // namespace ControllerTest

#endif
