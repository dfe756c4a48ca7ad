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
#include "platform/serve.h"

#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/fastcgi.h"
#include "platform/linux/identity_switch.h"
#include "platform/linux/reply_sink.h"
#include "platform/linux/request_context.h"
#include "platform/linux/request_vars.h"
#include "platform/linux/setup_notice.h"
#include "platform/linux/time_limit.h"

namespace {

constexpr int kDefaultWorkers = 16;
constexpr int kMaxWorkers = 1024;
constexpr int kDefaultRequestSeconds = 60;
// A worker of a user who sent nothing for this long ends.
constexpr int kDefaultIdleSeconds = 5;
// A worker ends after this many requests: a new one costs about 0.5 ms of
// the machine's time, nothing beside 500 requests.
constexpr int kDefaultMaxRequests = 500;
// The master kills a worker this long after its own limit should have ended
// it: a worker stuck where its own timer cannot end it.
constexpr int kKillGraceSeconds = 5;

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

// "user:group", "user" or ":group", each a name or a number.
bool Parse_Owner(const char *pszText, uid_t *pidUser, gid_t *pidGroup) {
  const char *pszColon = strchr(pszText, ':');
  const std::string strUser(
      pszText, pszColon != nullptr ? static_cast<size_t>(pszColon - pszText) : strlen(pszText));
  if (!strUser.empty()) {
    const struct passwd *ptUser = getpwnam(strUser.c_str());
    int iNumber = 0;
    if (ptUser != nullptr) {
      *pidUser = ptUser->pw_uid;
    } else if (Parse_Count(strUser.c_str(), 0, INT_MAX, &iNumber)) {
      *pidUser = static_cast<uid_t>(iNumber);
    } else {
      return false;
    }
  }
  if (pszColon != nullptr && pszColon[1] != '\0') {
    const struct group *ptGroup = getgrnam(pszColon + 1);
    int iNumber = 0;
    if (ptGroup != nullptr) {
      *pidGroup = ptGroup->gr_gid;
    } else if (Parse_Count(pszColon + 1, 0, INT_MAX, &iNumber)) {
      *pidGroup = static_cast<gid_t>(iNumber);
    } else {
      return false;
    }
  }
  return true;
}

bool Parse_Mode(const char *pszText, mode_t *pidMode) {
  if (*pszText < '0' || *pszText > '7') return false;
  char *pszEnd = nullptr;
  const unsigned long nMode = strtoul(pszText, &pszEnd, 8);
  if (*pszEnd != '\0' || nMode > 0777) return false;
  *pidMode = static_cast<mode_t>(nMode);
  return true;
}

// The options that take a count, with its range.
struct Count_Option {
  const char *pszName;  // with its "="
  int nLeast;
  int nMost;
  int Options::*pnField;
};
constexpr Count_Option kCountOptions[] = {
    {"--workers=", 1, kMaxWorkers, &Options::nWorkers},
    {"--request-seconds=", 1, 86400, &Options::nRequestSeconds},
    {"--workers-per-user=", 1, kMaxWorkers, &Options::nWorkersPerUser},
    {"--idle-seconds=", 1, 86400, &Options::nIdleSeconds},
    {"--max-requests=", 1, INT_MAX, &Options::nMaxRequests},
};

bool Parse_Options(int argc, char **argv, Options &oOptions) {
  for (int i = 1; i < argc; ++i) {
    const char *pszArg = argv[i];
    bool bCounted = false;
    for (const Count_Option &tOption : kCountOptions) {
      const size_t cbName = strlen(tOption.pszName);
      if (strncmp(pszArg, tOption.pszName, cbName) == 0) {
        bCounted = Parse_Count(pszArg + cbName, tOption.nLeast, tOption.nMost,
                               &(oOptions.*tOption.pnField));
        break;
      }
    }
    if (bCounted) continue;
    if (strncmp(pszArg, "--listen=", 9) == 0 && pszArg[9] == '/' &&
        strlen(pszArg + 9) < sizeof(sockaddr_un::sun_path)) {
      oOptions.pszListen = pszArg + 9;
      continue;
    }
    if (strncmp(pszArg, "--socket-owner=", 15) == 0 &&
        Parse_Owner(pszArg + 15, &oOptions.idSocketUser, &oOptions.idSocketGroup)) {
      continue;
    }
    if (strncmp(pszArg, "--socket-mode=", 14) == 0 &&
        Parse_Mode(pszArg + 14, &oOptions.idSocketMode)) {
      continue;
    }
    fprintf(stderr,
            "txt_editor: unknown or out-of-range argument \"%s\" (--workers=1..%d, "
            "--workers-per-user=1..%d, --request-seconds=1..86400, --idle-seconds=1..86400, "
            "--max-requests=1.., --listen=/absolute/path, --socket-owner=USER:GROUP, "
            "--socket-mode=0660)\n",
            pszArg, kMaxWorkers, kMaxWorkers);
    return false;
  }
  if (oOptions.nWorkersPerUser == 0 || oOptions.nWorkersPerUser > oOptions.nWorkers) {
    oOptions.nWorkersPerUser = oOptions.nWorkers;
  }
  return true;
}

bool Has_Listen_Argument(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--listen=", 9) == 0) return true;
  }
  return false;
}

// Makes the listening socket that --listen names: its folder if missing
// (root's, 0755), the socket with its mode from the start (the umask at
// bind) and then its owner (never through a link that took its place). A
// socket left at the path by a responder that is gone is replaced; one
// that a running responder listens on, or anything else at the path, is
// not. -1 when it cannot be made (told on standard error).
int Make_Listening_Socket(const Options &oOptions) {
  const char *pszPath = oOptions.pszListen;
  const std::string strFolder(pszPath, static_cast<size_t>(strrchr(pszPath, '/') - pszPath));
  if (!strFolder.empty() && mkdir(strFolder.c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "txt_editor: cannot make the folder %s: %s\n", strFolder.c_str(),
            strerror(errno));
    return -1;
  }
  struct sockaddr_un tAddress;
  memset(&tAddress, 0, sizeof tAddress);
  tAddress.sun_family = AF_UNIX;
  memcpy(tAddress.sun_path, pszPath, strlen(pszPath));
  struct stat tExisting;
  if (lstat(pszPath, &tExisting) == 0) {
    if (!S_ISSOCK(tExisting.st_mode)) {
      fprintf(stderr, "txt_editor: %s exists and is not a socket\n", pszPath);
      return -1;
    }
    const int fdProbe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool bInUse =
        fdProbe >= 0 &&
        connect(fdProbe, reinterpret_cast<struct sockaddr *>(&tAddress), sizeof tAddress) == 0;
    if (fdProbe >= 0) close(fdProbe);
    if (bInUse) {
      fprintf(stderr, "txt_editor: a responder already listens on %s\n", pszPath);
      return -1;
    }
    unlink(pszPath);
  }
  const int fdListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fdListen < 0) {
    fprintf(stderr, "txt_editor: cannot make a socket: %s\n", strerror(errno));
    return -1;
  }
  const mode_t idBefore = umask(static_cast<mode_t>(~oOptions.idSocketMode & 0777));
  const int iBound =
      bind(fdListen, reinterpret_cast<struct sockaddr *>(&tAddress), sizeof tAddress);
  const int iBindError = errno;
  umask(idBefore);
  if (iBound != 0 ||
      fchownat(AT_FDCWD, pszPath, oOptions.idSocketUser, oOptions.idSocketGroup,
               AT_SYMLINK_NOFOLLOW) != 0 ||
      listen(fdListen, SOMAXCONN) != 0) {
    fprintf(stderr, "txt_editor: cannot listen on %s: %s\n", pszPath,
            strerror(iBound != 0 ? iBindError : errno));
    close(fdListen);
    return -1;
  }
  return fdListen;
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
  int fdConnection = -1;
  uint16_t idRequest = 0;
};
Worker_Timer_State g_oTimer;

