// The I/O toolkit: descriptor I/O with time-outs (TimedIO.h) and socket
// addresses, servers and connections (Sockets.h). Include this header to get
// both.
#ifndef _CORVANE_IOTOOLS_IO_UTILS_H_
#define _CORVANE_IOTOOLS_IO_UTILS_H_

#include <IOTools/TimedIO.h>
#include <IOTools/Sockets.h>

#endif /* _CORVANE_IOTOOLS_IO_UTILS_H_ */
