// The responder's master: it holds the listening socket, reads each
// connection's head and hands the connection to a worker of its user
// (master_connections.h, master_pool.h), ends workers past their time, and
// drains on SIGTERM and starts its program again on SIGHUP
// (master_restart.h).
#ifndef PLATFORM_LINUX_RESPONDER_MASTER_H_
#define PLATFORM_LINUX_RESPONDER_MASTER_H_

#include "platform/linux/responder/serve_options.h"

namespace TEXT_EDITOR {

// Serves fdListen's connections until SIGTERM (or SIGINT) and the workers
// have ended; pfnWarm has run. argv is the program's, for a restart. The
// process's exit status.
int Run_Master(int fdListen, char **argv, const Options &oOptions, void (*pfnWarm)(),
               void (*pfnHandle)());

}  // namespace TEXT_EDITOR

#endif  // PLATFORM_LINUX_RESPONDER_MASTER_H_
