// The master's restart in place (SIGHUP), and the workers of the program
// before it that it adopts.
#ifndef PLATFORM_LINUX_RESPONDER_MASTER_RESTART_H_
#define PLATFORM_LINUX_RESPONDER_MASTER_RESTART_H_

#include "platform/linux/responder/master_state.h"

namespace TEXT_EDITOR {

// The children this process has when it starts: after a restart, the
// workers of the program before it that are still at a request.
void Adopt_Workers(Master &oMaster);

// SIGHUP: the program starts again in this process, on the same listening
// socket, from the file it was started from (a new program, if the file
// was replaced). First no more connections are taken (they wait in the
// socket's queue), the waiting workers end, and the connections the
// master holds go to workers (heads still arriving after a grace are
// dropped); busy workers finish their request under the new program.
void Begin_Restart(Master &oMaster);

// Once the master holds no connection. If the program cannot be started,
// this one serves on.
void Finish_Restart(Master &oMaster);

}  // namespace TEXT_EDITOR

#endif  // PLATFORM_LINUX_RESPONDER_MASTER_RESTART_H_
