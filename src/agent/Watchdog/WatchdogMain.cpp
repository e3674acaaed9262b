// Temporary main of the watchdog agent until the agent itself is built.
#include "AgentMains.h"
#include "Shared/UnavailableAgent.h"

int
watchdogMain(int, char *[]) {
	return Agent::unavailableAgentMain("watchdog");
}
