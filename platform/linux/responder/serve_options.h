// The responder's options: the pool's bounds, the time limits, and the
// listening socket that it makes itself (--listen). See platform/serve.h
// for what each one means.
#ifndef PLATFORM_LINUX_RESPONDER_SERVE_OPTIONS_H_
#define PLATFORM_LINUX_RESPONDER_SERVE_OPTIONS_H_

#include <sys/types.h>

namespace TEXT_EDITOR {

constexpr int kDefaultWorkers = 16;
constexpr int kMaxWorkers = 1024;
constexpr int kDefaultRequestSeconds = 60;
// A worker of a user who sent nothing for this long ends.
constexpr int kDefaultIdleSeconds = 5;
// A worker ends after this many requests: a new one costs about 0.5 ms of
// the machine's time, nothing beside 500 requests.
constexpr int kDefaultMaxRequests = 500;

struct Options {
  int nWorkers = kDefaultWorkers;
  int nRequestSeconds = kDefaultRequestSeconds;
  // 0 until the options are read: then the pool's size.
  int nWorkersPerUser = 0;
  int nIdleSeconds = kDefaultIdleSeconds;
  int nMaxRequests = kDefaultMaxRequests;
  // --listen: the socket the program makes itself, its owner and mode.
  const char *pszListen = nullptr;
  uid_t idSocketUser = 0;
  gid_t idSocketGroup = 0;
  mode_t idSocketMode = 0660;
};

// Reads argv[1..argc) into oOptions. False, told on standard error, at the
// first argument that is unknown or out of its range.
bool Parse_Options(int argc, char **argv, Options &oOptions);

// Whether an argument asks for a socket of the program's own (--listen=).
bool Has_Listen_Argument(int argc, char **argv);

}  // namespace TEXT_EDITOR

#endif  // PLATFORM_LINUX_RESPONDER_SERVE_OPTIONS_H_