// A complete reply of its own for a request whose time ran out before any
// of its reply was sent. Nothing else has written to the connection yet,
// and it is written with write(2).
void Write_Timeout_Reply() {
  TEXT_EDITOR::Write_Fcgi_Status_Reply(
      g_oTimer.fdConnection, g_oTimer.idRequest,
      g_oTimer.bReading != 0 ? "Status: 408 Request Timeout\r\nContent-Type: text/plain; "
                               "charset=UTF-8\r\n\r\nThe request was not received in time.\n"
                             : "Status: 503 Service Unavailable\r\nContent-Type: text/plain; "
                               "charset=UTF-8\r\n\r\nThe request took longer than its limit.\n");
}

void On_Worker_Timeout(int /*iSignal*/) {
  TEXT_EDITOR::Remove_Noted_Temp_File();
  if (g_oTimer.bHaveRequest != 0 && g_oTimer.bSent == 0) Write_Timeout_Reply();
  _exit(3);
}

// The reply's bytes wait in a buffer of the worker's own: its first ones
// until the buffer is full, so that a request that runs out of time before
// its reply is whole can still be answered with an error of its own, and
// later ones so that small pieces leave in large records.
struct Fcgi_Reply {
  int fd = -1;
  uint16_t idRequest = 0;
  size_t cbHeld = 0;
  char aHeld[65528];
};

bool Flush_Held(Fcgi_Reply &oReply) {
  g_oTimer.bSent = 1;
  const size_t cbHeld = oReply.cbHeld;
  oReply.cbHeld = 0;
  return cbHeld == 0 || TEXT_EDITOR::Write_Fcgi_Records(oReply.fd, TEXT_EDITOR::kFcgiStdout,
                                                        oReply.idRequest, oReply.aHeld, cbHeld);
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
  return TEXT_EDITOR::Write_Fcgi_Records(oReply.fd, TEXT_EDITOR::kFcgiStdout, oReply.idRequest,
                                         pData, cbData);
}

// The rest of the reply, the stream's end and the end record, in one write
// when what is held fits in one record.
bool Finish_Reply(Fcgi_Reply &oReply) {
  g_oTimer.bSent = 1;
  unsigned char aHeader[TEXT_EDITOR::kFcgiHeaderBytes];
  unsigned char aTail[TEXT_EDITOR::kFcgiHeaderBytes + 16];
  const uint16_t idRequest = oReply.idRequest;
  aHeader[0] = aTail[0] = 1;
  aHeader[1] = aTail[1] = TEXT_EDITOR::kFcgiStdout;
  aHeader[2] = aTail[2] = static_cast<unsigned char>(idRequest >> 8);
  aHeader[3] = aTail[3] = static_cast<unsigned char>(idRequest & 0xff);
  aHeader[4] = static_cast<unsigned char>(oReply.cbHeld >> 8);
  aHeader[5] = static_cast<unsigned char>(oReply.cbHeld & 0xff);
  aHeader[6] = aHeader[7] = 0;
  aTail[4] = aTail[5] = aTail[6] = aTail[7] = 0;
  TEXT_EDITOR::Fcgi_End_Record(idRequest, 0, aTail + TEXT_EDITOR::kFcgiHeaderBytes);
  const size_t cbHeld = oReply.cbHeld;
  oReply.cbHeld = 0;
  if (cbHeld == 0) return TEXT_EDITOR::Write_Fully(oReply.fd, aTail, sizeof aTail);
  struct iovec atParts[3] = {
      {aHeader, sizeof aHeader}, {oReply.aHeld, cbHeld}, {aTail, sizeof aTail}};
  const size_t cbAll = sizeof aHeader + cbHeld + sizeof aTail;
  ssize_t nWritten;
  do {
    nWritten = writev(oReply.fd, atParts, 3);
  } while (nWritten < 0 && errno == EINTR);
  if (nWritten == static_cast<ssize_t>(cbAll)) return true;
  if (nWritten < 0) return false;
  // A partial write: the rest byte by part.
  size_t cbDone = static_cast<size_t>(nWritten);
  for (const struct iovec &tPart : atParts) {
    if (cbDone >= tPart.iov_len) {
      cbDone -= tPart.iov_len;
      continue;
    }
    if (!TEXT_EDITOR::Write_Fully(oReply.fd, static_cast<char *>(tPart.iov_base) + cbDone,
                                  tPart.iov_len - cbDone)) {
      return false;
    }
    cbDone = 0;
  }
  return true;
}

// A line for the web server's error log. The timer's handler writes to the
// same connection, so the timer waits while a line is being written: the
// handler never writes inside a record.
bool Write_Fcgi_Stderr(void *pContext, const char *pData, size_t cbData) {
  const Fcgi_Reply &oReply = *static_cast<const Fcgi_Reply *>(pContext);
  sigset_t tAlarm, tBefore;
  sigemptyset(&tAlarm);
  sigaddset(&tAlarm, SIGALRM);
  sigprocmask(SIG_BLOCK, &tAlarm, &tBefore);
  const bool bWritten =
      cbData == 0 || TEXT_EDITOR::Write_Fcgi_Records(oReply.fd, TEXT_EDITOR::kFcgiStderr,
                                                     oReply.idRequest, pData, cbData);
  sigprocmask(SIG_SETMASK, &tBefore, nullptr);
  return bWritten;
}

