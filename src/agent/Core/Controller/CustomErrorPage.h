// Reading the custom error page that the web-server module names in
// "!~CORVANE_CUSTOM_ERROR_PAGE". The path comes from request headers, so
// only a plain public file qualifies: an absolute path to a regular,
// world-readable file of at most 1 MiB, opened without following a final
// symbolic link and without blocking on a FIFO.
//
// Any thread; blocking file I/O on a small file.
#ifndef _CORVANE_CORE_CONTROLLER_CUSTOM_ERROR_PAGE_H_
#define _CORVANE_CORE_CONTROLLER_CUSTOM_ERROR_PAGE_H_

#include <string>
#include <StaticString.h>

namespace Core {

const size_t MAX_CUSTOM_ERROR_PAGE_SIZE = 1024 * 1024;

// The file's contents. Throws FileSystemException (a SystemException) when
// the file cannot be opened or read, or does not qualify.
std::string readCustomErrorPage(const StaticString &path);

} // namespace Core

#endif
