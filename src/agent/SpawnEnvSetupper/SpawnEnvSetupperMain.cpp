// Temporary main of the spawn-env-setupper agent until the agent itself is built.
#include "AgentMains.h"
#include "Shared/UnavailableAgent.h"

int
spawnEnvSetupperMain(int, char *[]) {
	return Agent::unavailableAgentMain("spawn-env-setupper");
}
