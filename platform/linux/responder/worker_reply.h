// The worker's reply to a FastCGI request, and the request's time limit.
//
// The limit (SIGALRM) removes the save's noted temporary file, answers the
// request with an error of its own when none of its reply has left yet,
// and ends the worker.
#ifndef PLATFORM_LINUX_RESPONDER_WORKER_REPLY_H_
#define PLATFORM_LINUX_RESPONDER_WORKER_REPLY_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/linux/responder/fastcgi.h"

namespace TEXT_EDITOR {

// The reply's bytes wait in a buffer of the worker's own: its first ones
// until the buffer is full, so that a request that runs out of time before
// its reply is whole can still be answered with an error of its own, and
// later ones so that small pieces leave in large records.
struct Fcgi_Reply {
  int fd = -1;
  uint16_t idRequest = 0;
  size_t cbHeld = 0;
  char aHeld[kMaxFcgiWrittenContent];
};

// Makes SIGALRM the request's time limit.
void Catch_Time_Limit();

// The request that the limit answers when its time runs out: set once its
// parameters were read whole, before the program runs.
void Begin_Timed_Request(int fd, uint16_t idRequest);

// No request for the limit to answer: before the worker waits again.
void End_Timed_Request();

// The limit ends the request nRequestSeconds after it was accepted
// (handoff.h's clock).
void Set_Time_Limit(int64_t iAcceptedMs, int nRequestSeconds);
void Clear_Time_Limit();

// The reply's sink (platform/linux/reply_sink.h); pContext is the
// Fcgi_Reply.
bool Write_Fcgi(void *pContext, const char *pData, size_t cbData);

// The rest of the reply, the stream's end and the end record, in one write
// when what is held fits in one record.
bool Finish_Reply(Fcgi_Reply &oReply);

// A line for the web server's error log. The timer's handler writes to the
// same connection, so the timer waits while a line is being written: the
// handler never writes inside a record.
// pContext is the Fcgi_Reply.
bool Write_Fcgi_Stderr(void *pContext, const char *pData, size_t cbData);

// The request's body source (platform/linux/request_parser.h); pContext is
// the Fcgi_Body_Reader.
ssize_t Read_Fcgi(void *pContext, char *pBuffer, size_t cbBuffer);

}  // namespace TEXT_EDITOR

#endif  // PLATFORM_LINUX_RESPONDER_WORKER_REPLY_H_
