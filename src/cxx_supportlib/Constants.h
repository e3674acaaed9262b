// Constants of the build shared by every part of the program.
#ifndef _CORVANE_CONSTANTS_H_
#define _CORVANE_CONSTANTS_H_

#define CORVANE_VERSION "6.1.0"
#define CORVANE_PRODUCT_NAME "Halvern Corvane(R)"
#define CORVANE_AGENT_EXE "CorvaneAgent"

// The maker's website; its "/support" page is where error pages send people
// for help. A reserved example domain until the real address is settled.
#define PROGRAM_WEBSITE "https://www.corvane.example"

// The per-user directory under the home directory.
#define USER_NAMESPACE_DIRNAME ".corvane"

#endif
