// The environment dumps under envdump/ of the work directory: the output of
// `env`, `id` and "ulimit -a" in this process, as the core shows them with a
// spawn error. Rewritten several times per run; the last one counts.
//
// Each dump file is replaced through the run's envdump/ descriptor (never by
// path) and the command runs as a child with that file as its standard
// output, through runCommand() and its safe search path. A file that cannot
// be made or a command that cannot run only warns.
#ifndef _CORVANE_SPAWN_ENV_SETUPPER_ENV_DUMP_H_
#define _CORVANE_SPAWN_ENV_SETUPPER_ENV_DUMP_H_

#include "SpawnEnvSetupper/Context.h"

namespace SpawnEnvSetupper {

void dumpEnvvars(const Context &context);
void dumpUserInfo(const Context &context);
void dumpUlimits(const Context &context);
// The three, in this order.
void dumpAllEnvironmentInfo(const Context &context);

// Duplicates `fd` onto standard output. Runs in the dump's child.
void reopenStdout(int fd);

} // namespace SpawnEnvSetupper

#endif
