// The master's pool of workers: each queued connection handed to a worker
// of its user, the workers forked, heard from and collected when they end.
#ifndef PLATFORM_LINUX_RESPONDER_MASTER_POOL_H_
#define PLATFORM_LINUX_RESPONDER_MASTER_POOL_H_

#include <cstddef>

#include "platform/linux/responder/master_state.h"

namespace TEXT_EDITOR {

// Whether a queued connection found a worker: an idle one of its user's;
// else, within its user's share of the pool, a spare or a new one; else,
// with the pool full, an idle worker of another user's (or a spare) is
// ended to make room and the connection waits for the room.
bool Dispatch(Master &oMaster, size_t iConnection);

// Every queued connection, in arrival order, that can have a worker now;
// then the spares, when the pool has room.
void Dispatch_Queue(Master &oMaster);

// What a worker's channel says: the worker waits for a connection again,
// or it is gone.
void Read_Worker(Master &oMaster, Worker &oWorker);

// Collects the workers that ended. One that ended before it had served
// anything with exit status 1 could not even set itself up: the spares are
// then not replaced before the next tick, so that a fault that ends every
// new worker does not make the master fork without pause.
// True when the spares are to wait.
bool Reap_Workers(Master &oMaster);

}  // namespace TEXT_EDITOR

#endif  // PLATFORM_LINUX_RESPONDER_MASTER_POOL_H_
