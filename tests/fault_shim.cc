// A fault-injection library for the end-to-end tests, loaded into the CGI
// program with LD_PRELOAD. It makes one named C library call fail with a
// chosen errno whenever that call is about a chosen path:
//
//   FAULT_CALL   the call: open, openat, mkstemp, write, pwrite, fsync,
//                fdatasync, fallocate, ftruncate, close, chmod, fchmod,
//                fchown, fsetxattr, fstatat, rename, unlink
//   FAULT_PATH   the path the call must be about
//   FAULT_MATCH  how FAULT_PATH is compared: "prefix" (the default), "exact"
//                or "contains"
//   FAULT_ERRNO  the errno to fail with, as a decimal number
//   FAULT_DELAY_MS  when set, the call is not failed but waits this many
//                milliseconds first (to widen a race)
//   FAULT_WAIT_GONE  when set, the call is not failed but waits until no
//                file has this path (as lstat sees it, with the process's
//                identity), 60 seconds at most: a race whose other side
//                removes or renames that file is then decided by that
//                event, not by a time
//   FAULT_TOUCH  when set, the call is not failed: a file of this path is
//                made first (mode 0666), so that a test learns the program
//                has got that far
//   FAULT_SIGNAL when set, the call is not failed or made: the process
//                sends itself this signal instead (a kill at a chosen call)
//   FAULT_AFTER_CALL, FAULT_AFTER_PATH  when set, the fault is armed only
//                once a call of that name about a path beginning with
//                FAULT_AFTER_PATH has been made (a fault at a later step)
//
// FAULT_CALL and FAULT_PATH may each list several, separated by ',': the
// first call with the first path, the second with the second, and so on
// (FAULT_CALL=openat,fsync FAULT_PATH=/a,/b delays an open of /a and a
// flush of /b alike).
//
// seteuid is about its uid, written in decimal (FAULT_CALL=seteuid
// FAULT_PATH=3001 FAULT_MATCH=exact fails every switch to uid 3001).
// A call on a descriptor is about the path that /proc/self/fd names for it; a
// call with a directory descriptor and a relative name (openat, renameat)
// about the directory's path joined with the name; a rename is about either
// of its paths; mkstemp about its template. An openat with O_PATH only
// looks a name up and is never failed; renameat and renameat2 count as
// rename. A failing close still releases the descriptor, as the kernel does.
// Every other call, and every call when FAULT_CALL is unset, goes to the C
// library unchanged.
// Only calls made through the dynamic symbol table are seen (not, for
// example, the opens inside fopen).
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum Match_Mode { kMatchPrefix, kMatchExact, kMatchContains };

struct Fault {
  const char *pszCall = nullptr;
  const char *pszPath = nullptr;
  Match_Mode iMatch = kMatchPrefix;
  int iErrno = EIO;
  int nDelayMs = -1;
  const char *pszWaitGone = nullptr;
  const char *pszTouch = nullptr;
  int iSignal = 0;
  const char *pszAfterCall = nullptr;
  const char *pszAfterPath = nullptr;
};

// Whether the fault is armed: at once, unless FAULT_AFTER_CALL names the
// call that arms it.
bool g_bArmed = false;

Fault Load_Fault() {
  Fault tFault;
  tFault.pszCall = getenv("FAULT_CALL");
  tFault.pszPath = getenv("FAULT_PATH");
  if (const char *pszMatch = getenv("FAULT_MATCH")) {
    if (strcmp(pszMatch, "exact") == 0) tFault.iMatch = kMatchExact;
    if (strcmp(pszMatch, "contains") == 0) tFault.iMatch = kMatchContains;
  }
  if (const char *pszErrno = getenv("FAULT_ERRNO")) tFault.iErrno = atoi(pszErrno);
  if (const char *pszDelay = getenv("FAULT_DELAY_MS")) tFault.nDelayMs = atoi(pszDelay);
  tFault.pszWaitGone = getenv("FAULT_WAIT_GONE");
  tFault.pszTouch = getenv("FAULT_TOUCH");
  if (const char *pszSignal = getenv("FAULT_SIGNAL")) tFault.iSignal = atoi(pszSignal);
  tFault.pszAfterCall = getenv("FAULT_AFTER_CALL");
  tFault.pszAfterPath = getenv("FAULT_AFTER_PATH");
  if (tFault.pszAfterPath == nullptr) tFault.pszAfterPath = "";
  g_bArmed = tFault.pszAfterCall == nullptr;
  return tFault;
}

const Fault &Get_Fault() {
  static const Fault tFault = Load_Fault();
  return tFault;
}

