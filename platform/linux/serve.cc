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
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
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
#include <string>
#include <vector>

#include "platform/linux/fastcgi.h"
#include "platform/linux/reply_sink.h"
#include "platform/linux/request_context.h"
#include "platform/linux/request_vars.h"
#include "platform/linux/setup_notice.h"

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
  // --listen: the socket the program makes itself, its owner and mode.
  const char *pszListen = nullptr;
  uid_t idSocketUser = 0;
  gid_t idSocketGroup = 0;
  mode_t idSocketMode = 0660;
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
            "--request-seconds=1..86400, --listen=/absolute/path, --socket-owner=USER:GROUP, "
            "--socket-mode=0660)\n",
            pszArg, kMaxWorkers);
    return false;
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

// Closes a connection whose client may still be sending: the reply goes
// first, then what still arrives is read and dropped until the client
// closes its side, stays quiet for iQuietMs or iMostMs have passed, so that
// the client reads the reply rather than a reset.
void Linger_And_Close(int fd, int iQuietMs, int iMostMs) {
  shutdown(fd, SHUT_WR);
  const int64_t iUntil = Now_Ms() + iMostMs;
  char aDropped[16384];
  while (true) {
    const int64_t iLeft = iUntil - Now_Ms();
    if (iLeft <= 0) break;
    struct pollfd tPoll = {fd, POLLIN, 0};
    const int nReady = poll(&tPoll, 1, static_cast<int>(iLeft < iQuietMs ? iLeft : iQuietMs));
    if (nReady < 0 && errno == EINTR) continue;
    if (nReady <= 0) break;
    const ssize_t nRead = read(fd, aDropped, sizeof aDropped);
    if (nRead < 0 && errno == EINTR) continue;
    if (nRead <= 0) break;
  }
  close(fd);
}

constexpr const char kParamsTooLarge[] =
    "Status: 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=UTF-8\r\n\r\nThe request's parameters are too large.\n";

// The connection's head (its begin record and parameters), bytes already
// read included, up to the parameters' end; false when the connection was
// answered or dropped here. Whatever was read past the head stays in
// pBuffer after oHead.cbHead.
bool Read_Head(int fd, unsigned char *pBuffer, size_t cbBuffer, size_t &cbHave,
               TEXT_EDITOR::Fcgi_Head &oHead) {
  while (true) {
    const TEXT_EDITOR::Fcgi_Head_Result eResult =
        TEXT_EDITOR::Scan_Fcgi_Head(oHead, pBuffer, cbHave);
    switch (eResult) {
      case TEXT_EDITOR::Fcgi_Head_Result::kDone:
        return true;
      case TEXT_EDITOR::Fcgi_Head_Result::kTooLarge:
        TEXT_EDITOR::Write_Fcgi_Status_Reply(fd, oHead.idRequest, kParamsTooLarge);
        Linger_And_Close(fd, 1000, 1000);
        return false;
      case TEXT_EDITOR::Fcgi_Head_Result::kNotResponder: {
        unsigned char aEnd[16];
        TEXT_EDITOR::Fcgi_End_Record(oHead.idRequest, 3 /* FCGI_UNKNOWN_ROLE */, aEnd);
        TEXT_EDITOR::Write_Fully(fd, aEnd, sizeof aEnd);
        Linger_And_Close(fd, 1000, 1000);
        return false;
      }
      case TEXT_EDITOR::Fcgi_Head_Result::kBad:
        close(fd);
        return false;
      case TEXT_EDITOR::Fcgi_Head_Result::kMore:
        break;
    }
    if (cbHave == cbBuffer) {
      close(fd);
      return false;
    }
    const ssize_t nRead = read(fd, pBuffer + cbHave, cbBuffer - cbHave);
    if (nRead < 0 && errno == EINTR) continue;
    if (nRead <= 0) {
      close(fd);
      return false;
    }
    cbHave += static_cast<size_t>(nRead);
  }
}

// Serves the request whose head was read: the CGI variables from its
// parameters, the body from the bytes past the head and the connection,
// the reply into the connection; then the connection is closed.
void Serve_Connection(int fd, const unsigned char *pBytes, size_t cbHave,
                      TEXT_EDITOR::Fcgi_Head &oHead, void (*pfnHandle)()) {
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
  // A request whose body the program did not read to its end (a GET whose
  // client sends the empty body record after the parameters) leaves bytes
  // on their way.
  if (oBodyReader.Ended()) {
    close(fd);
  } else {
    Linger_And_Close(fd, 2000, 2000 * 5);
  }
}

