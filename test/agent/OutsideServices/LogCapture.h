// Installs a logging context that writes at debug level into a scratch
// file for the lifetime of the object, so that tests see the exact lines
// the code logged (without their "[ level time ... ]: " prefixes).
#ifndef _CORVANE_TEST_OUTSIDE_SERVICES_LOG_CAPTURE_H_
#define _CORVANE_TEST_OUTSIDE_SERVICES_LOG_CAPTURE_H_

#include <memory>
#include <string>
#include <vector>
#include <LoggingKit/Context.h>
#include <TestSupport.h>

namespace OutsideServicesTest {

class LogCapture {
public:
	LogCapture();
	~LogCapture();
	LogCapture(const LogCapture &) = delete;
	LogCapture &operator=(const LogCapture &) = delete;

	// Every line logged so far.
	std::vector<std::string> lines() const;
	// Whether some line equals `line`.
	bool has(const std::string &line) const;
	// The lines that begin with `prefix`.
	std::vector<std::string> startingWith(const std::string &prefix) const;
	// Forgets what was logged so far.
	void clear();

private:
	TestSupport::TempDir dir;
	std::unique_ptr<LoggingKit::Context> context;
	LoggingKit::Context *previous;
};

} // namespace OutsideServicesTest

#endif
