// The texts of the errors that the handshake builds from what a starting
// process reported (or failed to report): the missing-sockets errors, the
// invalid error category, the invalid step state and the invalid spawn
// result. They are the system's own and kept byte for byte, with their
// quirks (the double blanks).
//
// Every text speaks about one of three culprits (the wording), chosen from
// the configuration. Static data and pure functions; any thread.
#ifndef _CORVANE_SPAWNING_KIT_HANDSHAKE_TEXTS_H_
#define _CORVANE_SPAWNING_KIT_HANDSHAKE_TEXTS_H_

#include <string>
#include <Core/SpawningKit/Config.h>

namespace SpawningKit {

enum HandshakeWording {
	// The application itself: generic, or not started through a wrapper.
	APP_WORDING,
	// A wrapper that this system does not ship.
	FOREIGN_WRAPPER_WORDING,
	// A wrapper of this system.
	INTERNAL_WRAPPER_WORDING
};

HandshakeWording handshakeWordingFor(const Config &config);

struct HandshakeTextPair {
	const char *summary;
	const char *problem;
};

// Indexed by HandshakeWording.
// A: no socket of protocol "preloader"; B: no socket that accepts requests.
extern const HandshakeTextPair NO_PRELOADER_SOCKETS_TEXTS[3];
extern const HandshakeTextPair NO_REQUEST_SOCKETS_TEXTS[3];
// C: invalid response/error/category; both are prefixes.
extern const HandshakeTextPair INVALID_CATEGORY_TEXTS[3];
// D: invalid step state; prefixes. The problem prefix of a refused change
// differs for the foreign wrapper only.
extern const HandshakeTextPair INVALID_STEP_STATE_TEXTS[3];
extern const char INVALID_STEP_STATE_REFUSED_FOREIGN_PROBLEM[];

// The solution paragraph of a wording. `secondAppForm` picks the
// application's text of tables C and D ("This is a bug in the web
// application, ...") instead of that of A and B ("Since this is ...").
// The start command of a foreign wrapper is HTML-escaped.
std::string handshakeSolutionFor(HandshakeWording wording, const Config &config,
	bool secondAppForm);
// The paragraph that sends the reader to the support page.
std::string internalBugSolution();

} // namespace SpawningKit

#endif
