// Temporary main of the file-read-helper agent until the agent itself is built.
#include "AgentMains.h"
#include "Shared/UnavailableAgent.h"

int
fileReadHelperMain(int, char *[]) {
	return Agent::unavailableAgentMain("file-read-helper");
}
