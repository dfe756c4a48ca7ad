// A worker of the responder: its loop, and the request it serves.
#include "platform/linux/responder/worker.h"

#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/linux/identity_switch.h"
#include "platform/linux/reply_sink.h"
#include "platform/linux/request_context.h"
#include "platform/linux/request_vars.h"
#include "platform/linux/responder/fastcgi.h"
#include "platform/linux/responder/handoff.h"
#include "platform/linux/responder/worker_reply.h"
#include "platform/linux/setup_notice.h"

namespace TEXT_EDITOR {

namespace {

const char *Fcgi_Param(void *pContext, const char *pszName) {
  return static_cast<const Fcgi_Params *>(pContext)->Get(pszName);
}

// Serves the request whose head was read: the CGI variables from its
// parameters, the body from the bytes past the head and the connection,
// the reply into the connection; then the connection is closed.
void Serve_Connection(const Handed_Connection &tConnection, Fcgi_Head &oHead, void (*pfnHandle)(),
                      int fdTellIdle) {
  const int fd = tConnection.fd;
  static Fcgi_Reply oReply;
  oReply.fd = fd;
  oReply.idRequest = oHead.idRequest;
  oReply.cbHeld = 0;
  Begin_Timed_Request(fd, oHead.idRequest);

  Fcgi_Params oParams;
  if (!oParams.Parse(oHead.strParams)) {
    close(fd);
    return;
  }
  Set_Request_Vars(Fcgi_Param, &oParams);
  Fcgi_Body_Reader oBodyReader(fd, oHead.idRequest, tConnection.pBytes + oHead.cbHead,
                               tConnection.cbBytes - oHead.cbHead);
  Body_Source oBody;
  oBody.pfnRead = Read_Fcgi;
  oBody.pContext = &oBodyReader;
  Set_Request_Body(oBody);
  Reply_Sink oSink;
  oSink.pfnWrite = Write_Fcgi;
  oSink.pContext = &oReply;
  Set_Reply_Sink(oSink);
  Notice_Sink oNotices;
  oNotices.pfnWrite = Write_Fcgi_Stderr;
  oNotices.pContext = &oReply;
  Set_Notice_Sink(oNotices);

  pfnHandle();
  End_Request();
  Finish_Reply(oReply);
  // The rest of a body that the program did not read to its end (a GET's
  // empty body record after the parameters) is read first, so that the
  // client reads the reply rather than a reset: each read waits 2 s at
  // most, the whole within the request's time limit.
  if (!oBodyReader.Ended()) {
    const struct timeval tWait = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tWait, sizeof tWait);
    char aDropped[16384];
    while (oBodyReader.Read(aDropped, sizeof aDropped) > 0) {
    }
  }
  explicit_bzero(oReply.aHeld, sizeof oReply.aHeld);
  oParams.Clear();
  // The master hears that the worker is free before the client sees the
  // connection end, so that the client's next request finds this worker.
  // A worker whose switch to the user failed ends after this reply, and so
  // tells the master nothing, as on its last request.
  if (fdTellIdle >= 0 && !Identity_Switch_Failed()) Tell_Idle(fdTellIdle);
  close(fd);
}

}  // namespace

void Load_Name_Services() {
  static const char *const kNames[] = {"root", "txt-editor-warm-up"};
  std::vector<char> vecBuffer(16384);
  for (const char *pszName : kNames) {
    struct passwd tPasswd;
    struct passwd *ptFound = nullptr;
    getpwnam_r(pszName, &tPasswd, vecBuffer.data(), vecBuffer.size(), &ptFound);
    gid_t aGroups[64];
    int nGroups = 64;
    getgrouplist(pszName, 0, aGroups, &nGroups);
  }
  struct group tGroup;
  struct group *ptGroup = nullptr;
  getgrgid_r(0, &tGroup, vecBuffer.data(), vecBuffer.size(), &ptGroup);
}

