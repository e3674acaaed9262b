// Test helpers: one line that names what an operation did (its result or the
// exception's class, errno and message), optionally computed in a child
// process that switched to the user nobody and is killed by an alarm when it
// blocks.
#ifndef _CORVANE_TEST_APP_TYPE_DETECTOR_OUTCOME_H_
#define _CORVANE_TEST_APP_TYPE_DETECTOR_OUTCOME_H_

#include <functional>
#include <string>

namespace AppTypeDetectorTest {

// "<Class>(errno N): <brief message>" for system errors, "<Class>: <what()>"
// for the others, or body()'s own text when it returns.
std::string outcomeOf(const std::function<std::string ()> &body);

// outcomeOf(body) in a forked child that first switches to the user nobody
// when `asNobody`. A child that does not finish within 10 seconds is killed
// and the outcome says so.
std::string outcomeInChild(bool asNobody, const std::function<std::string ()> &body);

// Whether the user nobody exists (the tests that need it skip otherwise).
bool nobodyExists();

} // namespace AppTypeDetectorTest

#endif
