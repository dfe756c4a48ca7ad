// The program as a CGI program, or as a FastCGI responder with a pool of
// one-request workers.
//
// The responder's processes:
//
//   master (root)     holds the listening socket, keeps nWorkers workers,
//                     forks a replacement as soon as one ends, kills one that
//                     is still busy past its time limit, and on SIGTERM lets
//                     the busy ones finish and ends when they have.
//   worker (forked)   waits for a connection, serves that one request
//                     (libfcgi speaks the protocol), then exits, so that no
//                     identity switch, cache or buffer of one request is
//                     ever there for another.
//
// A worker is forked from a master that has loaded what every request needs
// (pfnWarm), so a request neither waits for a fork nor loads anything; the
// worker runs the same warm-up again while it waits, so that the pages it
// touches are its own before a request arrives.
// Nothing of a request reaches the environment: the CGI variables the
// program reads are copied from the request's parameters into the CGI
// layer's own request (Set_Request_Vars), the body is read from the FastCGI
// stream and the reply written into it.
#include "platform/serve.h"

#include <fastcgi.h>
#include <fcgiapp.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/linux/reply_sink.h"
#include "platform/linux/request_context.h"
#include "platform/linux/request_vars.h"
#include "platform/linux/setup_notice.h"
#include "platform/linux/time_limit.h"

namespace {

constexpr int kDefaultWorkers = 16;
constexpr int kMaxWorkers = 1024;
constexpr int kDefaultRequestSeconds = 60;
// The master kills a worker this long after its own limit should have ended
// it: a worker stuck where its own timer cannot end it.
constexpr int kKillGraceSeconds = 5;

struct Options {
  int nWorkers = kDefaultWorkers;
  int nRequestSeconds = kDefaultRequestSeconds;
};

// One worker, in memory that the master and its workers share: the worker
// sets iBusySinceMs once it has a connection.
struct Worker_Slot {
  std::atomic<pid_t> idPid;
  std::atomic<int64_t> iBusySinceMs;
  bool bKilled;
};

int64_t Now_Ms() {
  struct timespec tNow;
  clock_gettime(CLOCK_MONOTONIC, &tNow);
  return static_cast<int64_t>(tNow.tv_sec) * 1000 + tNow.tv_nsec / 1000000;
}

bool Is_Listening_Socket(int fd) {
  int iListening = 0;
  socklen_t cbValue = sizeof iListening;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &iListening, &cbValue) == 0 && iListening != 0;
}

// The socket that systemd handed over (the first one, descriptor 3), or the
// one on standard input; -1 when the process was not started with one.
int Listening_Socket() {
  const char *pszFds = getenv("LISTEN_FDS");
  const char *pszPid = getenv("LISTEN_PID");
  if (pszFds != nullptr && pszPid != nullptr && atol(pszPid) == static_cast<long>(getpid()) &&
      atoi(pszFds) >= 1 && Is_Listening_Socket(3)) {
    // Process-wide: the variables are for this process alone, so no worker
    // and nothing it might start takes the socket for its own.
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDNAMES");
    return 3;
  }
  return Is_Listening_Socket(STDIN_FILENO) ? STDIN_FILENO : -1;
}

bool Parse_Count(const char *pszText, int iMin, int iMax, int *piValue) {
  if (*pszText < '0' || *pszText > '9') return false;
  char *pszEnd = nullptr;
  errno = 0;
  long nValue = strtol(pszText, &pszEnd, 10);
  if (*pszEnd != '\0' || errno != 0 || nValue < iMin || nValue > iMax) return false;
  *piValue = static_cast<int>(nValue);
  return true;
}

bool Parse_Options(int argc, char **argv, Options &oOptions) {
  for (int i = 1; i < argc; ++i) {
    const char *pszArg = argv[i];
    if (strncmp(pszArg, "--workers=", 10) == 0 &&
        Parse_Count(pszArg + 10, 1, kMaxWorkers, &oOptions.nWorkers)) {
      continue;
    }
    if (strncmp(pszArg, "--request-seconds=", 18) == 0 &&
        Parse_Count(pszArg + 18, 1, 86400, &oOptions.nRequestSeconds)) {
      continue;
    }
    fprintf(stderr,
            "txt_editor: unknown or out-of-range argument \"%s\" (--workers=1..%d, "
            "--request-seconds=1..86400)\n",
            pszArg, kMaxWorkers);
    return false;
  }
  return true;
}