ssize_t Read_Fcgi(void *pContext, char *pBuffer, size_t cbBuffer) {
  TEXT_EDITOR::Fcgi_Body_Reader &oBody = *static_cast<TEXT_EDITOR::Fcgi_Body_Reader *>(pContext);
  g_oTimer.bReading = 1;
  const ssize_t nRead = oBody.Read(pBuffer, cbBuffer);
  g_oTimer.bReading = 0;
  return nRead;
}

const char *Fcgi_Param(void *pContext, const char *pszName) {
  return static_cast<const TEXT_EDITOR::Fcgi_Params *>(pContext)->Get(pszName);
}

constexpr const char kParamsTooLarge[] =
    "Status: 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=UTF-8\r\n\r\nThe request's parameters are too large.\n";

// What a worker tells the master on its channel: it waits for a connection
// again (after the request it serves now, which it finishes first).
constexpr char kWorkerIdle = 'I';

void Tell_Idle(int fdChannel) {
  const char cIdle = kWorkerIdle;
  (void)send(fdChannel, &cIdle, 1, MSG_NOSIGNAL);
}

// Serves the request whose head was read: the CGI variables from its
// parameters, the body from the bytes past the head and the connection,
// the reply into the connection; then the connection is closed.
void Serve_Connection(int fd, const unsigned char *pBytes, size_t cbHave,
                      TEXT_EDITOR::Fcgi_Head &oHead, void (*pfnHandle)(), int fdTellIdle) {
  static Fcgi_Reply oReply;
  oReply.fd = fd;
  oReply.idRequest = oHead.idRequest;
  oReply.cbHeld = 0;
  g_oTimer.fdConnection = fd;
  g_oTimer.idRequest = oHead.idRequest;
  g_oTimer.bSent = 0;
  g_oTimer.bHaveRequest = 1;

  TEXT_EDITOR::Fcgi_Params oParams;
  if (!oParams.Parse(oHead.strParams)) {
    close(fd);
    return;
  }
  TEXT_EDITOR::Set_Request_Vars(Fcgi_Param, &oParams);
  TEXT_EDITOR::Fcgi_Body_Reader oBodyReader(fd, oHead.idRequest, pBytes + oHead.cbHead,
                                            cbHave - oHead.cbHead);
  TEXT_EDITOR::Body_Source oBody;
  oBody.pfnRead = Read_Fcgi;
  oBody.pContext = &oBodyReader;
  TEXT_EDITOR::Set_Request_Body(oBody);
  TEXT_EDITOR::Reply_Sink oSink;
  oSink.pfnWrite = Write_Fcgi;
  oSink.pContext = &oReply;
  TEXT_EDITOR::Set_Reply_Sink(oSink);
  TEXT_EDITOR::Notice_Sink oNotices;
  oNotices.pfnWrite = Write_Fcgi_Stderr;
  oNotices.pContext = &oReply;
  TEXT_EDITOR::Set_Notice_Sink(oNotices);

  pfnHandle();
  TEXT_EDITOR::End_Request();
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
  if (fdTellIdle >= 0 && !TEXT_EDITOR::Identity_Switch_Failed()) Tell_Idle(fdTellIdle);
  close(fd);
}

// ---------------------------------------------------------------------------
// The worker

// A connection handed from the master to a worker: the time it was
// accepted and the bytes the master read of it (its whole head and maybe
// the start of its body), the descriptor beside it.
struct Handoff_Header {
  int64_t iAcceptedMs;
  uint32_t cbBytes;
  uint32_t uReserved;
};

// The head's bytes as the master handed them over.
constexpr size_t kMaxHandedBytes = TEXT_EDITOR::kMaxFcgiHeadBytes + 1;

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

// Serves the connections that the master hands over on fdChannel, all of
// one user's, one at a time; never returns. Between two requests the
// worker is root again, holds none of the request's buffers and has
// overwritten the text they held. It ends when the master closes the
// channel, after its nMaxRequests-th request, or (SIGTERM) while it waits.
[[noreturn]] void Worker_Main(int fdChannel, const Options &oOptions, bool bWarm, void (*pfnWarm)(),
                              void (*pfnHandle)()) {
  signal(SIGTERM, SIG_DFL);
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
  // Every block the heap takes back is overwritten there and then (the
  // large ones go back to the kernel, which clears them), so that no text
  // of a request stays in the worker's memory for the next one.
  mallopt(M_PERTURB, 0x5a);
  const TEXT_EDITOR::Process_Identity oRoot = TEXT_EDITOR::Look_Up_Root();
  // The user's account and the shares are looked up once, not for every
  // request (again when their files change).
  TEXT_EDITOR::Keep_Between_Requests();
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

    Handoff_Header tHeader;
    struct iovec atParts[2] = {{&tHeader, sizeof tHeader}, {aBytes, sizeof aBytes}};
    union {
      struct cmsghdr tAlign;
      char aSpace[CMSG_SPACE(sizeof(int))];
    } uControl;
    struct msghdr tMessage;
    memset(&tMessage, 0, sizeof tMessage);
    tMessage.msg_iov = atParts;
    tMessage.msg_iovlen = 2;
    tMessage.msg_control = uControl.aSpace;
    tMessage.msg_controllen = sizeof uControl.aSpace;
    const ssize_t cbMessage = recvmsg(fdChannel, &tMessage, MSG_CMSG_CLOEXEC);
    if (cbMessage < 0 && errno == EINTR) continue;
    if (cbMessage <= 0) _exit(0);
    int fdConnection = -1;
    for (struct cmsghdr *ptControl = CMSG_FIRSTHDR(&tMessage); ptControl != nullptr;
         ptControl = CMSG_NXTHDR(&tMessage, ptControl)) {
      if (ptControl->cmsg_level == SOL_SOCKET && ptControl->cmsg_type == SCM_RIGHTS) {
        memcpy(&fdConnection, CMSG_DATA(ptControl), sizeof fdConnection);
      }
    }
    // The master alone writes here; anything else than one connection with
    // its bytes is a fault of the responder's own.
    if (fdConnection < 0 || (tMessage.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
        static_cast<size_t>(cbMessage) < sizeof tHeader ||
        tHeader.cbBytes != static_cast<size_t>(cbMessage) - sizeof tHeader) {
      _exit(1);
    }
    const size_t cbHave = tHeader.cbBytes;
    const int iFlags = fcntl(fdConnection, F_GETFL);
    if (iFlags >= 0) fcntl(fdConnection, F_SETFL, iFlags & ~O_NONBLOCK);
    Set_Time_Limit(tHeader.iAcceptedMs, oOptions.nRequestSeconds);
    {
      TEXT_EDITOR::Fcgi_Head oHead;
      // The worker's last request tells the master nothing: it ends.
      const int fdTellIdle = nServed + 1 < oOptions.nMaxRequests ? fdChannel : -1;
      if (TEXT_EDITOR::Scan_Fcgi_Head(oHead, aBytes, cbHave) ==
          TEXT_EDITOR::Fcgi_Head_Result::kDone) {
        Serve_Connection(fdConnection, aBytes, cbHave, oHead, pfnHandle, fdTellIdle);
      } else {
        if (fdTellIdle >= 0) Tell_Idle(fdTellIdle);
        close(fdConnection);
      }
      Clear_Time_Limit();
      if (!oHead.strParams.empty()) explicit_bzero(&oHead.strParams[0], oHead.strParams.size());
    }
    g_oTimer.bHaveRequest = 0;
    g_oTimer.bSent = 0;
    g_oTimer.bReading = 0;
    g_oTimer.fdConnection = -1;
    explicit_bzero(aBytes, cbHave);
    TEXT_EDITOR::Reset_Request_State();
    // A switch to the user failed in this request: the worker ends, and
    // the master starts a fresh one.
    if (TEXT_EDITOR::Identity_Switch_Failed()) _exit(1);
    // Root again, or the worker ends: it never waits for another request
    // with anything of this one's identity.
    if (TEXT_EDITOR::Apply_Identity(oRoot) != 0 || geteuid() != 0 || getegid() != 0) _exit(1);
    if (++nServed >= oOptions.nMaxRequests) _exit(0);
  }
}

