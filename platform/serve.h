// How the program runs: as a CGI program, or as its own FastCGI responder.
#ifndef PLATFORM_SERVE_H_
#define PLATFORM_SERVE_H_

// Serves the program's requests and gives the process's exit status.
//
// Started by a web server as a CGI program, it calls pfnHandle once: the
// request is the environment and standard input, the reply goes to
// standard output.
//
// Started with a listening socket (systemd's socket activation, LISTEN_FDS;
// a socket on standard input, as FastCGI servers start their programs; or
// one it makes itself with --listen) it is a FastCGI responder: pfnWarm
// runs once, then a master process hands each connection to a worker of
// the connection's user (REMOTE_USER), forked from it, which serves that
// user's requests with pfnHandle, one at a time. Only then are the
// arguments read:
//   --workers=N           workers in all (default 16)
//   --workers-per-user=N  workers of one user at most (default: --workers)
//   --request-seconds=S   the most time one request may take (default 60)
//   --idle-seconds=S      a user's worker ends after S idle (default 5)
//   --max-requests=N      a worker ends after N requests (default 500)
//   --listen=PATH         make the listening socket at PATH, with
//   --socket-owner=U:G    its owner (default root:root) and
//   --socket-mode=MODE    its mode (default 0660)
// SIGHUP starts the program again in place, on the same socket.
int Kestrix_Serve(int argc, char **argv, void (*pfnWarm)(), void (*pfnHandle)());

#endif  // PLATFORM_SERVE_H_
