// The process-wide agent context.
//
// `context` points to the running agent's context once the agent has
// initialised itself, and is null before that (and in the utility agents,
// which do not initialise). It is defined by the entry point.
#ifndef _CORVANE_AGENT_FUNDAMENTALS_CONTEXT_H_
#define _CORVANE_AGENT_FUNDAMENTALS_CONTEXT_H_

namespace Agent {
namespace Fundamentals {

struct Context;

extern Context *context;

} // namespace Fundamentals
} // namespace Agent

#endif
