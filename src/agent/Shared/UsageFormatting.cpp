/*
 * Prints help text to standard output, padding each option's flags so that descriptions line up.
 */
#include "Shared/UsageFormatting.h"

#include <cstdio>

namespace Agent {

using namespace std;

void
printUsageOption(const string &flags, const string &description) {
	bool pairOfForms = flags.find(", ") != string::npos;
	string line = (pairOfForms ? "  " : "      ") + flags;
	size_t indent = USAGE_DESCRIPTION_COLUMN - 1;
	// Keeps at least one space before the description: 27 characters still fit, 28 do not.
	if (line.size() + 1 > indent) {
		printf("%s\n", line.c_str());
		line.clear();
	}
	size_t start = 0;
	// With <=, an empty description still runs once, so short flags get printed.
	while (start <= description.size()) {
		size_t end = description.find('\n', start);
		if (end == string::npos) {
			end = description.size();
		}
		line.resize(indent, ' ');
		line.append(description, start, end - start);
		printf("%s\n", line.c_str());
		line.clear();
		start = end + 1;
	}
}

void
printApiAccountLevels() {
	printf("API account privilege levels (ordered from most to least privileges):\n");
	printf("  readonly    Read-only access\n");
	printf("  full        Full access (default)\n");
	printf("\n");
}

} // namespace Agent
