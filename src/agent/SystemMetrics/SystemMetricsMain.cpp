// Temporary main of the system-metrics agent until the agent itself is built.
#include "AgentMains.h"
#include "Shared/UnavailableAgent.h"

int
systemMetricsMain(int, char *[]) {
	return Agent::unavailableAgentMain("system-metrics");
}
