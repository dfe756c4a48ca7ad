// A request's time limit and the temporary file it removes. See time_limit.h.
#include "platform/linux/time_limit.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/file.h"

namespace TEXT_EDITOR {

namespace {

constexpr int kDefaultCgiSeconds = 60;
constexpr long kMaxCgiSeconds = 86400;

// The one temporary file being filled: its folder's descriptor (the
// writer's, open while the file is noted), its name there and what it is.
// bNoted is set last and cleared first, so the handler never reads a
// half-written entry.
struct Noted_Temp_File {
  volatile sig_atomic_t bNoted = 0;
  int fdDir = -1;
  char szName[64] = {0};
  dev_t idDevice = 0;
  ino_t idInode = 0;
};

Noted_Temp_File &Noted() {
  static Noted_Temp_File tNoted;
  return tNoted;
}

void On_Cgi_Timeout(int /*iSignal*/) {
  Remove_Noted_Temp_File();
  _exit(0);
}

}  // namespace

void Remove_Noted_Temp_File() {
  Noted_Temp_File &tNoted = Noted();
  if (tNoted.bNoted == 0) return;
  std::atomic_signal_fence(std::memory_order_acquire);
  struct stat tStat;
  if (fstatat(tNoted.fdDir, tNoted.szName, &tStat, AT_SYMLINK_NOFOLLOW) != 0 ||
      tStat.st_dev != tNoted.idDevice || tStat.st_ino != tNoted.idInode) {
    return;
  }
  if (unlinkat(tNoted.fdDir, tNoted.szName, 0) == 0) return;
  if ((errno != EPERM && errno != EACCES) || getuid() != 0) return;
  // The process ends right after: root's effective uid for this one call,
  // on its only thread, with the raw system call (the C library's seteuid
  // is not safe in a signal handler).
  if (syscall(SYS_setresuid, static_cast<uid_t>(-1), static_cast<uid_t>(0),
              static_cast<uid_t>(-1)) != 0) {
    return;
  }
  (void)unlinkat(tNoted.fdDir, tNoted.szName, 0);
}

void Limit_Cgi_Request() {
  long nSeconds = kDefaultCgiSeconds;
  if (const char *pszSeconds = getenv("TEXT_EDITOR_REQUEST_SECONDS")) {
    char *pszEnd = nullptr;
    const long nGiven = strtol(pszSeconds, &pszEnd, 10);
    if (pszEnd != pszSeconds && *pszEnd == '\0' && nGiven >= 1 && nGiven <= kMaxCgiSeconds) {
      nSeconds = nGiven;
    }
  }
  struct sigaction tTimeout;
  memset(&tTimeout, 0, sizeof tTimeout);
  tTimeout.sa_handler = On_Cgi_Timeout;
  sigemptyset(&tTimeout.sa_mask);
  sigaction(SIGALRM, &tTimeout, nullptr);
  alarm(static_cast<unsigned>(nSeconds));
}

}  // namespace TEXT_EDITOR

void Kestrix_Note_Temp_File(int fdDir, const char *pszName, int fdFile) {
  TEXT_EDITOR::Noted_Temp_File &tNoted = TEXT_EDITOR::Noted();
  tNoted.bNoted = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  struct stat tStat;
  if (pszName == nullptr || strlen(pszName) >= sizeof tNoted.szName || fstat(fdFile, &tStat) != 0) {
    return;
  }
  tNoted.fdDir = fdDir;
  memcpy(tNoted.szName, pszName, strlen(pszName) + 1);
  tNoted.idDevice = tStat.st_dev;
  tNoted.idInode = tStat.st_ino;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  tNoted.bNoted = 1;
}

void Kestrix_Forget_Temp_File() {
  TEXT_EDITOR::Noted().bNoted = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}
