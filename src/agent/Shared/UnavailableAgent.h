// Stand-in main for an agent that this build does not contain yet.
#ifndef _CORVANE_AGENT_UNAVAILABLE_AGENT_H_
#define _CORVANE_AGENT_UNAVAILABLE_AGENT_H_

namespace Agent {

// Writes "<subcommand>: this agent is not available in this build\n" to
// standard error and returns exit status 1.
int unavailableAgentMain(const char *subcommand);

} // namespace Agent

#endif