// Loads the name service's modules (nsswitch.conf's "systemd" and the like
// are shared objects that the first account or group lookup opens), so that
// no worker opens them again for its request. The lookups are made for root
// and for a name that is no one's: a module answers root (and nobody) from
// its own table, and only a lookup of another name takes the road a user's
// takes, whose symbols, once-only set-up and thread storage are then in
// place before the fork. Their answers are not kept.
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

// ---------------------------------------------------------------------------
// The worker

// What the worker's timer needs to answer a request that ran out of time.
// Set before the timer can fire; read by the signal handler only.
struct Worker_Timer_State {
  volatile sig_atomic_t bHaveRequest = 0;  // the parameters were read whole
  volatile sig_atomic_t bReading = 0;      // waiting for the client's body
  volatile sig_atomic_t bSent = 0;         // some of the reply has left
  FCGX_Stream *pOut = nullptr;
  FCGX_Stream *pErr = nullptr;
};
Worker_Timer_State g_oTimer;

// A complete reply of its own for a request whose time ran out before any
// of its reply was sent. Only the output streams are touched, which nothing
// else has written to yet, and libfcgi writes them with write(2).
void Write_Timeout_Reply() {
  const char *pszText = g_oTimer.bReading != 0
                            ? "Status: 408 Request Timeout\r\nContent-Type: text/plain; "
                              "charset=UTF-8\r\n\r\nThe request was not received in time.\n"
                            : "Status: 503 Service Unavailable\r\nContent-Type: text/plain; "
                              "charset=UTF-8\r\n\r\nThe request took longer than its limit.\n";
  FCGX_PutStr(pszText, static_cast<int>(strlen(pszText)), g_oTimer.pOut);
  FCGX_FClose(g_oTimer.pOut);
  FCGX_FClose(g_oTimer.pErr);
}

void On_Worker_Timeout(int /*iSignal*/) {
  TEXT_EDITOR::Remove_Noted_Temp_File();
  if (g_oTimer.bHaveRequest != 0 && g_oTimer.bSent == 0) Write_Timeout_Reply();
  _exit(3);
}

// The reply's first bytes wait in a buffer of the worker's own, so that a
// request that runs out of time before its reply is whole can still be
// answered with an error of its own; a larger reply goes out as it comes.
struct Fcgi_Reply {
  FCGX_Stream *pOut = nullptr;
  size_t cbHeld = 0;
  char aHeld[65536];
};

bool Flush_Held(Fcgi_Reply &oReply) {
  g_oTimer.bSent = 1;
  const size_t cbHeld = oReply.cbHeld;
  oReply.cbHeld = 0;
  return cbHeld == 0 || FCGX_PutStr(oReply.aHeld, static_cast<int>(cbHeld), oReply.pOut) ==
                            static_cast<int>(cbHeld);
}

bool Write_Fcgi(void *pContext, const char *pData, size_t cbData) {
  Fcgi_Reply &oReply = *static_cast<Fcgi_Reply *>(pContext);
  if (g_oTimer.bSent == 0 && cbData <= sizeof oReply.aHeld - oReply.cbHeld) {
    memcpy(oReply.aHeld + oReply.cbHeld, pData, cbData);
    oReply.cbHeld += cbData;
    return true;
  }
  if (!Flush_Held(oReply)) return false;
  while (cbData > 0) {
    const int cbPiece = cbData > INT_MAX ? INT_MAX : static_cast<int>(cbData);
    if (FCGX_PutStr(pData, cbPiece, oReply.pOut) != cbPiece) return false;
    pData += cbPiece;
    cbData -= static_cast<size_t>(cbPiece);
  }
  return true;
}

// A line for the web server's error log. The timer's handler closes this
// stream, so the timer waits while a line is being written: the handler
// never meets the stream half-updated.
bool Write_Fcgi_Stderr(void *pContext, const char *pData, size_t cbData) {
  const int cbLine = cbData > INT_MAX ? INT_MAX : static_cast<int>(cbData);
  FCGX_Stream *pErr = static_cast<FCGX_Stream *>(pContext);
  sigset_t tAlarm, tBefore;
  sigemptyset(&tAlarm);
  sigaddset(&tAlarm, SIGALRM);
  sigprocmask(SIG_BLOCK, &tAlarm, &tBefore);
  const bool bWritten = FCGX_PutStr(pData, cbLine, pErr) == cbLine && FCGX_FFlush(pErr) == 0;
  sigprocmask(SIG_SETMASK, &tBefore, nullptr);
  return bWritten;
}

