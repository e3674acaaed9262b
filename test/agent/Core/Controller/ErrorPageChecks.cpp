/*
 * Supplies the queue-full cases, each pairing request headers with the status and content type
 * expected back, the check that compares an answer with its case, and the opening text of a
 * checkout error page.
 */
#include "ErrorPageChecks.h"
#include <gtest/gtest.h>
#include "Core/Controller/ControllerTexts.h"

namespace ControllerTest {

std::vector<QueueFullCase>
queueFullCases() {
	return {
		{ "default", { }, { }, 503, "text/html; charset=UTF-8" },
		{ "status header", { { "CORVANE_REQUEST_QUEUE_OVERFLOW_STATUS_CODE", "429" } }, { },
		  429, "text/html; charset=UTF-8" },
		{ "json request", { }, { { "Content-Type", "application/json" } }, 503,
		  "application/json" },
	};
}

void
expectQueueFullAnswer(const Response &r, const QueueFullCase &c) {
	EXPECT_EQ(c.status, r.status) << c.name;
	// The body is the same page in each case, also when the content type is application/json.
	EXPECT_EQ(Core::QUEUE_FULL_PAGE, r.body) << c.name;
	EXPECT_EQ("no-cache, no-store, must-revalidate", r.header("cache-control")) << c.name;
	EXPECT_EQ(c.contentType, r.header("content-type")) << c.name;
}

std::string
friendlyCheckoutErrorPageStart(const std::string &message) {
	// Ends right after the message with the paragraph left open, so it can only match the start of
	// a page.
	return "<h2>Internal server error</h2><p>Application could not be started.</p>"
		"<p>Exception type: RuntimeException<br>Error message: " + message;
}

} // namespace ControllerTest
