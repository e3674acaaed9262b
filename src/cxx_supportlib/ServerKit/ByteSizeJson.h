// The byte-size objects of the server kit's state reports:
// {"bytes": n, "human_readable": "12 bytes" / "1.5 KB" / "3.2 MB"}.
// Stateless; any thread.
#ifndef _CORVANE_SERVER_KIT_BYTE_SIZE_JSON_H_
#define _CORVANE_SERVER_KIT_BYTE_SIZE_JSON_H_

#include <boost/cstdint.hpp>
#include <json/json.h>

namespace ServerKit {

Json::Value byteSizeToJson(boost::uint64_t bytes);
// The unit is chosen by the absolute value; the text keeps the sign.
Json::Value signedByteSizeToJson(boost::int64_t bytes);

} // namespace ServerKit

#endif