ssize_t Read_Fcgi(void *pContext, char *pBuffer, size_t cbBuffer) {
  FCGX_Stream *pIn = static_cast<FCGX_Stream *>(pContext);
  const int cbWanted = cbBuffer > INT_MAX ? INT_MAX : static_cast<int>(cbBuffer);
  g_oTimer.bReading = 1;
  const int cbRead = FCGX_GetStr(pBuffer, cbWanted, pIn);
  g_oTimer.bReading = 0;
  if (cbRead <= 0 && FCGX_GetError(pIn) != 0) {
    errno = EIO;
    return -1;
  }
  return cbRead;
}

const char *Fcgi_Param(void *pContext, const char *pszName) {
  return FCGX_GetParam(pszName, static_cast<FCGX_Request *>(pContext)->envp);
}

// Waits for a connection and serves it; never returns. SIGTERM, blocked
// while the worker has a connection, ends it at once while it waits.
[[noreturn]] void Worker_Main(int fdListen, Worker_Slot &oSlot, const Options &oOptions,
                              void (*pfnWarm)(), void (*pfnHandle)()) {
  // libfcgi sets handlers of its own for SIGTERM, SIGUSR1 and SIGPIPE when it
  // starts; those below take their place.
  if (FCGX_Init() != 0) _exit(1);
  signal(SIGTERM, SIG_DFL);
  signal(SIGUSR1, SIG_DFL);
  // A master that is gone ends an idle worker too.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The request's time limit (see On_Worker_Timeout) arrives as SIGALRM.
  struct sigaction tTimeout;
  memset(&tTimeout, 0, sizeof tTimeout);
  tTimeout.sa_handler = On_Worker_Timeout;
  sigemptyset(&tTimeout.sa_mask);
  sigaction(SIGALRM, &tTimeout, nullptr);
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

  const int fdEpoll = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event tEvent;
  memset(&tEvent, 0, sizeof tEvent);
  // One waiting worker is woken per connection, not all of them.
  tEvent.events = EPOLLIN | EPOLLEXCLUSIVE;
  if (fdEpoll < 0 || epoll_ctl(fdEpoll, EPOLL_CTL_ADD, fdListen, &tEvent) != 0) _exit(1);
  FCGX_Request tRequest;
  if (FCGX_InitRequest(&tRequest, fdListen, 0) != 0) _exit(1);
  // The master's warm-up once more, before any connection: a forked process
  // maps again the program's pages it touches and copies the data pages it
  // writes, and this way it does so while it waits, not while a client
  // waits for its reply. It is the same fixed sample and the same fixed
  // names for every worker. A worker that finds a connection waiting
  // already (all the others are busy) tries to take it first: there the
  // warm-up would only add its time to the client's. One that finds none,
  // or loses the connection to another worker, warms up and then waits.
  bool bWarm = false;
  while (true) {
    if (!bWarm) {
      struct pollfd tPending = {fdListen, POLLIN, 0};
      if (poll(&tPending, 1, 0) == 0) {
        Load_Name_Services();
        pfnWarm();
        bWarm = true;
        continue;
      }
    } else {
      int nReady = epoll_pwait(fdEpoll, &tEvent, 1, -1, &tWaiting);
      if (nReady < 0 && errno == EINTR) continue;
      if (nReady < 0) _exit(1);
    }
    // The listening socket does not block: another worker may have taken
    // the connection, and then there is nothing to accept here. The time
    // limit runs from the connection on.
    alarm(static_cast<unsigned>(oOptions.nRequestSeconds));
    if (FCGX_Accept_r(&tRequest) == 0) break;
    alarm(0);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED &&
        errno != EPROTO && errno != 0) {
      _exit(1);
    }
  }
  oSlot.iBusySinceMs.store(Now_Ms());
  close(fdEpoll);
  close(fdListen);
  // A socket handed over on standard input leaves descriptor 0 free, which
  // the request's first open would otherwise take.
  if (fdListen == STDIN_FILENO) open("/dev/null", O_RDONLY);
  g_oTimer.pOut = tRequest.out;
  g_oTimer.pErr = tRequest.err;
  g_oTimer.bHaveRequest = 1;
  if (tRequest.role != FCGI_RESPONDER) _exit(0);

  TEXT_EDITOR::Set_Request_Vars(Fcgi_Param, &tRequest);
  TEXT_EDITOR::Body_Source oBody;
  oBody.pfnRead = Read_Fcgi;
  oBody.pContext = tRequest.in;
  TEXT_EDITOR::Set_Request_Body(oBody);
  static Fcgi_Reply oReply;
  oReply.pOut = tRequest.out;
  TEXT_EDITOR::Reply_Sink oSink;
  oSink.pfnWrite = Write_Fcgi;
  oSink.pContext = &oReply;
  TEXT_EDITOR::Set_Reply_Sink(oSink);
  TEXT_EDITOR::Notice_Sink oNotices;
  oNotices.pfnWrite = Write_Fcgi_Stderr;
  oNotices.pContext = tRequest.err;
  TEXT_EDITOR::Set_Notice_Sink(oNotices);

  pfnHandle();
  TEXT_EDITOR::End_Request();
  Flush_Held(oReply);
  FCGX_Finish_r(&tRequest);
  _exit(0);
}

