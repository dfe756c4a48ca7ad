// The program as a CGI program, or as a FastCGI responder with a pool of
// workers that each stay with one user, as smbd keeps one process per
// client session.
//
// The responder's processes:
//
//   master (root)     holds the listening socket, accepts each connection
//                     and reads its head (begin record and parameters,
//                     bounded: fastcgi.h) up to REMOTE_USER, then hands the
//                     connection with the bytes it read (SCM_RIGHTS over a
//                     socket pair) to an idle worker of that user, or to a
//                     spare or new worker that then belongs to that user;
//                     kills a worker still busy past its time limit; on
//                     SIGTERM lets the busy ones finish and ends when they
//                     have; on SIGHUP starts its program again in place.
//   worker (forked)   serves the connections of its one user, one at a
//                     time, and between them is root again with none of a
//                     request's buffers (their text overwritten). It ends
//                     when its user has sent nothing for --idle-seconds,
//                     after --max-requests, or when the pool needs its room
//                     for another user. It never serves a second user.
//
// The master reads only what any client of the socket may send: a bounded
// head, scanned as it arrives (fuzzed: tests/fuzz/fcgi_head_fuzz.cc), and
// never runs the program's own code for a request. Workers are forked from
// a master that has loaded what every request needs (pfnWarm); two spares
// wait ahead, warmed up again, so that a user's first request neither
// waits for a fork nor maps the pages it touches.
// Nothing of a request reaches the environment: the CGI variables the
// program reads are copied from the request's parameters into the CGI
// layer's own request (Set_Request_Vars), the body is read from the FastCGI
// stream and the reply written into it.
//
// The responder in files by job: serve_options (its arguments),
// listen_socket (the socket it serves), master (its loop, ticks and stop),
// master_state (what it holds), master_connections (the heads it reads),
// master_pool (its workers: forked, handed connections, collected),
// master_restart (SIGHUP), handoff (the one protocol between master and
// worker), worker (the worker's loop) and worker_reply (the worker's reply
// and a request's time limit).
#include "platform/serve.h"

#include <cstdio>
#include <cstdlib>

#include "platform/linux/request_context.h"
#include "platform/linux/responder/listen_socket.h"
#include "platform/linux/responder/master.h"
#include "platform/linux/responder/serve_options.h"
#include "platform/linux/time_limit.h"

int Kestrix_Serve(int argc, char **argv, void (*pfnWarm)(), void (*pfnHandle)()) {
  int fdListen = TEXT_EDITOR::Listening_Socket();
  // A program that a web server started as a CGI program takes no
  // argument as an order: a query without "=" may reach it as its
  // arguments.
  const bool bCgi = getenv("GATEWAY_INTERFACE") != nullptr;
  TEXT_EDITOR::Options oOptions;
  if (fdListen < 0 && !bCgi && TEXT_EDITOR::Has_Listen_Argument(argc, argv)) {
    if (!Parse_Options(argc, argv, oOptions)) return 2;
    fdListen = TEXT_EDITOR::Make_Listening_Socket(oOptions);
    if (fdListen < 0) return 1;
  }
  if (fdListen < 0) {
    TEXT_EDITOR::Limit_Cgi_Request();
    pfnHandle();
    TEXT_EDITOR::End_Request();
    fflush(stdout);
    return 0;
  }
  if (!Parse_Options(argc, argv, oOptions)) return 2;
  pfnWarm();
  return TEXT_EDITOR::Run_Master(fdListen, argv, oOptions, pfnWarm, pfnHandle);
}
