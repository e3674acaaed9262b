// Temporary main of the temp-dir-toucher agent until the agent itself is built.
#include "AgentMains.h"
#include "Shared/UnavailableAgent.h"

int
tempDirToucherMain(int, char *[]) {
	return Agent::unavailableAgentMain("temp-dir-toucher");
}
