// The worker's reply to a FastCGI request, and the request's time limit.
#include "platform/linux/responder/worker_reply.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/responder/fastcgi.h"
#include "platform/linux/responder/handoff.h"
#include "platform/linux/time_limit.h"

namespace TEXT_EDITOR {

namespace {

// What the worker's timer needs to answer a request that ran out of time.
// Set before the timer can fire; read by the signal handler only.
struct Worker_Timer_State {
  volatile sig_atomic_t bHaveRequest = 0;  // the parameters were read whole
  volatile sig_atomic_t bReading = 0;      // waiting for the client's body
  volatile sig_atomic_t bSent = 0;         // some of the reply has left
  int fdConnection = -1;
  uint16_t idRequest = 0;
};
Worker_Timer_State g_oTimer;

// A complete reply of its own for a request whose time ran out before any
// of its reply was sent. Nothing else has written to the connection yet,
// and it is written with write(2).
void Write_Timeout_Reply() {
  Write_Fcgi_Status_Reply(g_oTimer.fdConnection, g_oTimer.idRequest,
                          g_oTimer.bReading != 0
                              ? "Status: 408 Request Timeout\r\nContent-Type: text/plain; "
                                "charset=UTF-8\r\n\r\nThe request was not received in time.\n"
                              : "Status: 503 Service Unavailable\r\nContent-Type: text/plain; "
                                "charset=UTF-8\r\n\r\nThe request took longer than its limit.\n");
}

void On_Worker_Timeout(int /*iSignal*/) {
  Remove_Noted_Temp_File();
  if (g_oTimer.bHaveRequest != 0 && g_oTimer.bSent == 0) Write_Timeout_Reply();
  _exit(3);
}

bool Flush_Held(Fcgi_Reply &oReply) {
  g_oTimer.bSent = 1;
  const size_t cbHeld = oReply.cbHeld;
  oReply.cbHeld = 0;
  return cbHeld == 0 ||
         Write_Fcgi_Records(oReply.fd, kFcgiStdout, oReply.idRequest, oReply.aHeld, cbHeld);
}

}  // namespace

void Catch_Time_Limit() {
  struct sigaction tTimeout;
  memset(&tTimeout, 0, sizeof tTimeout);
  tTimeout.sa_handler = On_Worker_Timeout;
  sigemptyset(&tTimeout.sa_mask);
  sigaction(SIGALRM, &tTimeout, nullptr);
}

void Begin_Timed_Request(int fd, uint16_t idRequest) {
  g_oTimer.fdConnection = fd;
  g_oTimer.idRequest = idRequest;
  g_oTimer.bSent = 0;
  g_oTimer.bHaveRequest = 1;
}

void End_Timed_Request() {
  g_oTimer.bHaveRequest = 0;
  g_oTimer.bSent = 0;
  g_oTimer.bReading = 0;
  g_oTimer.fdConnection = -1;
}

void Set_Time_Limit(int64_t iAcceptedMs, int nRequestSeconds) {
  int64_t iLeftMs = iAcceptedMs + static_cast<int64_t>(nRequestSeconds) * 1000 - Now_Ms();
  if (iLeftMs < 1) iLeftMs = 1;
  struct itimerval tTimer;
  memset(&tTimer, 0, sizeof tTimer);
  tTimer.it_value.tv_sec = static_cast<time_t>(iLeftMs / 1000);
  tTimer.it_value.tv_usec = static_cast<suseconds_t>((iLeftMs % 1000) * 1000);
  setitimer(ITIMER_REAL, &tTimer, nullptr);
}

void Clear_Time_Limit() {
  struct itimerval tTimer;
  memset(&tTimer, 0, sizeof tTimer);
  setitimer(ITIMER_REAL, &tTimer, nullptr);
}

bool Write_Fcgi(void *pContext, const char *pData, size_t cbData) {
  Fcgi_Reply &oReply = *static_cast<Fcgi_Reply *>(pContext);
  if (cbData <= sizeof oReply.aHeld - oReply.cbHeld) {
    memcpy(oReply.aHeld + oReply.cbHeld, pData, cbData);
    oReply.cbHeld += cbData;
    return true;
  }
  if (!Flush_Held(oReply)) return false;
  if (cbData < sizeof oReply.aHeld) {
    memcpy(oReply.aHeld, pData, cbData);
    oReply.cbHeld = cbData;
    return true;
  }
  return Write_Fcgi_Records(oReply.fd, kFcgiStdout, oReply.idRequest, pData, cbData);
}

bool Finish_Reply(Fcgi_Reply &oReply) {
  g_oTimer.bSent = 1;
  const size_t cbHeld = oReply.cbHeld;
  oReply.cbHeld = 0;
  return Write_Fcgi_Reply_End(oReply.fd, oReply.idRequest, oReply.aHeld, cbHeld);
}

bool Write_Fcgi_Stderr(void *pContext, const char *pData, size_t cbData) {
  const Fcgi_Reply &oReply = *static_cast<const Fcgi_Reply *>(pContext);
  sigset_t tAlarm, tBefore;
  sigemptyset(&tAlarm);
  sigaddset(&tAlarm, SIGALRM);
  sigprocmask(SIG_BLOCK, &tAlarm, &tBefore);
  const bool bWritten =
      cbData == 0 || Write_Fcgi_Records(oReply.fd, kFcgiStderr, oReply.idRequest, pData, cbData);
  sigprocmask(SIG_SETMASK, &tBefore, nullptr);
  return bWritten;
}

ssize_t Read_Fcgi(void *pContext, char *pBuffer, size_t cbBuffer) {
  Fcgi_Body_Reader &oBody = *static_cast<Fcgi_Body_Reader *>(pContext);
  g_oTimer.bReading = 1;
  const ssize_t nRead = oBody.Read(pBuffer, cbBuffer);
  g_oTimer.bReading = 0;
  return nRead;
}

}  // namespace TEXT_EDITOR
