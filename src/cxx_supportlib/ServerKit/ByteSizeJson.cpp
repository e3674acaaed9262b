/*
 * Builds JSON objects that give a byte count both exactly and as readable text.
 */
#include <ServerKit/ByteSizeJson.h>
#include <cstdio>
#include <string>

namespace ServerKit {

// `negative` and `magnitude` together: the unsigned range must not be
// squeezed through a signed type.
static std::string
humanReadableByteSize(bool negative, boost::uint64_t magnitude) {
	char buf[64];
	const char *sign = negative ? "-" : "";
	// Units are powers of 1024: 1023 gives "1023 bytes", 1536 gives "1.5 KB" and 1048576 gives
	// "1.0 MB".
	if (magnitude < 1024) {
		snprintf(buf, sizeof(buf), "%s%llu bytes", sign, (unsigned long long) magnitude);
	} else if (magnitude < 1024 * 1024) {
		snprintf(buf, sizeof(buf), "%s%.1f KB", sign, magnitude / 1024.0);
	} else {
		snprintf(buf, sizeof(buf), "%s%.1f MB", sign, magnitude / 1024.0 / 1024.0);
	}
	return buf;
}

Json::Value
byteSizeToJson(boost::uint64_t bytes) {
	Json::Value doc;
	doc["bytes"] = (Json::UInt64) bytes;
	doc["human_readable"] = humanReadableByteSize(false, bytes);
	return doc;
}

Json::Value
signedByteSizeToJson(boost::int64_t bytes) {
	Json::Value doc;
	doc["bytes"] = (Json::Int64) bytes;
	// Negated as unsigned because the lowest int64 has no positive counterpart. For -2048 the
	// magnitude is 2048 and the text "-2.0 KB".
	boost::uint64_t magnitude = bytes < 0
		? (boost::uint64_t) 0 - (boost::uint64_t) bytes
		: (boost::uint64_t) bytes;
	doc["human_readable"] = humanReadableByteSize(bytes < 0, magnitude);
	return doc;
}

} // namespace ServerKit
