// What the responder's master holds: the pool of workers, the connections
// whose head it reads or that wait for a worker, the workers it adopted at
// a restart, and the epoll set that watches them.
#ifndef PLATFORM_LINUX_RESPONDER_MASTER_STATE_H_
#define PLATFORM_LINUX_RESPONDER_MASTER_STATE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/responder/fastcgi.h"
#include "platform/linux/responder/serve_options.h"

namespace TEXT_EDITOR {

// A worker as the master knows it. A worker belongs to no user until its
// first connection (a spare, forked ahead), then to that user for good.
struct Worker {
  pid_t idPid = 0;
  int fdChannel = -1;
  bool bAssigned = false;
  std::string strUser;
  bool bIdle = false;
  bool bEnding = false;  // its channel is closed: it ends after its request
  bool bKilled = false;
  int64_t iBusySinceMs = 0;  // the connection's time, while it serves one
  int64_t iIdleSinceMs = 0;
};

// A connection the master holds: its head being read, waiting for a worker
// of its user, or (refused) being drained before it is closed.
struct Connection {
  enum class State { kReading, kQueued, kLingering };
  int fd = -1;
  State eState = State::kReading;
  int64_t iAcceptedMs = 0;
  int64_t iLingerUntilMs = 0;
  bool bWatched = false;  // in the master's epoll set
  std::unique_ptr<unsigned char[]> upBytes;
  size_t cbRoom = 0;
  size_t cbHave = 0;
  Fcgi_Head oHead;
  std::string strUser;  // once queued: REMOTE_USER, or empty
};

// A worker of the program before a restart, still at its request: the
// master kills it as it would its own once its time is past.
struct Adopted_Worker {
  pid_t idPid;
  int64_t iSinceMs;
  bool bKilled;
};

// Connections whose head is being read or that wait for a worker, at most;
// more wait in the socket's queue.
constexpr size_t kMaxHeldConnections = 512;

// The master: its listening socket, signals and epoll set, what it was
// started with, its workers and connections, and where a stop or a
// restart stands.
struct Master {
  int fdListen = -1;
  int fdSignals = -1;
  int fdEpoll = -1;
  bool bAccepting = false;
  char **argv = nullptr;
  std::string strProgram;  // the program's path when it started
  Options oOptions;
  void (*pfnWarm)() = nullptr;
  void (*pfnHandle)() = nullptr;
  std::vector<std::unique_ptr<Worker>> vecWorkers;
  std::vector<std::unique_ptr<Connection>> vecConnections;  // in arrival order
  std::vector<Adopted_Worker> vecAdopted;
  bool bStopping = false;
  bool bRestarting = false;
  int64_t iRestartAtMs = 0;
};

// The epoll data of the listening socket and the signals; a connection's
// and a worker's channel are told apart by their descriptor.
constexpr uint64_t kTagListen = UINT64_MAX;
constexpr uint64_t kTagSignals = UINT64_MAX - 1;
constexpr uint64_t kTagHandled = UINT64_MAX - 2;

// Adds fd to the master's epoll set, for input, with uTag as its data.
void Watch(Master &oMaster, int fd, uint64_t uTag);
void Unwatch(Master &oMaster, int fd);
// Whether the master takes new connections from its listening socket.
void Set_Accepting(Master &oMaster, bool bAccepting);
// A connection is watched only while the master waits for more of it: most
// heads are there whole when the connection is accepted.
void Watch_Connection(Master &oMaster, Connection &oConnection, bool bWatch);
// Closes the connection and forgets it, its bytes overwritten.
void Drop_Connection(Master &oMaster, size_t iConnection);
// Tells a worker to end: it ends at once if it waits, after its request if
// it serves one. It counts in the pool until it is gone.
void End_Worker(Master &oMaster, Worker &oWorker);

}  // namespace TEXT_EDITOR

#endif  // PLATFORM_LINUX_RESPONDER_MASTER_STATE_H_
