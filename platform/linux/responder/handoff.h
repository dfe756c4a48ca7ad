// How the master hands a connection to a worker, and how the worker tells
// the master that it is free again: the one protocol between the two, over
// a socket pair of their own (SOCK_SEQPACKET: one message, one handoff).
//
//   master -> worker   a connection: the time it was accepted and the bytes
//                      the master read of it (its whole head and maybe the
//                      start of its body), the descriptor beside it
//                      (SCM_RIGHTS);
//   worker -> master   one byte: the worker waits for a connection again
//                      (after the request it serves now, which it finishes
//                      first).
//
// The master closes its end to end a worker; a worker that ends closes its
// own.
#ifndef PLATFORM_LINUX_RESPONDER_HANDOFF_H_
#define PLATFORM_LINUX_RESPONDER_HANDOFF_H_

#include <time.h>

#include <cstddef>
#include <cstdint>

#include "platform/linux/responder/fastcgi.h"

namespace TEXT_EDITOR {

// The responder's clock, which master and worker read alike (a
// connection's accepted time crosses the handoff): milliseconds of
// CLOCK_MONOTONIC.
inline int64_t Now_Ms() {
  struct timespec tNow;
  clock_gettime(CLOCK_MONOTONIC, &tNow);
  return static_cast<int64_t>(tNow.tv_sec) * 1000 + tNow.tv_nsec / 1000000;
}

// The head's bytes as the master handed them over.
constexpr size_t kMaxHandedBytes = kMaxFcgiHeadBytes + 1;

// A connection as it crosses the channel; pBytes[0, cbBytes) are the bytes
// the master read of it.
struct Handed_Connection {
  int fd = -1;
  int64_t iAcceptedMs = 0;
  const unsigned char *pBytes = nullptr;
  size_t cbBytes = 0;
};

// Makes the channel of a new worker: afdPair[0] the master's end,
// afdPair[1] the worker's, with room for the largest handoff. False with
// errno set when it cannot be made.
bool Open_Channel(int afdPair[2]);

// The master: sends tConnection (its descriptor and its bytes). False when
// the worker did not take it whole.
bool Send_Connection(int fdChannel, const Handed_Connection &tConnection);

enum class Receive_Result {
  kConnection,   // tConnection holds the next connection
  kInterrupted,  // a signal came first: try again
  kClosed,       // the master closed the channel
  kBroken,       // anything else than one connection with its bytes
};

// The worker: waits for the next connection, its bytes received into
// aBytes.
Receive_Result Receive_Connection(int fdChannel, unsigned char (&aBytes)[kMaxHandedBytes],
                                  Handed_Connection &tConnection);

// The worker: tells the master that it waits for a connection again.
void Tell_Idle(int fdChannel);

enum class Channel_News {
  kNone,  // nothing to read yet
  kIdle,  // the worker waits for a connection again
  kGone,  // the worker ended, or is ending after its last request
};

// The master: what a worker's channel that became readable says.
Channel_News Read_Channel(int fdChannel);

}  // namespace TEXT_EDITOR

#endif  // PLATFORM_LINUX_RESPONDER_HANDOFF_H_
