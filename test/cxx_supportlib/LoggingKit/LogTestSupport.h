// A logging context for one test: installed as LoggingKit::context while the
// object lives, with standard error captured so that "redirect_stderr"
// cannot take over the test's own descriptor 2.
#ifndef _CORVANE_TEST_LOG_TEST_SUPPORT_H_
#define _CORVANE_TEST_LOG_TEST_SUPPORT_H_

#include <memory>
#include <string>
#include <json/json.h>
#include <LoggingKit/Context.h>
#include "StderrCapture.h"
#include "../ConfigKit/JsonParse.h"

class InstalledLogContext {
public:
	StderrCapture stderrCapture;
	std::unique_ptr<LoggingKit::Context> ctx;

	explicit InstalledLogContext(const Json::Value &config,
		unsigned long long gcGraceUsec = LoggingKit::Context::DEFAULT_GC_GRACE_USEC)
		: ctx(new LoggingKit::Context(config, ConfigKit::DummyTranslator(), gcGraceUsec))
	{
		LoggingKit::context = ctx.get();
	}

	~InstalledLogContext() {
		LoggingKit::context = nullptr;
	}
};

#endif