// ---------------------------------------------------------------------------
// The master

struct Master {
  int fdListen = -1;
  int fdSignals = -1;
  Options oOptions;
  void (*pfnWarm)() = nullptr;
  void (*pfnHandle)() = nullptr;
  Worker_Slot *ptSlots = nullptr;
  bool bStopping = false;
};

void Start_Worker(Master &oMaster, Worker_Slot &oSlot) {
  oSlot.iBusySinceMs.store(0);
  oSlot.bKilled = false;
  const pid_t idPid = fork();
  if (idPid < 0) {
    // Tried again on the next tick.
    fprintf(stderr, "txt_editor: cannot start a worker: %s\n", strerror(errno));
    oSlot.idPid.store(0);
    return;
  }
  if (idPid == 0) {
    close(oMaster.fdSignals);
    Worker_Main(oMaster.fdListen, oSlot, oMaster.oOptions, oMaster.pfnWarm, oMaster.pfnHandle);
  }
  oSlot.idPid.store(idPid);
}

Worker_Slot *Slot_Of(Master &oMaster, pid_t idPid) {
  for (int i = 0; i < oMaster.oOptions.nWorkers; ++i) {
    if (oMaster.ptSlots[i].idPid.load() == idPid) return &oMaster.ptSlots[i];
  }
  return nullptr;
}

// Collects the workers that ended and replaces each at once, unless it
// could not even set itself up (exit status 1) before it had a request:
// then the next tick retries, so that a fault that ends every new worker
// does not make the master fork without pause.
void Reap_Workers(Master &oMaster) {
  while (true) {
    int iStatus = 0;
    const pid_t idPid = waitpid(-1, &iStatus, WNOHANG);
    if (idPid <= 0) return;
    Worker_Slot *ptSlot = Slot_Of(oMaster, idPid);
    if (ptSlot == nullptr) continue;
    const bool bHadRequest = ptSlot->iBusySinceMs.load() != 0;
    if (WIFSIGNALED(iStatus) && !oMaster.bStopping && !ptSlot->bKilled) {
      fprintf(stderr, "txt_editor: worker %d ended by signal %d\n", static_cast<int>(idPid),
              WTERMSIG(iStatus));
    }
    ptSlot->idPid.store(0);
    if (oMaster.bStopping) continue;
    if (bHadRequest || !WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 1) {
      Start_Worker(oMaster, *ptSlot);
    }
  }
}

// Kills each worker that is still busy past its time limit, and starts the
// workers that could not be started before.
void Tick(Master &oMaster) {
  const int64_t iNow = Now_Ms();
  const int64_t iLimitMs =
      static_cast<int64_t>(oMaster.oOptions.nRequestSeconds + kKillGraceSeconds) * 1000;
  for (int i = 0; i < oMaster.oOptions.nWorkers; ++i) {
    Worker_Slot &oSlot = oMaster.ptSlots[i];
    const pid_t idPid = oSlot.idPid.load();
    const int64_t iSince = oSlot.iBusySinceMs.load();
    if (idPid > 0 && iSince != 0 && !oSlot.bKilled && iNow - iSince > iLimitMs) {
      fprintf(stderr, "txt_editor: worker %d is past its time limit; killed\n",
              static_cast<int>(idPid));
      kill(idPid, SIGKILL);
      oSlot.bKilled = true;
    }
    if (idPid == 0 && !oMaster.bStopping) Start_Worker(oMaster, oSlot);
  }
}

