// The file-read-helper's command line: `file-read-helper [OPTIONS...]
// <PATH>`, read once on the main thread.
#ifndef _CORVANE_FILE_READ_HELPER_OPTIONS_H_
#define _CORVANE_FILE_READ_HELPER_OPTIONS_H_

#include <boost/cstdint.hpp>
#include <limits>

namespace FileReadHelper {

struct Options {
	// At most this many bytes are copied; the largest value means no limit.
	boost::uint64_t limit;
	// The index of the path in argv; it must be the last argument.
	int pathArgIndex;

	Options()
		: limit(std::numeric_limits<boost::uint64_t>::max()),
		  pathArgIndex(2)
		{ }
};

// Writes the usage text to standard output.
void printUsage();

// Reads the options from argv[2] up to the first argument that is not an
// option (the path). "--help" prints the usage and exits with status 0; bad
// input, or anything but exactly one path, prints its error and exits with
// status 1.
Options parseOptions(int argc, char *argv[]);

} // namespace FileReadHelper

#endif
