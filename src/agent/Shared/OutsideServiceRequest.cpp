/*
 * Collects a response body and parses JSON for the clients of outside services.
 */
#include <Shared/OutsideServiceRequest.h>
#include <memory>

namespace OutsideServices {

size_t
appendToStringCallback(char *data, size_t size, size_t count, void *userData) {
	std::string *body = static_cast<std::string *>(userData);
	body->append(data, size * count);
	// libcurl takes any count other than the number of bytes it delivered as a write error and
	// aborts the transfer.
	return size * count;
}

bool
parseJsonText(const StaticString &text, Json::Value &result, std::string &errors) {
	Json::CharReaderBuilder builder;
	builder["collectComments"] = false;
	std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
	return reader->parse(text.data(), text.data() + text.size(), &result, &errors);
}

} // namespace OutsideServices