// Waits for a connection and serves it; never returns. SIGTERM, blocked
// while the worker has a connection, ends it at once while it waits.
[[noreturn]] void Worker_Main(int fdListen, Worker_Slot &oSlot, const Options &oOptions,
                              void (*pfnWarm)(), void (*pfnHandle)()) {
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

  const int fdEpoll = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event tEvent;
  memset(&tEvent, 0, sizeof tEvent);
  // One waiting worker is woken per connection, not all of them.
  tEvent.events = EPOLLIN | EPOLLEXCLUSIVE;
  if (fdEpoll < 0 || epoll_ctl(fdEpoll, EPOLL_CTL_ADD, fdListen, &tEvent) != 0) _exit(1);
  // The master's warm-up once more, before any connection: a forked process
  // maps again the program's pages it touches and copies the data pages it
  // writes, and this way it does so while it waits, not while a client
  // waits for its reply. It is the same fixed sample and the same fixed
  // names for every worker. A worker that finds a connection waiting
  // already (all the others are busy) tries to take it first: there the
  // warm-up would only add its time to the client's. One that finds none,
  // or loses the connection to another worker, warms up and then waits.
  bool bWarm = false;
  int fdConnection = -1;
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
    fdConnection = accept4(fdListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fdConnection >= 0) break;
    alarm(0);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED &&
        errno != EPROTO) {
      _exit(1);
    }
  }
  oSlot.iBusySinceMs.store(Now_Ms());
  close(fdEpoll);
  close(fdListen);
  // A socket handed over on standard input leaves descriptor 0 free, which
  // the request's first open would otherwise take.
  if (fdListen == STDIN_FILENO) open("/dev/null", O_RDONLY);

  // The head's bytes and whatever arrived with them: the parameters' bound
  // and a first piece of the body.
  static unsigned char aBytes[TEXT_EDITOR::kMaxFcgiHeadBytes + 16384];
  size_t cbHave = 0;
  TEXT_EDITOR::Fcgi_Head oHead;
  if (!Read_Head(fdConnection, aBytes, sizeof aBytes, cbHave, oHead)) _exit(0);
  Serve_Connection(fdConnection, aBytes, cbHave, oHead, pfnHandle);
  _exit(0);
}

// ---------------------------------------------------------------------------
// The master

// A worker of the program before a restart, still at its request: the
// master kills it as it would its own once its time is past.
struct Adopted_Worker {
  pid_t idPid;
  int64_t iSinceMs;
  bool bKilled;
};

struct Master {
  int fdListen = -1;
  int fdSignals = -1;
  int argc = 0;
  char **argv = nullptr;
  std::string strProgram;  // the program's path when it started
  std::vector<Adopted_Worker> vecAdopted;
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
    if (ptSlot == nullptr) {
      for (size_t i = 0; i < oMaster.vecAdopted.size(); ++i) {
        if (oMaster.vecAdopted[i].idPid == idPid) {
          oMaster.vecAdopted.erase(oMaster.vecAdopted.begin() + static_cast<ptrdiff_t>(i));
          break;
        }
      }
      continue;
    }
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
  for (Adopted_Worker &tAdopted : oMaster.vecAdopted) {
    if (!tAdopted.bKilled && iNow - tAdopted.iSinceMs > iLimitMs) {
      kill(tAdopted.idPid, SIGKILL);
      tAdopted.bKilled = true;
    }
  }
}

int Running_Workers(const Master &oMaster) {
  int nRunning = static_cast<int>(oMaster.vecAdopted.size());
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
// was replaced). Waiting workers end at once; busy ones finish their
// request first (the new program waits for them). Connections that arrive
// meanwhile wait in the socket's queue. If the program cannot be started,
// this one serves on.
void Restart(Master &oMaster) {
  for (int i = 0; i < oMaster.oOptions.nWorkers; ++i) {
    const pid_t idPid = oMaster.ptSlots[i].idPid.load();
    if (idPid > 0) kill(idPid, SIGTERM);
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
}

int Run_Master(int fdListen, int argc, char **argv, const Options &oOptions, void (*pfnWarm)(),
               void (*pfnHandle)()) {
  Load_Name_Services();
  Master oMaster;
  oMaster.argc = argc;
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
      if (tInfo.ssi_signo == SIGHUP && !oMaster.bStopping) Restart(oMaster);
    }
    Reap_Workers(oMaster);
    Tick(oMaster);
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
    pfnHandle();
    TEXT_EDITOR::End_Request();
    fflush(stdout);
    return 0;
  }
  if (!Parse_Options(argc, argv, oOptions)) return 2;
  pfnWarm();
  return Run_Master(fdListen, argc, argv, oOptions, pfnWarm, pfnHandle);
}