[[noreturn]] void Worker_Main(int fdChannel, const Options &oOptions, bool bWarm, void (*pfnWarm)(),
                              void (*pfnHandle)()) {
  signal(SIGTERM, SIG_DFL);
  // A master that is gone ends an idle worker too.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The request's time limit arrives as SIGALRM.
  Catch_Time_Limit();
  // The master's own disposition is not the worker's: it has no children.
  signal(SIGCHLD, SIG_DFL);
  // A client that went away makes a write fail rather than end the worker
  // before its request is done.
  signal(SIGPIPE, SIG_IGN);
  sigset_t tBlocked;
  sigemptyset(&tBlocked);
  sigaddset(&tBlocked, SIGTERM);
  sigaddset(&tBlocked, SIGINT);
  sigaddset(&tBlocked, SIGHUP);
  sigprocmask(SIG_SETMASK, &tBlocked, nullptr);
  sigset_t tWaiting;
  sigemptyset(&tWaiting);
  // Every block the heap takes back is overwritten there and then (the
  // large ones go back to the kernel, which clears them), so that no text
  // of a request stays in the worker's memory for the next one.
  mallopt(M_PERTURB, 0x5a);
  const Process_Identity oRoot = Look_Up_Root();
  // The user's account and the shares are looked up once, not for every
  // request (again when their files change).
  Keep_Between_Requests();
  // A spare worker, which nothing waits for, loads what a request touches
  // (the master's warm-up once more: a forked process maps again the
  // program's pages it touches and copies the data pages it writes).
  if (bWarm) {
    Load_Name_Services();
    pfnWarm();
  }

  static unsigned char aBytes[kMaxHandedBytes];
  int nServed = 0;
  while (true) {
    struct pollfd tChannel = {fdChannel, POLLIN, 0};
    const int nReady = ppoll(&tChannel, 1, nullptr, &tWaiting);
    if (nReady < 0 && errno == EINTR) continue;
    if (nReady < 0) _exit(1);

    Handed_Connection tConnection;
    const Receive_Result eReceived = Receive_Connection(fdChannel, aBytes, tConnection);
    if (eReceived == Receive_Result::kInterrupted) continue;
    if (eReceived == Receive_Result::kClosed) _exit(0);
    // The master alone writes here: a fault of the responder's own.
    if (eReceived != Receive_Result::kConnection) _exit(1);
    const int fdConnection = tConnection.fd;
    const size_t cbHave = tConnection.cbBytes;
    const int iFlags = fcntl(fdConnection, F_GETFL);
    if (iFlags >= 0) fcntl(fdConnection, F_SETFL, iFlags & ~O_NONBLOCK);
    Set_Time_Limit(tConnection.iAcceptedMs, oOptions.nRequestSeconds);
    {
      Fcgi_Head oHead;
      // The worker's last request tells the master nothing: it ends.
      const int fdTellIdle = nServed + 1 < oOptions.nMaxRequests ? fdChannel : -1;
      if (Scan_Fcgi_Head(oHead, aBytes, cbHave) == Fcgi_Head_Result::kDone) {
        Serve_Connection(tConnection, oHead, pfnHandle, fdTellIdle);
      } else {
        if (fdTellIdle >= 0) Tell_Idle(fdTellIdle);
        close(fdConnection);
      }
      Clear_Time_Limit();
      if (!oHead.strParams.empty()) explicit_bzero(&oHead.strParams[0], oHead.strParams.size());
    }
    End_Timed_Request();
    explicit_bzero(aBytes, cbHave);
    Reset_Request_State();
    // A switch to the user failed in this request: the worker ends, and
    // the master starts a fresh one.
    if (Identity_Switch_Failed()) _exit(1);
    // Root again, or the worker ends: it never waits for another request
    // with anything of this one's identity.
    if (Apply_Identity(oRoot) != 0 || geteuid() != 0 || getegid() != 0) _exit(1);
    if (++nServed >= oOptions.nMaxRequests) _exit(0);
  }
}

}  // namespace TEXT_EDITOR
