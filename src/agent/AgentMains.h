// The main functions of the agents that the CorvaneAgent executable holds.
//
// Each takes the process's argument count and its unchanged argument vector:
// argument 1 is the sub-command, the agent's own arguments begin at argument 2.
// The returned value is the agent's exit status; the entry point passes it to
// exit(). Called once, from the main thread, before any other thread exists.
#ifndef _CORVANE_AGENT_MAINS_H_
#define _CORVANE_AGENT_MAINS_H_

int watchdogMain(int argc, char *argv[]);
int coreMain(int argc, char *argv[]);
int systemMetricsMain(int argc, char *argv[]);
int tempDirToucherMain(int argc, char *argv[]);
int spawnEnvSetupperMain(int argc, char *argv[]);
// On success replaces the process image and does not return.
int execHelperMain(int argc, char *argv[]);
int fileReadHelperMain(int argc, char *argv[]);

#endif
