// The process-wide agent context pointer is defined by the executable's
// entry point, which test executables do not link; they define it here.
#include "Shared/Fundamentals/Context.h"

namespace Agent {
namespace Fundamentals {
	Context *context = nullptr;
}
}
