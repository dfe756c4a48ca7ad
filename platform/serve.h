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
// or a socket on standard input, as FastCGI servers start their programs)
// it is a FastCGI responder: pfnWarm runs once, then a master process keeps
// a pool of workers forked from it, each of which runs pfnWarm again while
// it waits for its connection, serves one request with pfnHandle and exits.
// Only then are the arguments read:
//   --workers=N          requests served at once (default 16)
//   --request-seconds=S  the most time one request may take (default 60)
int Kestrix_Serve(int argc, char **argv, void (*pfnWarm)(), void (*pfnHandle)());

#endif  // PLATFORM_SERVE_H_
