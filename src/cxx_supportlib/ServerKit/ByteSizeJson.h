// The byte-size objects of the server kit's state reports come from the
// shared JSON helpers; this header keeps their names in the kit.
#ifndef _CORVANE_SERVER_KIT_BYTE_SIZE_JSON_H_
#define _CORVANE_SERVER_KIT_BYTE_SIZE_JSON_H_

#include <Utils/JsonUtils.h>

namespace ServerKit {

using ::byteSizeToJson;
using ::signedByteSizeToJson;

} // namespace ServerKit

#endif
