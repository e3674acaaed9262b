// SpawningKit::HandshakeSession: what one spawn attempt shares between its
// preparation (HandshakePrepare), its performance (HandshakePerform) and the
// spawner that drives both: the work directory with its open directory
// descriptors, the journey, the result being filled in, the application
// user and the time left.
//
// The spawn work directory, relative to its root (directories 0700 and
// files 0600, owned by the application user unless noted):
//   (root)                 made 0700 by the core's user; handed to the
//                          application user by the smart spawner or by the
//                          spawn-env-setupper
//   args.json, args/<key>, args/<key>.json
//                          the spawn arguments (HandshakePrepare)
//   envdump/envvars, user_info, ulimits, annotations/<name>
//                          the process's environment dump and annotations
//   response/finish        FIFO: the one-byte finish signal
//   response/error/...     category, summary, advanced_problem_details,
//                          problem_description.{html,txt},
//                          solution_description.{html,txt}
//   response/steps/<step>/ state, begin_time[_monotonic], end_time[_monotonic]
//                          for the subprocess steps BEFORE_FIRST_EXEC to
//                          LISTEN and the preloader steps that the journey has
//   response/properties.json
//                          the sockets of a successful start
//   stdin, stdout_and_err  FIFOs of processes forked by a preloader
//   execute_through_os_shell
//                          marker of the spawn-env-setupper
//
// A session belongs to the spawning thread; watcher threads of the handshake
// may read the descriptors, `expectedStartPort` and the paths, which do not
// change after the preparation. Not copyable.
#ifndef _CORVANE_SPAWNING_KIT_HANDSHAKE_SESSION_H_
#define _CORVANE_SPAWNING_KIT_HANDSHAKE_SESSION_H_

#include <map>
#include <memory>
#include <string>
#include <vector>
#include <sys/types.h>
#include <boost/cstdint.hpp>

#include <Core/SpawningKit/Config.h>
#include <Core/SpawningKit/Context.h>
#include <Core/SpawningKit/Handshake/WorkDir.h>
#include <Core/SpawningKit/Journey.h>
#include <Core/SpawningKit/Result.h>

namespace SpawningKit {

struct HandshakeSession {
	typedef std::map<JourneyStep, int> StepDirFds;

	// Not owned; both outlive the session.
	Context *context;
	Config *config;

	// Made by HandshakePrepare.
	std::unique_ptr<HandshakeWorkDir> workDir;
	// <work dir>/response and <work dir>/envdump; empty until made.
	std::string responseDir;
	std::string envDumpDir;

	// Directory descriptors (O_DIRECTORY|O_NOFOLLOW|O_CLOEXEC), -1 until
	// opened; closed by the destructor.
	int workDirFd;
	int responseDirFd;
	int responseErrorDirFd;
	int envDumpDirFd;
	int envDumpAnnotationsDirFd;
	// response/steps/<step> of each step that has a directory.
	StepDirFds responseStepDirFds;

	Journey journey;
	Result result;

	// The application's user and group; -1 until resolved.
	uid_t uid;
	gid_t gid;
	// From the user database; empty when the user was given as a number.
	std::string homedir;
	std::string shell;

	// The time left for the whole spawn, in microseconds; never below 0.
	boost::uint64_t timeoutUsec;
	// The TCP port chosen for the application; 0 for none.
	unsigned int expectedStartPort;

	// Stores the references, builds the journey (using a wrapper exactly
	// when the configuration starts through one and is not generic) and
	// takes the budget from `startTimeoutMsec`, computed in 64 bits.
	// Creates nothing on disk.
	HandshakeSession(Context &context, Config &config, JourneyType journeyType);
	// Closes the descriptors; keeps the work directory (one notice line)
	// when `debugWorkDir` is set, else removes it. Never throws.
	~HandshakeSession();
	HandshakeSession(const HandshakeSession &) = delete;
	HandshakeSession &operator=(const HandshakeSession &) = delete;

	// The steps of `journey` that get a directory response/steps/<step>, in
	// the order they are made: the subprocess steps from
	// SUBPROCESS_BEFORE_FIRST_EXEC before SUBPROCESS_FINISH, then the
	// preloader steps PRELOADER_PREPARATION to PRELOADER_FINISH.
	static std::vector<JourneyStep> stepsWithDirectory(const Journey &journey);
};

} // namespace SpawningKit

#endif