int Running_Workers(const Master &oMaster) {
  int nRunning = 0;
  for (int i = 0; i < oMaster.oOptions.nWorkers; ++i) {
    if (oMaster.ptSlots[i].idPid.load() > 0) ++nRunning;
  }
  return nRunning;
}

void Stop(Master &oMaster) {
  if (oMaster.bStopping) return;
  oMaster.bStopping = true;
  // A waiting worker ends at once; a busy one has SIGTERM blocked and ends
  // when its request is done.
  for (int i = 0; i < oMaster.oOptions.nWorkers; ++i) {
    const pid_t idPid = oMaster.ptSlots[i].idPid.load();
    if (idPid > 0) kill(idPid, SIGTERM);
  }
}

int Run_Master(int fdListen, const Options &oOptions, void (*pfnWarm)(), void (*pfnHandle)()) {
  Load_Name_Services();
  Master oMaster;
  oMaster.fdListen = fdListen;
  oMaster.oOptions = oOptions;
  oMaster.pfnWarm = pfnWarm;
  oMaster.pfnHandle = pfnHandle;
  const int iFlags = fcntl(fdListen, F_GETFL);
  if (iFlags < 0 || fcntl(fdListen, F_SETFL, iFlags | O_NONBLOCK) != 0) {
    fprintf(stderr, "txt_editor: cannot set up the listening socket: %s\n", strerror(errno));
    return 1;
  }
  const size_t cbSlots = sizeof(Worker_Slot) * static_cast<size_t>(oOptions.nWorkers);
  void *pSlots = mmap(nullptr, cbSlots, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (pSlots == MAP_FAILED) {
    fprintf(stderr, "txt_editor: no memory for the workers: %s\n", strerror(errno));
    return 1;
  }
  oMaster.ptSlots = static_cast<Worker_Slot *>(pSlots);
  for (int i = 0; i < oOptions.nWorkers; ++i) {
    new (&oMaster.ptSlots[i]) Worker_Slot();
    oMaster.ptSlots[i].idPid.store(0);
    oMaster.ptSlots[i].iBusySinceMs.store(0);
    oMaster.ptSlots[i].bKilled = false;
  }

  // A worker that went away while the master wrote to it fails the write
  // rather than end the master.
  signal(SIGPIPE, SIG_IGN);
  // The master's signals arrive through a signalfd, read in its loop.
  sigset_t tSignals;
  sigemptyset(&tSignals);
  sigaddset(&tSignals, SIGCHLD);
  sigaddset(&tSignals, SIGTERM);
  sigaddset(&tSignals, SIGINT);
  sigaddset(&tSignals, SIGHUP);
  sigprocmask(SIG_BLOCK, &tSignals, nullptr);
  oMaster.fdSignals = signalfd(-1, &tSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (oMaster.fdSignals < 0) {
    fprintf(stderr, "txt_editor: cannot watch signals: %s\n", strerror(errno));
    return 1;
  }

  for (int i = 0; i < oOptions.nWorkers; ++i) Start_Worker(oMaster, oMaster.ptSlots[i]);
  while (!oMaster.bStopping || Running_Workers(oMaster) > 0) {
    struct pollfd tPoll = {oMaster.fdSignals, POLLIN, 0};
    int nReady = poll(&tPoll, 1, 1000);
    if (nReady < 0 && errno != EINTR) break;
    struct signalfd_siginfo tInfo;
    while (read(oMaster.fdSignals, &tInfo, sizeof tInfo) == static_cast<ssize_t>(sizeof tInfo)) {
      if (tInfo.ssi_signo == SIGTERM || tInfo.ssi_signo == SIGINT) Stop(oMaster);
    }
    Reap_Workers(oMaster);
    Tick(oMaster);
  }
  return 0;
}

}  // namespace

int Kestrix_Serve(int argc, char **argv, void (*pfnWarm)(), void (*pfnHandle)()) {
  const int fdListen = Listening_Socket();
  if (fdListen < 0) {
    TEXT_EDITOR::Limit_Cgi_Request();
    pfnHandle();
    TEXT_EDITOR::End_Request();
    fflush(stdout);
    return 0;
  }
  Options oOptions;
  if (!Parse_Options(argc, argv, oOptions)) return 2;
  pfnWarm();
  return Run_Master(fdListen, oOptions, pfnWarm, pfnHandle);
}
