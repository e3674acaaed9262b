#include "LogCapture.h"
#include <algorithm>
#include <sstream>
#include <unistd.h>
#include <ConfigKit/DummyTranslator.h>

namespace OutsideServicesTest {

LogCapture::LogCapture()
	: previous(LoggingKit::context)
{
	Json::Value config;
	config["level"] = "debug";
	config["target"] = dir.file("log");
	config["redirect_stderr"] = false;
	context.reset(new LoggingKit::Context(config, ConfigKit::DummyTranslator()));
	LoggingKit::context = context.get();
}

LogCapture::~LogCapture() {
	LoggingKit::context = previous;
}

std::vector<std::string>
LogCapture::lines() const {
	std::vector<std::string> result;
	std::istringstream stream(TestSupport::readFile(dir.file("log")));
	std::string line;
	while (std::getline(stream, line)) {
		// "[ L date pid/thread file:line ]: message"
		std::string::size_type end = line.find(" ]: ");
		if (line.compare(0, 2, "[ ") == 0 && end != std::string::npos) {
			line.erase(0, end + 4);
		}
		result.push_back(line);
	}
	return result;
}

bool
LogCapture::has(const std::string &line) const {
	std::vector<std::string> all = lines();
	return std::find(all.begin(), all.end(), line) != all.end();
}

std::vector<std::string>
LogCapture::startingWith(const std::string &prefix) const {
	std::vector<std::string> result;
	for (const std::string &line: lines()) {
		if (line.compare(0, prefix.size(), prefix) == 0) {
			result.push_back(line);
		}
	}
	return result;
}

void
LogCapture::clear() {
	if (truncate(dir.file("log").c_str(), 0) != 0) {
		throw std::runtime_error("cannot truncate the log");
	}
}

} // namespace OutsideServicesTest
