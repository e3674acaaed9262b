// ApplicationPool2::ProcessList: one of a group's four process lists. Each
// process knows its position in the list it is in (Process::getIndex), so
// removal needs no search. Under the pool lock.
#ifndef _CORVANE_APPLICATION_POOL_PROCESS_LIST_H_
#define _CORVANE_APPLICATION_POOL_PROCESS_LIST_H_

#include <vector>

#include <Core/ApplicationPool/Process.h>

namespace ApplicationPool2 {

typedef std::vector<ProcessPtr> ProcessList;

} // namespace ApplicationPool2

#endif
