// What a save holds while it replaces its target: the save lock of the
// target's name, the lease that tells whether another program writes the
// file, and what the file that replaces another is given of it. See save.h.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/access.h"
#include "platform/fd_owner.h"
#include "text-editor/save.h"

using std::string;

namespace TEXT_EDITOR {

// Opens the regular file of the target's name, for what the file that
// replaces it keeps, and fills the target's stat from the open file
// itself. -ENOENT when the name no longer holds a regular file; a file that
// cannot be opened otherwise is left to the road the save takes
// (m_iOpenError, and 0).
int Save::Open_Regular() {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  Share_Target &t = m_tTarget;
  t.oFile.Reset(openat(t.oParent.Get(), t.strLeaf.c_str(), O_RDONLY | kFlags));
  if (t.oFile.Get() < 0 && errno == EACCES) {
    t.oFile.Reset(openat(t.oParent.Get(), t.strLeaf.c_str(), O_WRONLY | kFlags));
  }
  if (t.oFile.Get() < 0) {
    if (errno == ENOENT || errno == ELOOP) return -ENOENT;
    m_iOpenError = -errno;
    return 0;
  }
  struct stat tOpened;
  if (fstat(t.oFile.Get(), &tOpened) != 0) {
    return Failed(Save_Step::kTarget, "fstat of the target", errno);
  }
  if (!S_ISREG(tOpened.st_mode)) {
    t.oFile.Close();
    return -ENOENT;
  }
  // Another save may have replaced the file since the name was looked at:
  // what was opened is what the name held a moment later, and it is the
  // file the lock is taken for.
  t.tStat = tOpened;
  return 0;
}

// Takes the lock of a name that no file has in the target's folder: its
// byte comes from the folder's device and its inode mixed with the name,
// so that two saves making the same new file take turns, as two saves of
// one file do. Lock's results.
int Save::Lock_Free_Name() {
  struct stat tDir;
  if (fstat(m_tTarget.oParent.Get(), &tDir) != 0) return -errno;
  constexpr uint64_t kFnvOffset = 14695981039346656037ull, kFnvPrime = 1099511628211ull;
  uint64_t nHash = kFnvOffset;
  for (const char *p = m_tTarget.strLeaf.c_str(); *p != '\0'; ++p) {
    nHash = (nHash ^ static_cast<unsigned char>(*p)) * kFnvPrime;
  }
  return m_oLock.Lock(tDir.st_dev, static_cast<ino_t>(tDir.st_ino ^ nHash), m_tDeadline);
}

// What a lock that was not taken means for the save: -EWOULDBLOCK when it
// is still held at the deadline and bMustLock asks for it, kResultFailed
// when there is no lock file to lock, 0 to go on unlocked; 1 for a lock
// taken.
int Save::Lock_Result(int iLock, bool bMustLock) {
  if (iLock == 0) return 1;
  if (iLock == -EWOULDBLOCK) return bMustLock ? -EWOULDBLOCK : 0;
  if (iLock == -EBADF) return bMustLock ? Failed(Save_Step::kLock, "save lock", EBADF) : 0;
  return Failed(Save_Step::kLock, "save lock", -iLock);
}

// Looks at the target's entry in its folder and, for a regular file, opens
// it (Open_Regular) and takes its save lock so that saves of the program
// replace a file one at a time; a file replaced while the lock was awaited
// is looked at again. The lock is waited for until the save's deadline:
// -EWOULDBLOCK when it is still held then and bMustLock asks for it,
// kResultFailed when there is no lock file to lock. Without bMustLock the
// save goes on unlocked, as saves always could, with the file it opened.
// kResultChanged when the name keeps vanishing under the save.
int Save::Find_Target(bool bMustLock) {
  constexpr int kVanishedTries = 4;
  Share_Target &t = m_tTarget;
  const int fdDir = t.oParent.Get();
  const char *pszLeaf = t.strLeaf.c_str();
  for (int nVanished = 0; nVanished < kVanishedTries;) {
    m_oLock.Unlock();
    t.oFile.Close();
    m_iOpenError = 0;
    t.bExists = false;
    Enter(Save_Step::kTarget);
    if (fstatat(fdDir, pszLeaf, &t.tStat, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return -errno;
      Enter(Save_Step::kLock);
      const int iLock = Lock_Result(Lock_Free_Name(), bMustLock);
      if (iLock <= 0) return iLock;
      // Still no file of that name: this save makes it, holding the name's
      // lock. Otherwise another save made it meanwhile, and that file is
      // the target.
      if (fstatat(fdDir, pszLeaf, &t.tStat, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : -errno;
      }
      ++nVanished;
      continue;
    }
    t.bExists = true;
    if (!S_ISREG(t.tStat.st_mode)) return 0;
    const int iOpened = Open_Regular();
    if (iOpened == -ENOENT) {
      // Gone or no longer a regular file in the instant between.
      ++nVanished;
      continue;
    }
    if (iOpened < 0) return iOpened;
    Enter(Save_Step::kLock);
    const int iLock =
        Lock_Result(m_oLock.Lock(t.tStat.st_dev, t.tStat.st_ino, m_tDeadline), bMustLock);
    if (iLock <= 0) return iLock;
    struct stat tNow;
    if (fstatat(fdDir, pszLeaf, &tNow, AT_SYMLINK_NOFOLLOW) == 0 && tNow.st_dev == t.tStat.st_dev &&
        tNow.st_ino == t.tStat.st_ino) {
      t.tStat = tNow;
      return 0;
    }
    // Another save replaced the file while this one waited for the lock.
    if (std::chrono::steady_clock::now() >= m_tDeadline) {
      if (bMustLock) return -EWOULDBLOCK;
      m_oLock.Unlock();
      return 0;
    }
  }
  return kResultChanged;
}

namespace {

// The lease-break signal (SIGIO) arrives when another process opens the
// leased file for writing; that process waits until the lease is released
// (or the kernel's lease-break-time passes). Its default action would end
// the save, so it is caught and nothing is done: the save finishes and
// releases the lease at once.
extern "C" void Lease_Break_Signal(int) {}

}  // namespace

int Lease_Hold::Take(int fd) {
  const int iFlags = fcntl(fd, F_GETFL);
  if (iFlags < 0 || (iFlags & O_ACCMODE) != O_RDONLY) {
    return Cannot_Tell("the file is open for writing by the save itself");
  }
  struct sigaction tCatch {};
  tCatch.sa_handler = Lease_Break_Signal;
  tCatch.sa_flags = SA_RESTART;
  sigemptyset(&tCatch.sa_mask);
  if (sigaction(SIGIO, &tCatch, &m_tBefore) != 0) {
    return m_oSave.Failed(Save_Step::kCheck, "sigaction", errno);
  }
  m_bCaught = true;
  int iErr = 0;
  {
    Root_Scope oAsRoot(m_oSave, Save_Step::kCheck);
    if (oAsRoot.Result() == 0) {
      if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        m_fd = fd;
      } else {
        iErr = errno;
      }
    }
    const int iBack = oAsRoot.Leave();
    if (iBack < 0) {
      // The lease, if taken, ends with the descriptor.
      m_fd = -1;
      Restore_Signal();
      return iBack;
    }
  }
  if (m_fd >= 0) return 0;
  Restore_Signal();
  if (iErr == EAGAIN || iErr == EBUSY) return kResultInUse;
  return Cannot_Tell(strerror(iErr));
}

bool Lease_Hold::Broken() const { return m_fd >= 0 && fcntl(m_fd, F_GETLEASE) == F_UNLCK; }

int Lease_Hold::Release() {
  int iRet = 0;
  if (m_fd >= 0) {
    Root_Scope oAsRoot(m_oSave, Save_Step::kCheck);
    if (oAsRoot.Result() == 0) (void)fcntl(m_fd, F_SETLEASE, F_UNLCK);
    m_fd = -1;
    iRet = oAsRoot.Leave();
  }
  Restore_Signal();
  return iRet;
}

int Lease_Hold::Cannot_Tell(const char *pszWhy) {
  fprintf(stderr,
          "txt_editor.cgi: %s: saved without knowing whether another program has it open for "
          "writing (%s)\n",
          m_oSave.Target().strPath.c_str(), pszWhy);
  return 0;
}

void Lease_Hold::Restore_Signal() {
  if (!m_bCaught) return;
  sigaction(SIGIO, &m_tBefore, nullptr);
  m_bCaught = false;
}

// Gives the temporary file open as fdNew, before it takes the target's name,
// what the file it replaces (open as fdOld) has: the user's part as the
// user, then root's part and the owner as root, through the two descriptors
// alone. The process has the user's identity before and after. -EACCES
// when the user may not write fdOld, kResultFailed when root's identity
// cannot be taken or left, another negative errno when the files cannot be
// looked at.
int Save::Keep_Before_Rename(int fdOld, int fdNew, string &strNotKept) {
  int iRet = Keep_Replaced_File_Attributes(fdOld, fdNew, KEEP_USER_PART, &strNotKept);
  if (iRet < 0) return iRet;
  Root_Scope oAsRoot(*this, Save_Step::kKeep);
  if (oAsRoot.Result() < 0) return oAsRoot.Leave();
  iRet = Keep_Replaced_File_Attributes(fdOld, fdNew, KEEP_ROOT_PART, &strNotKept);
  if (iRet >= 0) iRet = Keep_Replaced_File_Attributes(fdOld, fdNew, KEEP_OWNER, &strNotKept);
  const int iBack = oAsRoot.Leave();
  return iBack < 0 ? iBack : iRet;
}

// One line for the administrator when a replaced file's attributes could
// not all be kept; the save itself succeeded.
void Save::Report_Not_Kept(const string &strNotKept) {
  if (strNotKept.empty()) return;
  fprintf(stderr, "txt_editor.cgi: %s: saved without %s\n", m_tTarget.strPath.c_str(),
          strNotKept.c_str());
}

bool Owner_Given_Back::Watch(int fd) {
  struct stat tStat;
  if (fstat(fd, &tStat) != 0) return false;
  if (tStat.st_uid != m_idUser) m_oFile.Reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  return tStat.st_uid == m_idUser || m_oFile.Get() >= 0;
}

int Owner_Given_Back::Give_Back() {
  if (m_oFile.Get() < 0) return 0;
  Root_Scope oAsRoot(m_oSave, Save_Step::kKeep);
  if (oAsRoot.Result() == 0) (void)!fchown(m_oFile.Get(), m_idUser, static_cast<gid_t>(-1));
  m_oFile.Close();
  return oAsRoot.Leave();
}

}  // namespace TEXT_EDITOR
