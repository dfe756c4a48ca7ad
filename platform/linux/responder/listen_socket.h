// The responder's listening socket: the one it was started with, or the
// one it makes itself (--listen).
#ifndef PLATFORM_LINUX_RESPONDER_LISTEN_SOCKET_H_
#define PLATFORM_LINUX_RESPONDER_LISTEN_SOCKET_H_

#include "platform/linux/responder/serve_options.h"

namespace TEXT_EDITOR {

// The socket that systemd handed over (the first one, descriptor 3), or the
// one on standard input; -1 when the process was not started with one.
int Listening_Socket();

// Makes the listening socket that --listen names: its folder if missing
// (root's, 0755), the socket with its mode from the start (the umask at
// bind) and then its owner (never through a link that took its place). A
// socket left at the path by a responder that is gone is replaced; one
// that a running responder listens on, or anything else at the path, is
// not. -1 when it cannot be made (told on standard error).
int Make_Listening_Socket(const Options &oOptions);

}  // namespace TEXT_EDITOR

#endif  // PLATFORM_LINUX_RESPONDER_LISTEN_SOCKET_H_
