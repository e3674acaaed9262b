// The application's own log file ("log_file"), prepared right after the user
// switch so that it exists and belongs to the application's user. Runs as
// that user; nothing here stops the run.
#ifndef _CORVANE_SPAWN_ENV_SETUPPER_APP_LOG_FILE_H_
#define _CORVANE_SPAWN_ENV_SETUPPER_APP_LOG_FILE_H_

#include <sys/types.h>
#include <json/json.h>

namespace SpawnEnvSetupper {

// Nothing without "log_file". A file owned by another uid or gid is left
// alone with a message; otherwise it is opened for appending (created with
// mode 0640) and closed.
void initializeAppLogFile(const Json::Value &args, uid_t uid, gid_t gid);

} // namespace SpawnEnvSetupper

#endif
