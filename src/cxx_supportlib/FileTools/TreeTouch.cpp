/*
 * Supplies a fixed find-and-touch argv and swaps the calling process's whole environment for a
 * single PATH entry.
 */
#include <FileTools/TreeTouch.h>

#include <unistd.h>

const char *const TREE_TOUCH_COMMAND[] = {
	"/usr/bin/find", ".", "-execdir", "/usr/bin/touch", "-c", "-h", "{}", "+", nullptr
};

namespace {

char TREE_TOUCH_PATH[] = "PATH=/usr/bin:/bin";
char *TREE_TOUCH_ENVIRONMENT[] = { TREE_TOUCH_PATH, nullptr };

} // anonymous namespace

void
useTreeTouchEnvironment() {
	environ = TREE_TOUCH_ENVIRONMENT;
}
