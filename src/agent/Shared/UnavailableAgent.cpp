/*
 * Prints the refusal to standard error and returns a failing status.
 */
#include "Shared/UnavailableAgent.h"

#include <cstdio>

namespace Agent {

int unavailableAgentMain(const char *subcommand) {
	fprintf(stderr, "%s: this agent is not available in this build\n", subcommand);
	return 1;
}

} // namespace Agent