// ---------------------------------------------------------------------------
// The master

// A worker as the master knows it. A worker belongs to no user until its
// first connection (a spare, forked ahead), then to that user for good.
struct Worker {
  pid_t idPid = 0;
  int fdChannel = -1;
  bool bAssigned = false;
  std::string strUser;
  bool bIdle = false;
  bool bEnding = false;  // its channel is closed: it ends after its request
  bool bKilled = false;
  int64_t iBusySinceMs = 0;  // the connection's time, while it serves one
  int64_t iIdleSinceMs = 0;
};

// A connection the master holds: its head being read, waiting for a worker
// of its user, or (refused) being drained before it is closed.
struct Connection {
  enum class State { kReading, kQueued, kLingering };
  int fd = -1;
  State eState = State::kReading;
  int64_t iAcceptedMs = 0;
  int64_t iLingerUntilMs = 0;
  bool bWatched = false;  // in the master's epoll set
  std::unique_ptr<unsigned char[]> upBytes;
  size_t cbRoom = 0;
  size_t cbHave = 0;
  TEXT_EDITOR::Fcgi_Head oHead;
  std::string strUser;  // once queued: REMOTE_USER, or empty
};

// A worker of the program before a restart, still at its request: the
// master kills it as it would its own once its time is past.
struct Adopted_Worker {
  pid_t idPid;
  int64_t iSinceMs;
  bool bKilled;
};

// Connections whose head is being read or that wait for a worker, at most;
// more wait in the socket's queue.
constexpr size_t kMaxHeldConnections = 512;
// Spare workers kept forked ahead, pool room permitting.
constexpr size_t kSpareWorkers = 2;
// How long a restart waits for the heads that are still arriving.
constexpr int64_t kRestartGraceMs = 2000;

struct Master {
  int fdListen = -1;
  int fdSignals = -1;
  int fdEpoll = -1;
  bool bAccepting = false;
  char **argv = nullptr;
  std::string strProgram;  // the program's path when it started
  Options oOptions;
  void (*pfnWarm)() = nullptr;
  void (*pfnHandle)() = nullptr;
  std::vector<std::unique_ptr<Worker>> vecWorkers;
  std::vector<std::unique_ptr<Connection>> vecConnections;  // in arrival order
  std::vector<Adopted_Worker> vecAdopted;
  bool bStopping = false;
  bool bRestarting = false;
  int64_t iRestartAtMs = 0;
};

// The epoll data of the listening socket and the signals; a connection's
// and a worker's channel are told apart by their descriptor.
constexpr uint64_t kTagListen = UINT64_MAX;
constexpr uint64_t kTagSignals = UINT64_MAX - 1;
constexpr uint64_t kTagHandled = UINT64_MAX - 2;

void Watch(Master &oMaster, int fd, uint64_t uTag) {
  struct epoll_event tEvent;
  memset(&tEvent, 0, sizeof tEvent);
  tEvent.events = EPOLLIN;
  tEvent.data.u64 = uTag;
  epoll_ctl(oMaster.fdEpoll, EPOLL_CTL_ADD, fd, &tEvent);
}

void Unwatch(Master &oMaster, int fd) { epoll_ctl(oMaster.fdEpoll, EPOLL_CTL_DEL, fd, nullptr); }

void Set_Accepting(Master &oMaster, bool bAccepting) {
  if (oMaster.bAccepting == bAccepting) return;
  oMaster.bAccepting = bAccepting;
  if (bAccepting) {
    Watch(oMaster, oMaster.fdListen, kTagListen);
  } else {
    Unwatch(oMaster, oMaster.fdListen);
  }
}

// A connection is watched only while the master waits for more of it: most
// heads are there whole when the connection is accepted.
void Watch_Connection(Master &oMaster, Connection &oConnection, bool bWatch) {
  if (oConnection.bWatched == bWatch) return;
  oConnection.bWatched = bWatch;
  if (bWatch) {
    Watch(oMaster, oConnection.fd, static_cast<uint64_t>(oConnection.fd));
  } else {
    Unwatch(oMaster, oConnection.fd);
  }
}

void Drop_Connection(Master &oMaster, size_t iConnection) {
  Connection &oConnection = *oMaster.vecConnections[iConnection];
  Watch_Connection(oMaster, oConnection, false);
  close(oConnection.fd);
  if (oConnection.cbHave > 0) explicit_bzero(oConnection.upBytes.get(), oConnection.cbHave);
  if (!oConnection.oHead.strParams.empty()) {
    explicit_bzero(&oConnection.oHead.strParams[0], oConnection.oHead.strParams.size());
  }
  oMaster.vecConnections.erase(oMaster.vecConnections.begin() +
                               static_cast<ptrdiff_t>(iConnection));
}

// Tells a worker to end: it ends at once if it waits, after its request if
// it serves one. It counts in the pool until it is gone.
void End_Worker(Master &oMaster, Worker &oWorker) {
  if (oWorker.bEnding) return;
  oWorker.bEnding = true;
  oWorker.bIdle = false;
  if (oWorker.fdChannel >= 0) {
    Unwatch(oMaster, oWorker.fdChannel);
    close(oWorker.fdChannel);
    oWorker.fdChannel = -1;
  }
}

