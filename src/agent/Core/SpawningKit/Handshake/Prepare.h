// SpawningKit::HandshakePrepare: everything that happens before a new
// process (or preloader) is started: resolving the application's user and
// group, creating the spawn work directory with its subdirectories and the
// finish FIFO, opening the directory descriptors, initialising the result,
// choosing a free TCP port when the application needs one, writing the
// spawn arguments, and charging the time it took to the spawn's budget.
//
// One per HandshakeSession, on the spawning thread; execute() once. The
// only shared state it touches is the context's port cursor, under the
// context's `syncher`.
#ifndef _CORVANE_SPAWNING_KIT_HANDSHAKE_PREPARE_H_
#define _CORVANE_SPAWNING_KIT_HANDSHAKE_PREPARE_H_

#include <string>
#include <json/json.h>

#include <Core/SpawningKit/Handshake/Session.h>
#include <Utils/Timer.h>

namespace SpawningKit {

class HandshakePrepare {
public:
	// How long one port check may wait for a connection, per address.
	static constexpr unsigned long long PORT_CHECK_TIMEOUT_USEC = 100000;

	// `extraArgs` (an object or null) are the first spawn arguments.
	// REQUIRES: the session's context is finalized.
	HandshakePrepare(HandshakeSession &session,
		const Json::Value &extraArgs = Json::Value());
	HandshakePrepare(const HandshakePrepare &) = delete;
	HandshakePrepare &operator=(const HandshakePrepare &) = delete;

	// REQUIRES: SPAWNING_KIT_PREPARATION is in progress in the journey.
	// Every failure marks it errored and is thrown as a finalized
	// SpawnException. The session keeps what was made; its destruction
	// cleans up.
	HandshakePrepare &execute();

	// Gives the work directory itself to the session's uid:gid (the smart
	// spawner does this; on the direct path the spawn-env-setupper does).
	void finalize();

	// The arguments as written (after execute()).
	const Json::Value &getArgs() const { return args; }

	// The arguments with the secret values replaced by "<SECRET>", as the
	// debug log shows them.
	static Json::Value redactSecrets(const Json::Value &args);
	// The text of args/<key> for a value that is no array or object.
	static std::string argValueAsText(const Json::Value &value);

private:
	HandshakeSession &session;
	Context *context;
	Config *config;
	Json::Value args;
	Timer<SystemTime::GRAN_10MSEC> timer;

	void resolveUserAndGroup();
	void createWorkDir();
	void createFifo(const std::string &path);
	void openDirFds();
	unsigned int findFreePort();
	bool portIsFree(unsigned int port);
	void preparePredefinedArgs();
	void absolutizeKeyPaths();
	void writeArgs();
	void adjustTimeout();

	// The two port errors; both finalized. REQUIRES: genericApp or findFreePort.
	void throwNoFreePort();
	void throwPortSearchTimeout();
	std::string portRangeSentence();
};

} // namespace SpawningKit

#endif