bool Path_Matches(const Fault &tFault, const char *pszPath) {
  if (pszPath == nullptr) return false;
  switch (tFault.iMatch) {
    case kMatchExact:
      return strcmp(pszPath, tFault.pszPath) == 0;
    case kMatchContains:
      return strstr(pszPath, tFault.pszPath) != nullptr;
    case kMatchPrefix:
      break;
  }
  return strncmp(pszPath, tFault.pszPath, strlen(tFault.pszPath)) == 0;
}

// Whether pszCall is the call that arms the fault and has not armed it yet.
bool Arms(const char *pszCall) {
  const Fault &tFault = Get_Fault();
  return !g_bArmed && tFault.pszAfterCall != nullptr && strcmp(tFault.pszAfterCall, pszCall) == 0;
}

// The length of the first item of a ','-separated list.
size_t Item_Length(const char *pszList) {
  const char *pszComma = strchr(pszList, ',');
  return pszComma != nullptr ? static_cast<size_t>(pszComma - pszList) : strlen(pszList);
}

// Whether the list names pszCall, and then the path paired with it (in
// *ppszPath, *pcbPath).
bool Paired_Path(const Fault &tFault, const char *pszCall, const char **ppszPath, size_t *pcbPath) {
  const char *pszCalls = tFault.pszCall;
  const char *pszPaths = tFault.pszPath;
  while (true) {
    const size_t cbCall = Item_Length(pszCalls);
    const size_t cbPath = Item_Length(pszPaths);
    if (cbCall == strlen(pszCall) && strncmp(pszCalls, pszCall, cbCall) == 0) {
      *ppszPath = pszPaths;
      *pcbPath = cbPath;
      return true;
    }
    if (pszCalls[cbCall] == '\0' || pszPaths[cbPath] == '\0') return false;
    pszCalls += cbCall + 1;
    pszPaths += cbPath + 1;
  }
}

bool Paired_Path_Matches(const Fault &tFault, const char *pszCall, const char *pszPath) {
  const char *pszWanted = nullptr;
  size_t cbWanted = 0;
  if (pszPath == nullptr || !Paired_Path(tFault, pszCall, &pszWanted, &cbWanted)) return false;
  char szWanted[4096];
  if (cbWanted >= sizeof szWanted) return false;
  memcpy(szWanted, pszWanted, cbWanted);
  szWanted[cbWanted] = '\0';
  Fault tOne = tFault;
  tOne.pszPath = szWanted;
  return Path_Matches(tOne, pszPath);
}

// Whether pszCall is the fault's call, or the one that arms it: only then
// is the path of a call worked out.
bool Watched(const char *pszCall) {
  const Fault &tFault = Get_Fault();
  const char *pszPath = nullptr;
  size_t cbPath = 0;
  return (tFault.pszCall != nullptr && tFault.pszPath != nullptr &&
          Paired_Path(tFault, pszCall, &pszPath, &cbPath)) ||
         Arms(pszCall);
}