// Forks a worker; bWarm for a spare, which nothing waits for. Null when
// the fork failed (tried again later).
Worker *Start_Worker(Master &oMaster, bool bWarm) {
  int afdPair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, afdPair) != 0) {
    fprintf(stderr, "txt_editor: cannot start a worker: %s\n", strerror(errno));
    return nullptr;
  }
  // Room for the largest head the master hands over, beside its header.
  const int cbRoom = static_cast<int>(kMaxHandedBytes + 4096);
  setsockopt(afdPair[0], SOL_SOCKET, SO_SNDBUFFORCE, &cbRoom, sizeof cbRoom);
  setsockopt(afdPair[1], SOL_SOCKET, SO_RCVBUFFORCE, &cbRoom, sizeof cbRoom);
  fflush(stderr);
  const pid_t idPid = fork();
  if (idPid < 0) {
    fprintf(stderr, "txt_editor: cannot start a worker: %s\n", strerror(errno));
    close(afdPair[0]);
    close(afdPair[1]);
    return nullptr;
  }
  if (idPid == 0) {
    // The worker holds its channel and the standard streams, nothing else
    // of the master's: no other worker's channel, no other connection, not
    // the listening socket (which may be standard input).
    const int fdNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fdNull < 0 || dup2(afdPair[1], 3) != 3) _exit(1);
    if (oMaster.fdListen == STDIN_FILENO && dup2(fdNull, STDIN_FILENO) != STDIN_FILENO) _exit(1);
    close_range(4, ~0U, 0);
    fcntl(3, F_SETFD, FD_CLOEXEC);
    Worker_Main(3, oMaster.oOptions, bWarm, oMaster.pfnWarm, oMaster.pfnHandle);
  }
  close(afdPair[1]);
  fcntl(afdPair[0], F_SETFL, O_NONBLOCK);
  std::unique_ptr<Worker> upWorker(new Worker());
  upWorker->idPid = idPid;
  upWorker->fdChannel = afdPair[0];
  upWorker->bIdle = true;
  upWorker->iIdleSinceMs = Now_Ms();
  Watch(oMaster, afdPair[0], static_cast<uint64_t>(afdPair[0]));
  oMaster.vecWorkers.push_back(std::move(upWorker));
  return oMaster.vecWorkers.back().get();
}

// Hands a queued connection to an idle worker, which then belongs to the
// connection's user. False when the worker could not take it (it is then
// ended, and the connection stays queued).
bool Hand_Over(Master &oMaster, Worker &oWorker, size_t iConnection) {
  Connection &oConnection = *oMaster.vecConnections[iConnection];
  Handoff_Header tHeader;
  memset(&tHeader, 0, sizeof tHeader);
  tHeader.iAcceptedMs = oConnection.iAcceptedMs;
  tHeader.cbBytes = static_cast<uint32_t>(oConnection.cbHave);
  struct iovec atParts[2] = {{&tHeader, sizeof tHeader},
                             {oConnection.upBytes.get(), oConnection.cbHave}};
  union {
    struct cmsghdr tAlign;
    char aSpace[CMSG_SPACE(sizeof(int))];
  } uControl;
  memset(&uControl, 0, sizeof uControl);
  struct msghdr tMessage;
  memset(&tMessage, 0, sizeof tMessage);
  tMessage.msg_iov = atParts;
  tMessage.msg_iovlen = 2;
  tMessage.msg_control = uControl.aSpace;
  tMessage.msg_controllen = sizeof uControl.aSpace;
  struct cmsghdr *ptControl = CMSG_FIRSTHDR(&tMessage);
  ptControl->cmsg_level = SOL_SOCKET;
  ptControl->cmsg_type = SCM_RIGHTS;
  ptControl->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(ptControl), &oConnection.fd, sizeof(int));
  ssize_t cbSent;
  do {
    cbSent = sendmsg(oWorker.fdChannel, &tMessage, MSG_NOSIGNAL);
  } while (cbSent < 0 && errno == EINTR);
  if (cbSent != static_cast<ssize_t>(sizeof tHeader + oConnection.cbHave)) {
    End_Worker(oMaster, oWorker);
    return false;
  }
  oWorker.bAssigned = true;
  oWorker.strUser = oConnection.strUser;
  oWorker.bIdle = false;
  oWorker.iBusySinceMs = oConnection.iAcceptedMs;
  Drop_Connection(oMaster, iConnection);
  return true;
}

size_t Count_Spares(const Master &oMaster) {
  size_t nSpares = 0;
  for (const std::unique_ptr<Worker> &upWorker : oMaster.vecWorkers) {
    if (!upWorker->bAssigned && !upWorker->bEnding) ++nSpares;
  }
  return nSpares;
}

// Whether a queued connection found a worker: an idle one of its user's;
// else, within its user's share of the pool, a spare or a new one; else,
// with the pool full, an idle worker of another user's (or a spare) is
// ended to make room and the connection waits for the room.
bool Dispatch(Master &oMaster, size_t iConnection) {
  const std::string &strUser = oMaster.vecConnections[iConnection]->strUser;
  int nOfUser = 0;
  Worker *ptSpare = nullptr;
  Worker *ptOldestIdle = nullptr;
  bool bRoomComing = false;
  for (const std::unique_ptr<Worker> &upWorker : oMaster.vecWorkers) {
    Worker &oWorker = *upWorker;
    if (oWorker.bEnding) {
      bRoomComing = true;
      continue;
    }
    if (oWorker.bAssigned && oWorker.strUser == strUser) {
      if (oWorker.bIdle) return Hand_Over(oMaster, oWorker, iConnection);
      ++nOfUser;
      continue;
    }
    if (!oWorker.bIdle) continue;
    if (!oWorker.bAssigned) {
      if (ptSpare == nullptr) ptSpare = &oWorker;
    } else if (ptOldestIdle == nullptr || oWorker.iIdleSinceMs < ptOldestIdle->iIdleSinceMs) {
      ptOldestIdle = &oWorker;
    }
  }
  if (nOfUser >= oMaster.oOptions.nWorkersPerUser) return false;
  if (ptSpare != nullptr) return Hand_Over(oMaster, *ptSpare, iConnection);
  if (oMaster.vecWorkers.size() < static_cast<size_t>(oMaster.oOptions.nWorkers)) {
    Worker *ptWorker = Start_Worker(oMaster, false);
    return ptWorker != nullptr && Hand_Over(oMaster, *ptWorker, iConnection);
  }
  // One worker at a time makes room: a worker that is ending already will.
  if (ptOldestIdle != nullptr && !bRoomComing) End_Worker(oMaster, *ptOldestIdle);
  return false;
}

