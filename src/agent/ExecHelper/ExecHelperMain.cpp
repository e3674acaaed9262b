// Temporary main of the exec-helper agent until the agent itself is built.
#include "AgentMains.h"
#include "Shared/UnavailableAgent.h"

int
execHelperMain(int, char *[]) {
	return Agent::unavailableAgentMain("exec-helper");
}
