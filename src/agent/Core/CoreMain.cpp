// Temporary main of the core agent until the agent itself is built.
#include "AgentMains.h"
#include "Shared/UnavailableAgent.h"

int
coreMain(int, char *[]) {
	return Agent::unavailableAgentMain("core");
}
