// The lock a save holds on its target. See save_lock.h.
#include "text-editor/save_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

namespace TEXT_EDITOR {

namespace {

constexpr const char *kRunDir = "/run/text-editor";
constexpr const char *kLockFile = "saves";

// A folder of root's that no one else may change: owned by root, writable
// by no group or other. With bPrivate, not even open to them.
bool Is_Roots(int fdDir, bool bPrivate) {
  struct stat tStat;
  if (fstat(fdDir, &tStat) != 0 || !S_ISDIR(tStat.st_mode) || tStat.st_uid != 0) return false;
  return (tStat.st_mode & (bPrivate ? 077 : 022)) == 0;
}

// The lock request (F_WRLCK or F_UNLCK) for the byte at iOffset.
struct flock One_Byte(short iType, off_t iOffset) {
  struct flock tLock;
  memset(&tLock, 0, sizeof tLock);
  tLock.l_type = iType;
  tLock.l_whence = SEEK_SET;
  tLock.l_start = iOffset;
  tLock.l_len = 1;
  return tLock;
}

void Report_Once(const char *pszWhat) {
  static bool bReported = false;
  if (bReported || geteuid() != 0) return;
  bReported = true;
  fprintf(stderr,
          "txt_editor.cgi: cannot use the save locks in %s (%s); saves with a version fail and "
          "other saves go on unlocked\n",
          kSaveLockDir, pszWhat);
}

}  // namespace

bool Save_Lock::Open() {
  if (m_oFile.Get() >= 0) return true;
  if (mkdir(kRunDir, 0755) != 0 && errno != EEXIST) {
    Report_Once(strerror(errno));
    return false;
  }
  Fd_Owner oRun(open(kRunDir, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (oRun.Get() < 0 || !Is_Roots(oRun.Get(), false)) {
    Report_Once(oRun.Get() < 0 ? strerror(errno) : "/run/text-editor is not root's alone");
    return false;
  }
  if (mkdirat(oRun.Get(), "locks", 0700) != 0 && errno != EEXIST) {
    Report_Once(strerror(errno));
    return false;
  }
  Fd_Owner oLocks(openat(oRun.Get(), "locks", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (oLocks.Get() < 0 || !Is_Roots(oLocks.Get(), true)) {
    Report_Once(oLocks.Get() < 0 ? strerror(errno) : "the folder is open to others");
    return false;
  }
  m_oFile.Reset(openat(oLocks.Get(), kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (m_oFile.Get() < 0) {
    Report_Once(strerror(errno));
    return false;
  }
  return true;
}

off_t Save_Lock::Offset_Of(dev_t idDev, ino_t idIno) {
  // A 64-bit mix of both numbers, kept below 2^62 so that every offset and
  // the byte after it fit in off_t. Two files sharing an offset only wait
  // for each other.
  uint64_t nMix =
      static_cast<uint64_t>(idIno) ^ (static_cast<uint64_t>(idDev) * 0x9E3779B97F4A7C15ull);
  nMix ^= nMix >> 29;
  nMix *= 0xBF58476D1CE4E5B9ull;
  nMix ^= nMix >> 32;
  return static_cast<off_t>(nMix & ((uint64_t{1} << 62) - 1));
}

int Save_Lock::Lock(dev_t idDev, ino_t idIno, std::chrono::steady_clock::time_point tDeadline) {
  Unlock();
  int iRet = Lock_Byte(Offset_Of(idDev, idIno), tDeadline);
  if (iRet == 0) m_iLocked = Offset_Of(idDev, idIno);
  return iRet;
}

int Save_Lock::Lock_Also(dev_t idDev, ino_t idIno,
                         std::chrono::steady_clock::time_point tDeadline) {
  Unlock_Byte(m_iAlso);
  const off_t iOffset = Offset_Of(idDev, idIno);
  if (iOffset == m_iLocked) return 0;  // one byte for both: already held
  int iRet = Lock_Byte(iOffset, tDeadline);
  if (iRet == 0) m_iAlso = iOffset;
  return iRet;
}

int Save_Lock::Lock_Byte(off_t iOffset, std::chrono::steady_clock::time_point tDeadline) {
  if (m_oFile.Get() < 0) return -EBADF;
  struct flock tLock = One_Byte(F_WRLCK, iOffset);
  // Another save holds the byte for one write, a fraction of a millisecond
  // for a small file: the first looks come soon after each other, so that
  // the byte does not lie free while its waiters sleep, and the wait grows
  // to 2 ms for a holder that writes a large file.
  constexpr std::chrono::microseconds kFirstPoll{50};
  constexpr std::chrono::microseconds kLongestPoll{2000};
  std::chrono::microseconds tPoll = kFirstPoll;
  while (true) {
    if (fcntl(m_oFile.Get(), F_OFD_SETLK, &tLock) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) return -errno;
    if (std::chrono::steady_clock::now() >= tDeadline) return -EWOULDBLOCK;
    std::this_thread::sleep_for(tPoll);
    tPoll = std::min(tPoll * 2, kLongestPoll);
  }
}

void Save_Lock::Unlock_Byte(off_t &iOffset) {
  if (iOffset < 0 || m_oFile.Get() < 0) return;
  struct flock tLock = One_Byte(F_UNLCK, iOffset);
  fcntl(m_oFile.Get(), F_OFD_SETLK, &tLock);
  iOffset = -1;
}

void Save_Lock::Unlock() {
  Unlock_Byte(m_iAlso);
  Unlock_Byte(m_iLocked);
}

}  // namespace TEXT_EDITOR