// True, with errno set, when pszCall on pszPath is to fail.
bool Should_Fail(const char *pszCall, const char *pszPath) {
  const Fault &tFault = Get_Fault();
  if (Arms(pszCall) && pszPath != nullptr &&
      strncmp(pszPath, tFault.pszAfterPath, strlen(tFault.pszAfterPath)) == 0) {
    g_bArmed = true;
    return false;
  }
  if (!g_bArmed || tFault.pszCall == nullptr || tFault.pszPath == nullptr) return false;
  if (!Paired_Path_Matches(tFault, pszCall, pszPath)) return false;
  if (tFault.iSignal > 0) {
    kill(getpid(), tFault.iSignal);
    pause();
  }
  if (tFault.nDelayMs >= 0 || tFault.pszWaitGone != nullptr || tFault.pszTouch != nullptr) {
    int iSaved = errno;
    if (tFault.pszTouch != nullptr) {
      // Straight to the kernel: the shim's own open would see the call.
      int fd = static_cast<int>(
          syscall(SYS_openat, AT_FDCWD, tFault.pszTouch, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
      if (fd >= 0) syscall(SYS_close, fd);
    }
    if (tFault.nDelayMs >= 0) usleep(static_cast<useconds_t>(tFault.nDelayMs) * 1000);
    struct stat tStat;
    for (int i = 0;
         tFault.pszWaitGone != nullptr && i < 60000 && lstat(tFault.pszWaitGone, &tStat) == 0;
         ++i) {
      usleep(1000);
    }
    errno = iSaved;
    return false;
  }
  errno = tFault.iErrno;
  return true;
}

bool Should_Fail_Fd(const char *pszCall, int fd) {
  if (!Watched(pszCall)) return false;
  char szLink[64];
  char szPath[4096];
  snprintf(szLink, sizeof szLink, "/proc/self/fd/%d", fd);
  int iSaved = errno;
  ssize_t cbPath = readlink(szLink, szPath, sizeof szPath - 1);
  errno = iSaved;
  if (cbPath < 0) return false;
  szPath[cbPath] = '\0';
  return Should_Fail(pszCall, szPath);
}

// The path of a name relative to a directory descriptor.
const char *At_Path(int fdDir, const char *pszName, char *szPath, size_t cbPath) {
  if (pszName == nullptr || pszName[0] == '/' || fdDir == AT_FDCWD) return pszName;
  char szLink[64];
  snprintf(szLink, sizeof szLink, "/proc/self/fd/%d", fdDir);
  int iSaved = errno;
  ssize_t cbDir = readlink(szLink, szPath, cbPath - 1);
  errno = iSaved;
  if (cbDir < 0) return pszName;
  snprintf(szPath + cbDir, cbPath - static_cast<size_t>(cbDir), "/%s", pszName);
  return szPath;
}

bool Should_Fail_At(const char *pszCall, int fdDir, const char *pszName) {
  if (!Watched(pszCall)) return false;
  char szPath[8192];
  return Should_Fail(pszCall, At_Path(fdDir, pszName, szPath, sizeof szPath));
}

template <typename T>
T Next(const char *pszName) {
  static_assert(sizeof(T) == sizeof(void *), "a function pointer");
  void *pSymbol = dlsym(RTLD_NEXT, pszName);
  if (pSymbol == nullptr) {
    fprintf(stderr, "fault_shim: no %s\n", pszName);
    abort();
  }
  return reinterpret_cast<T>(pSymbol);
}

#define NEXT(name) static const auto pfnNext = Next<decltype(&name)>(#name)

mode_t Mode_Argument(int iFlags, va_list ap) {
  if ((iFlags & O_CREAT) != 0 || (iFlags & O_TMPFILE) == O_TMPFILE) return va_arg(ap, mode_t);
  return 0;
}

}  // namespace

extern "C" {

int open(const char *pszPath, int iFlags, ...) {
  NEXT(open);
  va_list ap;
  va_start(ap, iFlags);
  mode_t idMode = Mode_Argument(iFlags, ap);
  va_end(ap);
  if (Should_Fail("open", pszPath)) return -1;
  return pfnNext(pszPath, iFlags, idMode);
}

int open64(const char *pszPath, int iFlags, ...) {
  NEXT(open64);
  va_list ap;
  va_start(ap, iFlags);
  mode_t idMode = Mode_Argument(iFlags, ap);
  va_end(ap);
  if (Should_Fail("open", pszPath)) return -1;
  return pfnNext(pszPath, iFlags, idMode);
}

int openat(int fdDir, const char *pszPath, int iFlags, ...) {
  NEXT(openat);
  va_list ap;
  va_start(ap, iFlags);
  mode_t idMode = Mode_Argument(iFlags, ap);
  va_end(ap);
  if ((iFlags & O_PATH) == 0 && Should_Fail_At("openat", fdDir, pszPath)) return -1;
  return pfnNext(fdDir, pszPath, iFlags, idMode);
}

int openat64(int fdDir, const char *pszPath, int iFlags, ...) {
  NEXT(openat64);
  va_list ap;
  va_start(ap, iFlags);
  mode_t idMode = Mode_Argument(iFlags, ap);
  va_end(ap);
  if ((iFlags & O_PATH) == 0 && Should_Fail_At("openat", fdDir, pszPath)) return -1;
  return pfnNext(fdDir, pszPath, iFlags, idMode);
}

int mkstemp(char *pszTemplate) {
  NEXT(mkstemp);
  if (Should_Fail("mkstemp", pszTemplate)) return -1;
  return pfnNext(pszTemplate);
}

int mkstemp64(char *pszTemplate) {
  NEXT(mkstemp64);
  if (Should_Fail("mkstemp", pszTemplate)) return -1;
  return pfnNext(pszTemplate);
}

ssize_t write(int fd, const void *pData, size_t cbData) {
  NEXT(write);
  if (Should_Fail_Fd("write", fd)) return -1;
  return pfnNext(fd, pData, cbData);
}

ssize_t pwrite(int fd, const void *pData, size_t cbData, off_t iOffset) {
  NEXT(pwrite);
  if (Should_Fail_Fd("pwrite", fd)) return -1;
  return pfnNext(fd, pData, cbData, iOffset);
}

ssize_t pwrite64(int fd, const void *pData, size_t cbData, off64_t iOffset) {
  NEXT(pwrite64);
  if (Should_Fail_Fd("pwrite", fd)) return -1;
  return pfnNext(fd, pData, cbData, iOffset);
}

int fsync(int fd) {
  NEXT(fsync);
  if (Should_Fail_Fd("fsync", fd)) return -1;
  return pfnNext(fd);
}

int fdatasync(int fd) {
  NEXT(fdatasync);
  if (Should_Fail_Fd("fdatasync", fd)) return -1;
  return pfnNext(fd);
}

int fallocate(int fd, int iMode, off_t iOffset, off_t cbLength) {
  NEXT(fallocate);
  if (Should_Fail_Fd("fallocate", fd)) return -1;
  return pfnNext(fd, iMode, iOffset, cbLength);
}

int fallocate64(int fd, int iMode, off64_t iOffset, off64_t cbLength) {
  NEXT(fallocate64);
  if (Should_Fail_Fd("fallocate", fd)) return -1;
  return pfnNext(fd, iMode, iOffset, cbLength);
}

int ftruncate(int fd, off_t cbLength) {
  NEXT(ftruncate);
  if (Should_Fail_Fd("ftruncate", fd)) return -1;
  return pfnNext(fd, cbLength);
}

int ftruncate64(int fd, off64_t cbLength) {
  NEXT(ftruncate64);
  if (Should_Fail_Fd("ftruncate", fd)) return -1;
  return pfnNext(fd, cbLength);
}

int close(int fd) {
  NEXT(close);
  if (Should_Fail_Fd("close", fd)) {
    int iErrno = errno;
    pfnNext(fd);
    errno = iErrno;
    return -1;
  }
  return pfnNext(fd);
}

int chmod(const char *pszPath, mode_t idMode) {
  NEXT(chmod);
  if (Should_Fail("chmod", pszPath)) return -1;
  return pfnNext(pszPath, idMode);
}

int fchmod(int fd, mode_t idMode) {
  NEXT(fchmod);
  if (Should_Fail_Fd("fchmod", fd)) return -1;
  return pfnNext(fd, idMode);
}

int fchown(int fd, uid_t idUser, gid_t idGroup) {
  NEXT(fchown);
  if (Should_Fail_Fd("fchown", fd)) return -1;
  return pfnNext(fd, idUser, idGroup);
}

int fsetxattr(int fd, const char *pszName, const void *pValue, size_t cbValue, int iFlags) {
  NEXT(fsetxattr);
  if (Should_Fail_Fd("fsetxattr", fd)) return -1;
  return pfnNext(fd, pszName, pValue, cbValue, iFlags);
}

int rename(const char *pszOld, const char *pszNew) {
  NEXT(rename);
  if (Should_Fail("rename", pszOld) || Should_Fail("rename", pszNew)) return -1;
  return pfnNext(pszOld, pszNew);
}

int renameat(int fdOld, const char *pszOld, int fdNew, const char *pszNew) {
  NEXT(renameat);
  if (Should_Fail_At("rename", fdOld, pszOld) || Should_Fail_At("rename", fdNew, pszNew)) {
    return -1;
  }
  return pfnNext(fdOld, pszOld, fdNew, pszNew);
}

int renameat2(int fdOld, const char *pszOld, int fdNew, const char *pszNew, unsigned int iFlags) {
  NEXT(renameat2);
  if (Should_Fail_At("rename", fdOld, pszOld) || Should_Fail_At("rename", fdNew, pszNew)) {
    return -1;
  }
  return pfnNext(fdOld, pszOld, fdNew, pszNew, iFlags);
}

int fstatat(int fdDir, const char *pszPath, struct stat *ptStat, int iFlags) {
  NEXT(fstatat);
  if (Should_Fail_At("fstatat", fdDir, pszPath)) return -1;
  return pfnNext(fdDir, pszPath, ptStat, iFlags);
}

int fstatat64(int fdDir, const char *pszPath, struct stat64 *ptStat, int iFlags) {
  NEXT(fstatat64);
  if (Should_Fail_At("fstatat", fdDir, pszPath)) return -1;
  return pfnNext(fdDir, pszPath, ptStat, iFlags);
}

int seteuid(uid_t idUser) {
  NEXT(seteuid);
  char szUser[32];
  snprintf(szUser, sizeof szUser, "%u", static_cast<unsigned>(idUser));
  if (Should_Fail("seteuid", szUser)) return -1;
  return pfnNext(idUser);
}

int unlink(const char *pszPath) {
  NEXT(unlink);
  if (Should_Fail("unlink", pszPath)) return -1;
  return pfnNext(pszPath);
}

}  // extern "C"
