// The layout of the agents' help texts: one option per entry, its flags
// indented, its description in a fixed column. Main thread, while printing
// a help text to standard output.
#ifndef _CORVANE_SHARED_USAGE_FORMATTING_H_
#define _CORVANE_SHARED_USAGE_FORMATTING_H_

#include <string>

namespace Agent {

// Descriptions begin in this column (counted from 1).
const size_t USAGE_DESCRIPTION_COLUMN = 29;

// Prints `flags` ("-l, --listen ADDRESS": a pair of forms, indented by 2;
// a single long option, indented by 6) and `description`, which may hold
// several lines separated by "\n", each starting in the description column.
// Flags too long for that column get a line of their own.
void printUsageOption(const std::string &flags, const std::string &description);

// Prints the section on the API account privilege levels, shared by the
// agents with an API server, and an empty line.
void printApiAccountLevels();

} // namespace Agent

#endif