// Every queued connection, in arrival order, that can have a worker now;
// then the spares, when the pool has room.
void Dispatch_Queue(Master &oMaster) {
  for (size_t i = 0; i < oMaster.vecConnections.size();) {
    if (oMaster.vecConnections[i]->eState == Connection::State::kQueued && Dispatch(oMaster, i)) {
      continue;
    }
    ++i;
  }
  if (oMaster.bStopping || oMaster.bRestarting) return;
  while (Count_Spares(oMaster) < kSpareWorkers &&
         oMaster.vecWorkers.size() < static_cast<size_t>(oMaster.oOptions.nWorkers)) {
    if (Start_Worker(oMaster, true) == nullptr) break;
  }
}

void Refuse(Master &oMaster, Connection &oConnection, const char *pszReply, bool bEndRecord) {
  if (bEndRecord) {
    unsigned char aEnd[16];
    TEXT_EDITOR::Fcgi_End_Record(oConnection.oHead.idRequest, 3 /* FCGI_UNKNOWN_ROLE */, aEnd);
    (void)send(oConnection.fd, aEnd, sizeof aEnd, MSG_NOSIGNAL | MSG_DONTWAIT);
  } else {
    TEXT_EDITOR::Write_Fcgi_Status_Reply(oConnection.fd, oConnection.oHead.idRequest, pszReply);
  }
  // The client reads the reply rather than a reset: what it still sends
  // is read and dropped for a moment.
  shutdown(oConnection.fd, SHUT_WR);
  oConnection.eState = Connection::State::kLingering;
  oConnection.iLingerUntilMs = Now_Ms() + 1000;
  Watch_Connection(oMaster, oConnection, true);
}

// Reads what arrived of a connection's head; once it is whole, the
// connection waits for a worker of the user that REMOTE_USER names.
void Read_Connection(Master &oMaster, size_t iConnection) {
  Connection &oConnection = *oMaster.vecConnections[iConnection];
  if (oConnection.eState == Connection::State::kLingering) {
    char aDropped[16384];
    const ssize_t nRead = read(oConnection.fd, aDropped, sizeof aDropped);
    if (nRead == 0 || (nRead < 0 && errno != EAGAIN && errno != EINTR)) {
      Drop_Connection(oMaster, iConnection);
    }
    return;
  }
  while (true) {
    if (oConnection.cbRoom == oConnection.cbHave) {
      // The bytes move to a larger block; the old one is overwritten first.
      const size_t cbRoom =
          std::min(kMaxHandedBytes, std::max<size_t>(8192, 2 * oConnection.cbRoom));
      std::unique_ptr<unsigned char[]> upBytes(new unsigned char[cbRoom]);
      if (oConnection.cbHave > 0) {
        memcpy(upBytes.get(), oConnection.upBytes.get(), oConnection.cbHave);
        explicit_bzero(oConnection.upBytes.get(), oConnection.cbHave);
      }
      oConnection.upBytes = std::move(upBytes);
      oConnection.cbRoom = cbRoom;
    }
    const ssize_t nRead = read(oConnection.fd, oConnection.upBytes.get() + oConnection.cbHave,
                               oConnection.cbRoom - oConnection.cbHave);
    if (nRead < 0 && errno == EINTR) continue;
    if (nRead < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Watch_Connection(oMaster, oConnection, true);
      return;
    }
    if (nRead <= 0) {
      Drop_Connection(oMaster, iConnection);
      return;
    }
    oConnection.cbHave += static_cast<size_t>(nRead);
    switch (TEXT_EDITOR::Scan_Fcgi_Head(oConnection.oHead, oConnection.upBytes.get(),
                                        oConnection.cbHave)) {
      case TEXT_EDITOR::Fcgi_Head_Result::kMore:
        if (oConnection.cbHave < kMaxHandedBytes) continue;
        Refuse(oMaster, oConnection, kParamsTooLarge, false);
        return;
      case TEXT_EDITOR::Fcgi_Head_Result::kTooLarge:
        Refuse(oMaster, oConnection, kParamsTooLarge, false);
        return;
      case TEXT_EDITOR::Fcgi_Head_Result::kNotResponder:
        Refuse(oMaster, oConnection, nullptr, true);
        return;
      case TEXT_EDITOR::Fcgi_Head_Result::kBad:
        Drop_Connection(oMaster, iConnection);
        return;
      case TEXT_EDITOR::Fcgi_Head_Result::kDone: {
        TEXT_EDITOR::Fcgi_Params oParams;
        if (!oParams.Parse(oConnection.oHead.strParams)) {
          Drop_Connection(oMaster, iConnection);
          return;
        }
        const char *pszUser = oParams.Get("REMOTE_USER");
        oConnection.strUser = pszUser != nullptr ? pszUser : "";
        oParams.Clear();
        Watch_Connection(oMaster, oConnection, false);
        oConnection.eState = Connection::State::kQueued;
        Dispatch(oMaster, iConnection);
        return;
      }
    }
  }
}

