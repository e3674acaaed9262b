// Refreshing the timestamps of everything below the current directory, as
// the instance-directory and temp-directory touchers do, possibly as root
// over a tree where applications may add entries (apps.s).
//
// find runs touch from within each directory it has entered safely
// (-execdir), on "./name" with -h: no path component that an application
// could swap for a link after find checked it is followed. -execdir needs a
// PATH without relative entries, so the child runs with a fixed
// environment.
#ifndef _CORVANE_FILE_TOOLS_TREE_TOUCH_H_
#define _CORVANE_FILE_TOOLS_TREE_TOUCH_H_

// The argv, for runCommand() in the directory to touch.
extern const char *const TREE_TOUCH_COMMAND[];

// In the forked child before exec: installs the fixed environment.
// Async-signal-safe.
void useTreeTouchEnvironment();

#endif
