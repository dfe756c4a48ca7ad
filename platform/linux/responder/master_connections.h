// The connections the master accepts: each one's head read (the begin
// record and the parameters, bounded) up to REMOTE_USER, then queued for a
// worker of that user; one that is refused answered and drained.
#ifndef PLATFORM_LINUX_RESPONDER_MASTER_CONNECTIONS_H_
#define PLATFORM_LINUX_RESPONDER_MASTER_CONNECTIONS_H_

#include <cstddef>

#include "platform/linux/responder/master_state.h"

namespace TEXT_EDITOR {

// Takes the connections waiting on the listening socket, as many as the
// master may hold.
void Accept_Connections(Master &oMaster);

// Reads what arrived of a connection's head; once it is whole, the
// connection waits for a worker of the user that REMOTE_USER names.
void Read_Connection(Master &oMaster, size_t iConnection);

}  // namespace TEXT_EDITOR

#endif  // PLATFORM_LINUX_RESPONDER_MASTER_CONNECTIONS_H_