void Accept_Connections(Master &oMaster) {
  for (int i = 0; i < 64 && oMaster.vecConnections.size() < kMaxHeldConnections; ++i) {
    const int fd = accept4(oMaster.fdListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    std::unique_ptr<Connection> upConnection(new Connection());
    upConnection->fd = fd;
    upConnection->iAcceptedMs = Now_Ms();
    oMaster.vecConnections.push_back(std::move(upConnection));
    // Most heads are there with the connection.
    Read_Connection(oMaster, oMaster.vecConnections.size() - 1);
  }
}

// A worker's message: it waits for a connection again.
void Read_Worker(Master &oMaster, Worker &oWorker) {
  char aMessage[16];
  const ssize_t cbMessage = recv(oWorker.fdChannel, aMessage, sizeof aMessage, MSG_DONTWAIT);
  if (cbMessage < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (cbMessage <= 0) {
    // Gone, or going: it ended after its last request.
    End_Worker(oMaster, oWorker);
    return;
  }
  oWorker.bIdle = true;
  oWorker.iBusySinceMs = 0;
  oWorker.iIdleSinceMs = Now_Ms();
  if (oMaster.bStopping) End_Worker(oMaster, oWorker);
}

// Collects the workers that ended. One that ended before it had served
// anything with exit status 1 could not even set itself up: the spares are
// then not replaced before the next tick, so that a fault that ends every
// new worker does not make the master fork without pause.
bool Reap_Workers(Master &oMaster) {
  bool bSetupFailed = false;
  while (true) {
    int iStatus = 0;
    const pid_t idPid = waitpid(-1, &iStatus, WNOHANG);
    if (idPid <= 0) return bSetupFailed;
    for (size_t i = 0; i < oMaster.vecAdopted.size(); ++i) {
      if (oMaster.vecAdopted[i].idPid == idPid) {
        oMaster.vecAdopted.erase(oMaster.vecAdopted.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
    }
    for (size_t i = 0; i < oMaster.vecWorkers.size(); ++i) {
      Worker &oWorker = *oMaster.vecWorkers[i];
      if (oWorker.idPid != idPid) continue;
      if (WIFSIGNALED(iStatus) && !oMaster.bStopping && !oWorker.bKilled) {
        fprintf(stderr, "txt_editor: worker %d ended by signal %d\n", static_cast<int>(idPid),
                WTERMSIG(iStatus));
      }
      if (!oWorker.bAssigned && WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 1) {
        bSetupFailed = true;
      }
      End_Worker(oMaster, oWorker);
      oMaster.vecWorkers.erase(oMaster.vecWorkers.begin() + static_cast<ptrdiff_t>(i));
      break;
    }
  }
}

// The time limits: a worker still busy past its request's limit (and the
// grace of its own timer) is killed; a connection whose head has not
// arrived, or that waited for a worker, past its limit is dropped or
// answered 503; a drained one closed; a worker idle past its time ended.
void Tick(Master &oMaster) {
  const int64_t iNow = Now_Ms();
  const int64_t iRequestMs = static_cast<int64_t>(oMaster.oOptions.nRequestSeconds) * 1000;
  const int64_t iKillMs = iRequestMs + static_cast<int64_t>(kKillGraceSeconds) * 1000;
  const int64_t iIdleMs = static_cast<int64_t>(oMaster.oOptions.nIdleSeconds) * 1000;
  for (const std::unique_ptr<Worker> &upWorker : oMaster.vecWorkers) {
    Worker &oWorker = *upWorker;
    if (!oWorker.bIdle && oWorker.iBusySinceMs != 0 && !oWorker.bKilled &&
        iNow - oWorker.iBusySinceMs > iKillMs) {
      fprintf(stderr, "txt_editor: worker %d is past its time limit; killed\n",
              static_cast<int>(oWorker.idPid));
      kill(oWorker.idPid, SIGKILL);
      oWorker.bKilled = true;
    }
    if (oWorker.bIdle && oWorker.bAssigned && iNow - oWorker.iIdleSinceMs > iIdleMs) {
      End_Worker(oMaster, oWorker);
    }
  }
  for (Adopted_Worker &tAdopted : oMaster.vecAdopted) {
    if (!tAdopted.bKilled && iNow - tAdopted.iSinceMs > iKillMs) {
      kill(tAdopted.idPid, SIGKILL);
      tAdopted.bKilled = true;
    }
  }
  for (size_t i = 0; i < oMaster.vecConnections.size();) {
    Connection &oConnection = *oMaster.vecConnections[i];
    const bool bRestartCut = oMaster.bRestarting &&
                             oConnection.eState == Connection::State::kReading &&
                             iNow - oMaster.iRestartAtMs > kRestartGraceMs;
    if (oConnection.eState == Connection::State::kLingering && iNow < oConnection.iLingerUntilMs) {
      ++i;
      continue;
    }
    if (oConnection.eState != Connection::State::kLingering &&
        iNow - oConnection.iAcceptedMs <= iRequestMs && !bRestartCut) {
      ++i;
      continue;
    }
    if (oConnection.eState == Connection::State::kQueued) {
      TEXT_EDITOR::Write_Fcgi_Status_Reply(
          oConnection.fd, oConnection.oHead.idRequest,
          "Status: 503 Service Unavailable\r\nContent-Type: text/plain; "
          "charset=UTF-8\r\n\r\nThe request took longer than its limit.\n");
    }
    Drop_Connection(oMaster, i);
  }
}

// SIGTERM: no more connections are taken; those not yet at a worker are
// closed, waiting workers end at once, busy ones after their request.
void Stop(Master &oMaster) {
  if (oMaster.bStopping) return;
  oMaster.bStopping = true;
  Set_Accepting(oMaster, false);
  while (!oMaster.vecConnections.empty()) Drop_Connection(oMaster, 0);
  for (const std::unique_ptr<Worker> &upWorker : oMaster.vecWorkers) {
    if (upWorker->bIdle) End_Worker(oMaster, *upWorker);
  }
}

// The children this process has when it starts: after a restart, the
// workers of the program before it that are still at a request.
void Adopt_Workers(Master &oMaster) {
  char szPath[64];
  snprintf(szPath, sizeof szPath, "/proc/self/task/%d/children", static_cast<int>(getpid()));
  FILE *pChildren = fopen(szPath, "re");
  if (pChildren == nullptr) return;
  long idPid = 0;
  const int64_t iNow = Now_Ms();
  while (fscanf(pChildren, "%ld", &idPid) == 1) {
    oMaster.vecAdopted.push_back({static_cast<pid_t>(idPid), iNow, false});
  }
  fclose(pChildren);
}

// SIGHUP: the program starts again in this process, on the same listening
// socket, from the file it was started from (a new program, if the file
// was replaced). First no more connections are taken (they wait in the
// socket's queue), the waiting workers end, and the connections the
// master holds go to workers (heads still arriving after a grace are
// dropped); busy workers finish their request under the new program.
void Begin_Restart(Master &oMaster) {
  if (oMaster.bRestarting || oMaster.bStopping) return;
  oMaster.bRestarting = true;
  oMaster.iRestartAtMs = Now_Ms();
  Set_Accepting(oMaster, false);
}

// Once the master holds no connection. If the program cannot be started,
// this one serves on.
void Finish_Restart(Master &oMaster) {
  for (const std::unique_ptr<Worker> &upWorker : oMaster.vecWorkers) {
    End_Worker(oMaster, *upWorker);
  }
  std::vector<std::string> vecEnvironment;
  for (char **ppszVar = environ; *ppszVar != nullptr; ++ppszVar) {
    if (strncmp(*ppszVar, "LISTEN_", 7) != 0) vecEnvironment.push_back(*ppszVar);
  }
  vecEnvironment.push_back("LISTEN_FDS=1");
  vecEnvironment.push_back("LISTEN_PID=" + std::to_string(getpid()));
  std::vector<char *> vecEnvp;
  for (std::string &strVar : vecEnvironment) vecEnvp.push_back(&strVar[0]);
  vecEnvp.push_back(nullptr);

  // The socket goes to descriptor 3, as systemd hands it over.
  const int fdKept3 = oMaster.fdListen != 3 ? fcntl(3, F_DUPFD_CLOEXEC, 10) : -1;
  if (oMaster.fdListen != 3 && dup2(oMaster.fdListen, 3) != 3) {
    fprintf(stderr, "txt_editor: cannot restart: %s\n", strerror(errno));
  } else {
    fcntl(3, F_SETFD, 0);
    fflush(stderr);
    execve(oMaster.strProgram.c_str(), oMaster.argv, vecEnvp.data());
    fprintf(stderr, "txt_editor: cannot restart %s: %s\n", oMaster.strProgram.c_str(),
            strerror(errno));
  }
  if (oMaster.fdListen == 3) {
    fcntl(3, F_SETFD, FD_CLOEXEC);
  } else if (fdKept3 >= 0) {
    dup2(fdKept3, 3);
    close(fdKept3);
  } else {
    close(3);
  }
  oMaster.bRestarting = false;
  Set_Accepting(oMaster, true);
}

Worker *Worker_Of_Channel(Master &oMaster, int fd) {
  for (const std::unique_ptr<Worker> &upWorker : oMaster.vecWorkers) {
    if (upWorker->fdChannel == fd) return upWorker.get();
  }
  return nullptr;
}

int Run_Master(int fdListen, char **argv, const Options &oOptions, void (*pfnWarm)(),
               void (*pfnHandle)()) {
  Load_Name_Services();
  Master oMaster;
  oMaster.argv = argv;
  char szProgram[PATH_MAX];
  const ssize_t cbProgram = readlink("/proc/self/exe", szProgram, sizeof szProgram - 1);
  if (cbProgram > 0) oMaster.strProgram.assign(szProgram, static_cast<size_t>(cbProgram));
  Adopt_Workers(oMaster);
  oMaster.fdListen = fdListen;
  oMaster.oOptions = oOptions;
  oMaster.pfnWarm = pfnWarm;
  oMaster.pfnHandle = pfnHandle;
  const int iFlags = fcntl(fdListen, F_GETFL);
  if (iFlags < 0 || fcntl(fdListen, F_SETFL, iFlags | O_NONBLOCK) != 0) {
    fprintf(stderr, "txt_editor: cannot set up the listening socket: %s\n", strerror(errno));
    return 1;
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
  oMaster.fdEpoll = epoll_create1(EPOLL_CLOEXEC);
  if (oMaster.fdSignals < 0 || oMaster.fdEpoll < 0) {
    fprintf(stderr, "txt_editor: cannot watch signals: %s\n", strerror(errno));
    return 1;
  }
  Watch(oMaster, oMaster.fdSignals, kTagSignals);
  Set_Accepting(oMaster, true);
  Dispatch_Queue(oMaster);

  int64_t iLastTickMs = Now_Ms();
  while (!oMaster.bStopping || !oMaster.vecWorkers.empty() || !oMaster.vecAdopted.empty()) {
    struct epoll_event atEvents[64];
    const int nReady =
        epoll_wait(oMaster.fdEpoll, atEvents, 64, oMaster.vecConnections.empty() ? 1000 : 100);
    if (nReady < 0 && errno != EINTR) break;
    bool bSetupFailed = false;
    // The workers' news first: a connection that arrived with it finds the
    // worker that has just become free.
    for (int i = 0; i < nReady; ++i) {
      const uint64_t uTag = atEvents[i].data.u64;
      if (uTag == kTagSignals || uTag == kTagListen) continue;
      if (Worker *ptWorker = Worker_Of_Channel(oMaster, static_cast<int>(uTag))) {
        Read_Worker(oMaster, *ptWorker);
        atEvents[i].data.u64 = kTagHandled;
      }
    }
    for (int i = 0; i < nReady; ++i) {
      const uint64_t uTag = atEvents[i].data.u64;
      if (uTag == kTagHandled) continue;
      if (uTag == kTagSignals) {
        struct signalfd_siginfo tInfo;
        while (read(oMaster.fdSignals, &tInfo, sizeof tInfo) ==
               static_cast<ssize_t>(sizeof tInfo)) {
          if (tInfo.ssi_signo == SIGTERM || tInfo.ssi_signo == SIGINT) Stop(oMaster);
          if (tInfo.ssi_signo == SIGHUP) Begin_Restart(oMaster);
        }
        bSetupFailed = Reap_Workers(oMaster) || bSetupFailed;
      } else if (uTag == kTagListen) {
        if (oMaster.bAccepting) Accept_Connections(oMaster);
      } else {
        const int fd = static_cast<int>(uTag);
        for (size_t j = 0; j < oMaster.vecConnections.size(); ++j) {
          if (oMaster.vecConnections[j]->fd == fd) {
            Read_Connection(oMaster, j);
            break;
          }
        }
      }
    }
    if (oMaster.bRestarting) {
      // No worker waits idle for the program that is going.
      for (const std::unique_ptr<Worker> &upWorker : oMaster.vecWorkers) {
        if (upWorker->bIdle) {
          bool bWanted = false;
          for (const std::unique_ptr<Connection> &upConnection : oMaster.vecConnections) {
            bWanted = bWanted || (upConnection->eState == Connection::State::kQueued);
          }
          if (!bWanted) End_Worker(oMaster, *upWorker);
        }
      }
    }
    if (!bSetupFailed) Dispatch_Queue(oMaster);
    const int64_t iNow = Now_Ms();
    if (iNow - iLastTickMs >= 100) {
      iLastTickMs = iNow;
      Tick(oMaster);
    }
    if (oMaster.bAccepting != (oMaster.vecConnections.size() < kMaxHeldConnections) &&
        !oMaster.bStopping && !oMaster.bRestarting) {
      Set_Accepting(oMaster, oMaster.vecConnections.size() < kMaxHeldConnections);
    }
    // A stop that came during a restart wins: the program ends.
    if (oMaster.bRestarting && !oMaster.bStopping && oMaster.vecConnections.empty()) {
      Finish_Restart(oMaster);
    }
  }
  return 0;
}

}  // namespace

int Kestrix_Serve(int argc, char **argv, void (*pfnWarm)(), void (*pfnHandle)()) {
  int fdListen = Listening_Socket();
  // A program that a web server started as a CGI program takes no
  // argument as an order: a query without "=" may reach it as its
  // arguments.
  const bool bCgi = getenv("GATEWAY_INTERFACE") != nullptr;
  Options oOptions;
  if (fdListen < 0 && !bCgi && Has_Listen_Argument(argc, argv)) {
    if (!Parse_Options(argc, argv, oOptions)) return 2;
    fdListen = Make_Listening_Socket(oOptions);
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
  return Run_Master(fdListen, argv, oOptions, pfnWarm, pfnHandle);
}
