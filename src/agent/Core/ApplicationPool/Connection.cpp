/*
 * Gives up a connection's descriptor, resetting the field first so that a second call does
 * nothing.
 */
#include <Core/ApplicationPool/Connection.h>

#include <FileDescriptor.h>
#include <LoggingKit/Logging.h>

namespace ApplicationPool2 {

void
Connection::close() {
	if (fd != -1) {
		int oldFd = fd;
		fd = -1;
		wantKeepAlive = false;
		safelyClose(oldFd);
		P_LOG_FILE_DESCRIPTOR_CLOSE(oldFd);
	}
}

} // namespace ApplicationPool2
