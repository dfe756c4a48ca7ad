// Writing content back to the disk.
//
// The share-privilege check runs with the identity the program starts with;
// everything that touches a file runs as the user, so the kernel has the
// last word on every write. Every file is reached beneath its share's
// folder through descriptors: the target's directory is opened once and the
// target is looked at, opened and renamed onto through it, so a name
// swapped meanwhile cannot lead outside the share or onto another file. Two
// strategies:
//  - in place, for an existing regular file whose identity, owner, mode and
//    ACL must be kept: the space for the new content is reserved first, so a
//    full volume or an exhausted quota leaves the old content whole;
//  - through a temporary file on the target's file system (the volume's
//    .@tmp, or the target's own folder for a share outside the volumes),
//    reserved, written, flushed to the disk and renamed over the target, so
//    the name holds the old file or the whole new one at every moment.
// Either way, what the save changed (the rewritten file, the folder that
// received a new name) is flushed to the disk before the save succeeds; a
// flush that fails fails the save.
// The temporary file is removed on every path on which it is not renamed.
// A file that replaces another is given, before the rename, what the old
// one had (mode, ACL, group, extended attributes, owner); a new file gets
// the share's permissions through its own descriptor, and until then it is
// the user's alone.
#include "text-editor/content_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/access.h"
#include "platform/fd_owner.h"
#include "platform/file.h"
#include "platform/identity.h"
#include "platform/save_log.h"
#include "platform/share.h"
#include "text-editor/save_lock.h"

using std::string;

namespace TEXT_EDITOR {

// Owns a temporary file: its folder, its name there and its descriptor.
// Unless Dismiss() is called once the file has been renamed into place, the
// destructor removes the file, so no failure leaves it behind. While it is
// owned it is noted for the request's time limit too (Kestrix_Note_Temp_File),
// which removes it when the limit ends the process before the rename.
class Temp_File_Owner {
 public:
  Temp_File_Owner() = default;
  ~Temp_File_Owner() { Remove(); }
  Temp_File_Owner(const Temp_File_Owner &) = delete;
  Temp_File_Owner &operator=(const Temp_File_Owner &) = delete;

  // Makes a new file, mode 0600, named pszPrefix with six characters added,
  // in the folder open as oDir. false with errno set on failure.
  bool Create(const char *pszPrefix);
  // The file is about to take its target's name: the time limit leaves it
  // alone from here on. Dismiss() follows a rename that succeeded,
  // Rename_Failed() (with a descriptor of the file) one that failed.
  void Before_Rename() { Kestrix_Forget_Temp_File(); }
  void Rename_Failed(int fdFile) { Kestrix_Note_Temp_File(oDir.Get(), szName, fdFile); }
  void Dismiss() { bOwned = false; }
  // Closes and removes the file now, for another attempt elsewhere.
  void Remove() {
    oFile.Close();
    if (bOwned) unlinkat(oDir.Get(), szName, 0);
    if (bOwned) Kestrix_Forget_Temp_File();
    bOwned = false;
  }

  Fd_Owner oDir{-1};
  Fd_Owner oFile{-1};
  char szName[64] = {0};

 private:
  bool bOwned = false;
};

// The characters a temporary file's name has after its prefix, and how many.
constexpr char kTempLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kTempLetterCount = 6;

bool Temp_File_Owner::Create(const char *pszPrefix) {
  constexpr int kAttempts = 100;
  for (int iAttempt = 0; iAttempt < kAttempts; ++iAttempt) {
    unsigned char aRandom[kTempLetterCount];
    if (getrandom(aRandom, sizeof aRandom, 0) != static_cast<ssize_t>(sizeof aRandom)) {
      if (errno == EINTR) continue;
      return false;
    }
    int cbName = snprintf(szName, sizeof szName, "%s", pszPrefix);
    if (cbName < 0 || static_cast<size_t>(cbName) + sizeof aRandom >= sizeof szName) {
      errno = ENAMETOOLONG;
      return false;
    }
    for (size_t i = 0; i < sizeof aRandom; ++i) {
      szName[cbName + static_cast<int>(i)] = kTempLetters[aRandom[i] % (sizeof kTempLetters - 1)];
    }
    szName[cbName + static_cast<int>(sizeof aRandom)] = '\0';
    oFile.Reset(
        openat(oDir.Get(), szName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (oFile.Get() >= 0) {
      bOwned = true;
      Kestrix_Note_Temp_File(oDir.Get(), szName, oFile.Get());
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

}  // namespace TEXT_EDITOR

namespace {

constexpr int kShareNameSize = 255;
constexpr const char kUploadsDir[] = "/volume1/.@uploads";
constexpr const char kVolumeTempDir[] = "/volume%d/.@tmp";
constexpr const char kTempPrefix[] = "text_editor.";
constexpr const char kVolumePrefix[] = "/volume";

// A step of the save that failed without a result code of its own: the
// reply says only -161, so the cause (iErrno, 0 when there is none) is told
// on standard error in one line, which the web server writes to its log.
int Failed(const char *pszStep, int iErrno) {
  Kestrix_Save_Log_Failure(pszStep, iErrno);
  char szLine[256];
  const int cbLine =
      snprintf(szLine, sizeof szLine, "txt_editor.cgi: save failed (-161): %s: %s (errno %d)\n",
               pszStep, iErrno != 0 ? strerror(iErrno) : "no error code", iErrno);
  if (cbLine > 0) {
    const size_t cbWrite = static_cast<size_t>(cbLine) < sizeof szLine ? static_cast<size_t>(cbLine)
                                                                       : sizeof szLine - 1;
    // One write, so that the lines of saves running at once do not mix.
    (void)!write(STDERR_FILENO, szLine, cbWrite);
  }
  return kResultFailed;
}

// Writes all of strContent at the descriptor's position. false with errno
// set on failure.
bool Write_All(int fd, std::string_view strContent) {
  const char *pData = strContent.data();
  size_t cbLeft = strContent.size();
  while (cbLeft > 0) {
    ssize_t nWrite = write(fd, pData, cbLeft);
    if (nWrite < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (nWrite == 0) {
      errno = ENOSPC;
      return false;
    }
    pData += nWrite;
    cbLeft -= static_cast<size_t>(nWrite);
  }
  return true;
}

// Puts what was written through fd, its bytes and its size, on the disk: a
// save answers success only once its text would survive a power cut.
bool Flush_File(int fd) { return fsync(fd) == 0; }

// Flushes the directory open as fdDir (O_PATH), so that a rename into it
// survives a crash. A file system that cannot flush a directory (EINVAL)
// has nothing to flush.
bool Sync_Directory(int fdDir) {
  TEXT_EDITOR::Fd_Owner oDir(openat(fdDir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (oDir.Get() < 0) return false;
  if (fsync(oDir.Get()) != 0 && errno != EINVAL) return false;
  return oDir.Close() == 0;
}

// A file that another name links to, and that is not the user's own, may
// belong to a place the user may not write to through the share: it is
// never rewritten through this name. The process has the user's identity.
bool Is_Foreign_Link(const struct stat &tStat) {
  return tStat.st_nlink > 1 && tStat.st_uid != geteuid();
}

// Rewrites an existing regular file through its own directory entry, so its
// inode, owner, group, mode and ACL stay. The entry must still be the file
// that tSeen describes: anything else put in its place (a link, a named
// pipe, another file) is refused without blocking, with kResultChanged; a
// file of someone else's with other links, with -EACCES. The blocks for the new
// content are reserved before anything of the old content is overwritten or
// cut off; where the file system cannot reserve, the file is truncated and
// written. The file is flushed before the save succeeds.
int Write_In_Place(int fdDir, const char *pszLeaf, const struct stat &tSeen,
                   std::string_view strContent, struct stat *ptWritten) {
  Kestrix_Save_Log_Road("in place", strContent.size());
  TEXT_EDITOR::Fd_Owner oWriter(
      openat(fdDir, pszLeaf, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (oWriter.Get() < 0) {
    // A link (ELOOP) or a pipe without a reader (ENXIO) in the file's place.
    return errno == ELOOP || errno == ENXIO || errno == ENOENT ? kResultChanged
                                                               : Failed("open in place", errno);
  }
  struct stat tOpened;
  if (fstat(oWriter.Get(), &tOpened) != 0) return Failed("fstat in place", errno);
  if (!S_ISREG(tOpened.st_mode) || tOpened.st_dev != tSeen.st_dev ||
      tOpened.st_ino != tSeen.st_ino) {
    return kResultChanged;
  }
  if (Is_Foreign_Link(tOpened)) return -EACCES;

  const off_t cbContent = static_cast<off_t>(strContent.size());
  bool bReserved = false;
  if (cbContent > 0) {
    if (fallocate(oWriter.Get(), FALLOC_FL_KEEP_SIZE, 0, cbContent) == 0) {
      bReserved = true;
    } else if (errno != EOPNOTSUPP && errno != ENOSYS) {
      return Failed("fallocate in place", errno);
    }
  }
  // Reserved: write over the old content and cut off what is left of it
  // afterwards; truncating first would give the reserved blocks back.
  if (!bReserved && ftruncate(oWriter.Get(), 0) != 0) return Failed("ftruncate in place", errno);
  if (!Write_All(oWriter.Get(), strContent)) return Failed("write in place", errno);
  if (bReserved && ftruncate(oWriter.Get(), cbContent) != 0)
    return Failed("ftruncate in place", errno);
  if (!Flush_File(oWriter.Get())) return Failed("fsync in place", errno);
  if (ptWritten != nullptr && fstat(oWriter.Get(), ptWritten) != 0)
    return Failed("fstat in place", errno);
  if (oWriter.Close() != 0) return Failed("close in place", errno);
  return 0;
}

// What a save found under the target's name.
struct Target {
  bool bExists = false;
  struct stat tStat {};
  // A regular file, open while the save replaces it: what it has is read
  // from here for the file that replaces it. Released when the save
  // returns.
  TEXT_EDITOR::Fd_Owner oFile{-1};
  // Why a regular file could not be opened (a negative errno), or 0.
  int iOpenError = 0;
};

// Opens the regular file named pszLeaf in the directory open as fdDir, for
// what the file that replaces it keeps, and fills tTarget.tStat from the
// open file itself. -ENOENT when the name no longer holds a regular file;
// a file that cannot be opened otherwise is left to the road the save
// takes (tTarget.iOpenError, and 0).
int Open_Regular(int fdDir, const char *pszLeaf, Target &tTarget) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  tTarget.oFile.Reset(openat(fdDir, pszLeaf, O_RDONLY | kFlags));
  if (tTarget.oFile.Get() < 0 && errno == EACCES) {
    tTarget.oFile.Reset(openat(fdDir, pszLeaf, O_WRONLY | kFlags));
  }
  if (tTarget.oFile.Get() < 0) {
    if (errno == ENOENT || errno == ELOOP) return -ENOENT;
    tTarget.iOpenError = -errno;
    return 0;
  }
  struct stat tOpened;
  if (fstat(tTarget.oFile.Get(), &tOpened) != 0) return Failed("fstat of the target", errno);
  if (!S_ISREG(tOpened.st_mode)) {
    tTarget.oFile.Close();
    return -ENOENT;
  }
  // Another save may have replaced the file since the name was looked at:
  // what was opened is what the name held a moment later, and it is the
  // file the lock is taken for.
  tTarget.tStat = tOpened;
  return 0;
}

// Takes the lock of a name that no file has in the folder open as fdDir:
// its byte comes from the folder's device and its inode mixed with the
// name, so that two saves making the same new file take turns, as two
// saves of one file do. Lock's results.
int Lock_Free_Name(int fdDir, const char *pszLeaf, TEXT_EDITOR::Save_Lock &oLock,
                   std::chrono::steady_clock::time_point tDeadline) {
  struct stat tDir;
  if (fstat(fdDir, &tDir) != 0) return -errno;
  constexpr uint64_t kFnvOffset = 14695981039346656037ull, kFnvPrime = 1099511628211ull;
  uint64_t nHash = kFnvOffset;
  for (const char *p = pszLeaf; *p != '\0'; ++p) {
    nHash = (nHash ^ static_cast<unsigned char>(*p)) * kFnvPrime;
  }
  return oLock.Lock(tDir.st_dev, static_cast<ino_t>(tDir.st_ino ^ nHash), tDeadline);
}

// Looks at the target's entry in the directory open as fdDir and, for a
// regular file, opens it (Open_Regular) and takes its save lock so that
// saves of the program replace a file one at a time; a file replaced while
// the lock was awaited is looked at again. The lock is waited for until
// tDeadline: -EWOULDBLOCK when it is still held then and bMustLock asks for
// it, kResultFailed when there is no lock file to lock. Without bMustLock
// the save goes on unlocked, as saves always could, with the file it
// opened. kResultChanged when the name keeps vanishing under the save.
int Find_Target(int fdDir, const char *pszLeaf, bool bMustLock, TEXT_EDITOR::Save_Lock &oLock,
                std::chrono::steady_clock::time_point tDeadline, Target &tTarget) {
  constexpr int kVanishedTries = 4;
  for (int nVanished = 0; nVanished < kVanishedTries;) {
    oLock.Unlock();
    tTarget.oFile.Close();
    tTarget.iOpenError = 0;
    tTarget.bExists = false;
    if (fstatat(fdDir, pszLeaf, &tTarget.tStat, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return -errno;
      int iLock = Lock_Free_Name(fdDir, pszLeaf, oLock, tDeadline);
      if (iLock == -EWOULDBLOCK) return bMustLock ? -EWOULDBLOCK : 0;
      if (iLock == -EBADF) return bMustLock ? Failed("save lock", EBADF) : 0;
      if (iLock < 0) return Failed("save lock", -iLock);
      // Still no file of that name: this save makes it, holding the name's
      // lock. Otherwise another save made it meanwhile, and that file is
      // the target.
      if (fstatat(fdDir, pszLeaf, &tTarget.tStat, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : -errno;
      }
      ++nVanished;
      continue;
    }
    tTarget.bExists = true;
    if (!S_ISREG(tTarget.tStat.st_mode)) return 0;
    int iOpened = Open_Regular(fdDir, pszLeaf, tTarget);
    if (iOpened == -ENOENT) {
      // Gone or no longer a regular file in the instant between.
      ++nVanished;
      continue;
    }
    if (iOpened < 0) return iOpened;
    int iLock = oLock.Lock(tTarget.tStat.st_dev, tTarget.tStat.st_ino, tDeadline);
    if (iLock == -EWOULDBLOCK) return bMustLock ? -EWOULDBLOCK : 0;
    if (iLock == -EBADF) return bMustLock ? Failed("save lock", EBADF) : 0;  // no lock file to lock
    if (iLock < 0) return Failed("save lock", -iLock);
    struct stat tNow;
    if (fstatat(fdDir, pszLeaf, &tNow, AT_SYMLINK_NOFOLLOW) == 0 &&
        tNow.st_dev == tTarget.tStat.st_dev && tNow.st_ino == tTarget.tStat.st_ino) {
      tTarget.tStat = tNow;
      return 0;
    }
    // Another save replaced the file while this one waited for the lock.
    if (std::chrono::steady_clock::now() >= tDeadline) {
      if (bMustLock) return -EWOULDBLOCK;
      oLock.Unlock();
      return 0;
    }
  }
  return kResultChanged;
}

// Whether the user may read the file open as fd (O_PATH will do). A
// version tells to the nanosecond when a file changed: only a user who may
// read the file learns it, as from an open.
bool May_Read(int fd) {
  return faccessat(fd, "", R_OK, AT_EACCESS | AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0;
}

// The answer of a versioned save that does not go on: kResultChanged with
// the version of whatever the directory open as fdDir now holds under the
// name in *pstrVersion ("" for nothing), or -EACCES when the user may not
// read it.
int Version_At(int fdDir, const char *pszLeaf, string *pstrVersion) {
  TEXT_EDITOR::Fd_Owner oEntry(openat(fdDir, pszLeaf, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat tStat;
  if (oEntry.Get() < 0 || fstat(oEntry.Get(), &tStat) != 0) {
    pstrVersion->clear();
    return kResultChanged;
  }
  if (!May_Read(oEntry.Get())) return -EACCES;
  *pstrVersion = File_Version(tStat);
  return kResultChanged;
}

}  // namespace

// Hands a share list to the platform for release.
static void Wrap_Release_Share_List(T_SMB_SHARE *ptSambaShares) {
  Release_Share_List(ptSambaShares);
}

// The ACL mode of the share that holds the directory pszDest: ACL_MODE_ACL
// when that share has ACLs enabled, ACL_MODE_UNIX otherwise and on every
// failure.
static int Find_Share_Folder_Acl_Mode(const char *pszDest) {
  int iAclType = ACL_MODE_UNIX;
  char szShareName[kShareNameSize];
  memset(szShareName, 0, sizeof szShareName);
  PT_SMB_SHARE ptShareList = nullptr;
  if (pszDest == nullptr) return iAclType;

  if (Get_Samba_Share_List(kShareListAll, nullptr, -1, 1, nullptr, &ptShareList) < 0) {
    return iAclType;
  }
  // Released on every path from here on; unique_ptr skips a null list.
  std::unique_ptr<T_SMB_SHARE, void (*)(T_SMB_SHARE *)> upSnapshots(ptShareList,
                                                                    Wrap_Release_Share_List);

  if (Get_Share_Name_From_Path(0, pszDest, kShareNameSize, szShareName) < 0) return iAclType;
  for (const T_SMB_SHARE *ptDestPoint = ptShareList; ptDestPoint != nullptr;
       ptDestPoint = ptDestPoint->ptNext) {
    if (strcasecmp(ptDestPoint->pszName, szShareName) == 0) {
      if (ptDestPoint->bEnableAcl != 0) iAclType = ACL_MODE_ACL;
      break;
    }
  }
  return iAclType;
}

namespace {

// Root's identity for a scope of the save, which otherwise runs as the
// user: ChCurProc_To_Root when it begins, ChCurProc_Uid_and_Gid at Leave().
// The first result is not examined: a step as root that cannot be made
// fails on its own. The second is: a process that cannot be the user again
// is still root, so the save fails closed there (kResultFailed, answered
// -161) and does nothing more, and the process ends after that reply (the
// identity layer notes the failed switch; a responder's worker then exits
// rather than wait for another request). Every scope calls
// Leave(); the destructor is the last resort of one that returned early.
class Root_Scope {
 public:
  Root_Scope(int idAuthType, const char *pszUser) : m_idAuthType(idAuthType), m_pszUser(pszUser) {
    ChCurProc_To_Root();
  }
  ~Root_Scope() { (void)Leave(); }
  Root_Scope(const Root_Scope &) = delete;
  Root_Scope &operator=(const Root_Scope &) = delete;

  // Back to the user's identity: 0, or kResultFailed when the switch failed.
  int Leave() {
    if (m_bLeft) return m_iLeft;
    m_bLeft = true;
    const int iBack = ChCurProc_Uid_and_Gid(m_idAuthType, m_pszUser);
    if (iBack < 0) m_iLeft = Failed("back to the user's identity after a step as root", -iBack);
    return m_iLeft;
  }

 private:
  int m_idAuthType;
  const char *m_pszUser;
  bool m_bLeft = false;
  int m_iLeft = 0;
};

// The lease-break signal (SIGIO) arrives when another process opens the
// leased file for writing; that process waits until the lease is released
// (or the kernel's lease-break-time passes). Its default action would end
// the save, so it is caught and nothing is done: the save finishes and
// releases the lease at once.
extern "C" void Lease_Break_Signal(int) {}

// Whether another process has a versioned save's target open for writing,
// asked of the kernel with a read lease on a read-only descriptor of the
// very file whose version was checked (granted only while no descriptor of
// the file is open for writing anywhere), taken as root. Held until
// Release() or the end of the scope; a writer that opens the file meanwhile
// waits until then, and Broken() tells that one is waiting.
class Lease_Hold {
 public:
  Lease_Hold(int idAuthType, const char *pszUser) : m_idAuthType(idAuthType), m_pszUser(pszUser) {}
  ~Lease_Hold() { Release(); }
  Lease_Hold(const Lease_Hold &) = delete;
  Lease_Hold &operator=(const Lease_Hold &) = delete;

  // 0 when the lease is held, or when it cannot be asked for (a file system
  // without leases, a descriptor that is not read-only: said on standard
  // error); kResultInUse when another process has the file open for
  // writing. The process has the user's identity before and after.
  int Take(int fd, const char *pszFile) {
    const int iFlags = fcntl(fd, F_GETFL);
    if (iFlags < 0 || (iFlags & O_ACCMODE) != O_RDONLY) {
      return Cannot_Tell(pszFile, "the file is open for writing by the save itself");
    }
    struct sigaction tCatch {};
    tCatch.sa_handler = Lease_Break_Signal;
    tCatch.sa_flags = SA_RESTART;
    sigemptyset(&tCatch.sa_mask);
    if (sigaction(SIGIO, &tCatch, &m_tBefore) != 0) return Failed("sigaction", errno);
    m_bCaught = true;
    int iErr = 0;
    {
      Root_Scope oAsRoot(m_idAuthType, m_pszUser);
      if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        m_fd = fd;
      } else {
        iErr = errno;
      }
    }
    if (m_fd >= 0) return 0;
    Restore_Signal();
    if (iErr == EAGAIN || iErr == EBUSY) return kResultInUse;
    return Cannot_Tell(pszFile, strerror(iErr));
  }

  // A process has opened the file for writing since the lease was taken
  // (the kernel is breaking it).
  bool Broken() const { return m_fd >= 0 && fcntl(m_fd, F_GETLEASE) == F_UNLCK; }

  void Release() {
    if (m_fd >= 0) {
      Root_Scope oAsRoot(m_idAuthType, m_pszUser);
      (void)fcntl(m_fd, F_SETLEASE, F_UNLCK);
      m_fd = -1;
    }
    Restore_Signal();
  }

 private:
  int Cannot_Tell(const char *pszFile, const char *pszWhy) {
    fprintf(stderr,
            "txt_editor.cgi: %s: saved without knowing whether another program has it open for "
            "writing (%s)\n",
            pszFile, pszWhy);
    return 0;
  }
  void Restore_Signal() {
    if (!m_bCaught) return;
    sigaction(SIGIO, &m_tBefore, nullptr);
    m_bCaught = false;
  }

  int m_idAuthType;
  const char *m_pszUser;
  int m_fd = -1;  // the leased descriptor, not owned
  bool m_bCaught = false;
  struct sigaction m_tBefore {};
};

// Gives the file open as fdFile, just put into the directory open as fdDir
// under the name pszFile, the permissions the share gives the files it
// makes. Only the descriptors say which file changes. The process is root.
void Fix_Up(int idAuthType, const char *pszUser, const char *pszFile, int fdFile, int fdDir) {
  RAIIful_Char_Pointer oDir(Allocate_Dirname(pszFile));
  Check_Vexil_On_Moved_File(idAuthType, pszUser, pszFile, fdFile, fdDir,
                            Find_Share_Folder_Acl_Mode(oDir.ptr));
}

// Gives the temporary file open as fdNew, before it takes the target's name,
// what the file it replaces (open as fdOld) has: the user's part as the
// user, then root's part and the owner as root, through the two descriptors
// alone. The process has the user's identity before and after. -EACCES
// when the user may not write fdOld, kResultFailed when the process cannot
// be the user again, another negative errno when the files cannot be
// looked at.
int Keep_Before_Rename(int idAuthType, const char *pszUser, int fdOld, int fdNew,
                       string &strNotKept) {
  int iRet = Keep_Replaced_File_Attributes(fdOld, fdNew, KEEP_USER_PART, &strNotKept);
  if (iRet < 0) return iRet;
  Root_Scope oAsRoot(idAuthType, pszUser);
  iRet = Keep_Replaced_File_Attributes(fdOld, fdNew, KEEP_ROOT_PART, &strNotKept);
  if (iRet >= 0) iRet = Keep_Replaced_File_Attributes(fdOld, fdNew, KEEP_OWNER, &strNotKept);
  const int iBack = oAsRoot.Leave();
  return iBack < 0 ? iBack : iRet;
}

// A temporary file given another user's ownership before the rename goes
// back to the user (root's step, through its own descriptor) on every path
// on which it does not take the target's name: in a sticky folder only its
// owner may remove it.
class Owner_Given_Back {
 public:
  Owner_Given_Back(int idAuthType, const char *pszUser)
      : m_idAuthType(idAuthType), m_pszUser(pszUser), m_idUser(geteuid()) {}
  ~Owner_Given_Back() { (void)Give_Back(); }
  Owner_Given_Back(const Owner_Given_Back &) = delete;
  Owner_Given_Back &operator=(const Owner_Given_Back &) = delete;

  // Watches the file open as fd when it now belongs to someone else. false
  // with errno set when it cannot be looked at.
  bool Watch(int fd) {
    struct stat tStat;
    if (fstat(fd, &tStat) != 0) return false;
    if (tStat.st_uid != m_idUser) m_oFile.Reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    return tStat.st_uid == m_idUser || m_oFile.Get() >= 0;
  }
  // The file has the target's name.
  void Dismiss() { m_oFile.Close(); }
  // Gives the file watched back to the user: 0, or kResultFailed when the
  // process cannot be the user again afterwards.
  int Give_Back() {
    if (m_oFile.Get() < 0) return 0;
    Root_Scope oAsRoot(m_idAuthType, m_pszUser);
    (void)!fchown(m_oFile.Get(), m_idUser, static_cast<gid_t>(-1));
    m_oFile.Close();
    return oAsRoot.Leave();
  }

 private:
  int m_idAuthType;
  const char *m_pszUser;
  uid_t m_idUser;
  TEXT_EDITOR::Fd_Owner m_oFile{-1};
};

// One line for the administrator when a replaced file's attributes could
// not all be kept; the save itself succeeded.
void Report_Not_Kept(const char *pszFile, const string &strNotKept) {
  if (strNotKept.empty()) return;
  fprintf(stderr, "txt_editor.cgi: %s: saved without %s\n", pszFile, strNotKept.c_str());
}

// A file that a save makes in a setgid folder gets the folder's group, as
// one created there would; the temporary file is made in another folder, so
// it takes the group before it takes the target's name. The user's process
// may only give a group the user belongs to: otherwise the file keeps the
// user's own.
void Take_Folder_Group(int fdDir, int fdFile) {
  struct stat tDir;
  struct stat tFile;
  if (fstat(fdDir, &tDir) != 0 || (tDir.st_mode & S_ISGID) == 0) return;
  if (fstat(fdFile, &tFile) != 0 || tFile.st_gid == tDir.st_gid) return;
  if (fchown(fdFile, static_cast<uid_t>(-1), tDir.st_gid) != 0) return;
}

// Where a save's temporary file is made: the folder the platform sets aside
// for it on the target's volume, or, for a target on a file system of its
// own, the target's folder itself.
constexpr const char kFolderTempPrefix[] = ".text_editor.";

// Opens the folder for temporary files of a target: "/volumeN/.@tmp" for a
// target on volume N, "/volume1/.@uploads" for any other. A negative result
// code when the volume has no number.
int Open_Temp_Folder(const char *pszFile) {
  char szTempDir[kPathRoom];
  if (strncmp(pszFile, kVolumePrefix, sizeof kVolumePrefix - 1) != 0) {
    // Best effort: the folder may belong to someone else.
    chmod(kUploadsDir, 0777);
    snprintf(szTempDir, sizeof szTempDir, "%s", kUploadsDir);
  } else {
    int idVol = Get_Volume_Id(pszFile);
    if (idVol < 0) return Failed("volume number", -idVol);
    snprintf(szTempDir, sizeof szTempDir, kVolumeTempDir, idVol);
  }
  int fd = open(szTempDir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? Failed("open of the temporary folder", errno) : fd;
}

// Whether two open files lie on one file system.
bool Same_File_System(int fdOne, int fdOther) {
  struct stat tOne;
  struct stat tOther;
  return fstat(fdOne, &tOne) == 0 && fstat(fdOther, &tOther) == 0 && tOne.st_dev == tOther.st_dev;
}

// The save's lock and the deadline of its waits, for the file that takes
// the target's name.
struct Lock_Hold {
  TEXT_EDITOR::Save_Lock &oLock;
  std::chrono::steady_clock::time_point tDeadline;
  // The lease on the file being replaced, or null.
  const Lease_Hold *ptLease = nullptr;
};

// Fill_And_Rename, with oGivenBack watching a file given another user's
// ownership.
int Fill_And_Rename_Watched(int idAuthType, const char *pszUser, const char *pszFile, int fdDir,
                            const char *pszLeaf, int fdOld, std::string_view strContent,
                            bool bMustBeNew, struct stat *ptWritten,
                            TEXT_EDITOR::Temp_File_Owner &oTemp, const Lock_Hold &tLock,
                            Owner_Given_Back &oGivenBack) {
  // The blocks first: a full volume or an exhausted quota is met before
  // anything is written.
  const off_t cbContent = static_cast<off_t>(strContent.size());
  if (cbContent > 0 && fallocate(oTemp.oFile.Get(), FALLOC_FL_KEEP_SIZE, 0, cbContent) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    return Failed("fallocate", errno);
  }
  if (!Write_All(oTemp.oFile.Get(), strContent)) return Failed("write", errno);
  // The content must be on the disk before the rename makes it the target's,
  // or a crash could leave an empty file under the target's name.
  if (!Flush_File(oTemp.oFile.Get())) return Failed("fsync", errno);
  // Only now, with its text whole and flushed and just before the rename,
  // does the temporary file get the replaced file's mode, ACL, group,
  // attributes and owner: until here it is the user's alone (0600), so a
  // save killed while it writes leaves nothing that others may read. The
  // folder's flush after the rename puts them on the disk with the name.
  string strNotKept;
  if (fdOld >= 0) {
    int iKept = Keep_Before_Rename(idAuthType, pszUser, fdOld, oTemp.oFile.Get(), strNotKept);
    if (iKept == -EACCES || iKept == kResultFailed) return iKept;
    if (iKept < 0) return Failed("keeping the replaced file's attributes", -iKept);
    if (!oGivenBack.Watch(oTemp.oFile.Get())) return Failed("fstat", errno);
  }
  // The file is closed before it is used, for the errors that only a close
  // reports; a second descriptor of it stays for the fix-up.
  TEXT_EDITOR::Fd_Owner oKept(fcntl(oTemp.oFile.Get(), F_DUPFD_CLOEXEC, 0));
  if (oKept.Get() < 0 || oTemp.oFile.Close() != 0) return Failed("close", errno);
  struct stat tKept;
  if (fstat(oKept.Get(), &tKept) != 0) return Failed("fstat", errno);
  // The file is about to be the target: the next save of the name waits
  // until this one has finished with it (a new file's permissions are
  // given after the rename). Without the lock in time the save goes on, as
  // unlocked saves do.
  tLock.oLock.Lock_Also(tKept.st_dev, tKept.st_ino, tLock.tDeadline);
  // A program that opened the old file for writing meanwhile waits for the
  // lease: its writes would go to the file the rename unlinks.
  if (tLock.ptLease != nullptr && tLock.ptLease->Broken()) return kResultInUse;

  // A new file keeps its owner-only mode until the share's permissions are
  // applied after the rename: a save interrupted between the rename and
  // the fix-up must not leave a file anyone may write.
  oTemp.Before_Rename();
  const int iRenamed =
      bMustBeNew ? renameat2(oTemp.oDir.Get(), oTemp.szName, fdDir, pszLeaf, RENAME_NOREPLACE)
                 : renameat(oTemp.oDir.Get(), oTemp.szName, fdDir, pszLeaf);
  if (iRenamed != 0) {
    int iErr = errno;
    oTemp.Rename_Failed(oKept.Get());
    if (iErr == EEXIST && bMustBeNew) return kResultChanged;
    return -iErr;
  }
  oTemp.Dismiss();
  oGivenBack.Dismiss();
  // In a folder that others may write to, the temporary file's name may
  // have been given to another file before the rename: then the text is
  // not in the target's place, and nothing is done as root.
  struct stat tAt;
  if (fstatat(fdDir, pszLeaf, &tAt, AT_SYMLINK_NOFOLLOW) != 0 || tAt.st_dev != tKept.st_dev ||
      tAt.st_ino != tKept.st_ino) {
    return Failed("the renamed file is not in the target's place", 0);
  }

  // The file the save made, through its own descriptor: a new file gets
  // the share's permissions; then the directory is flushed so that the
  // rename and the permissions survive a crash.
  int iRet = 0;
  {
    Root_Scope oAsRoot(idAuthType, pszUser);
    if (fdOld < 0) Fix_Up(idAuthType, pszUser, pszFile, oKept.Get(), fdDir);
    if (ptWritten != nullptr && fstat(oKept.Get(), ptWritten) != 0) iRet = Failed("fstat", errno);
    if (!Sync_Directory(fdDir)) iRet = Failed("fsync of the folder", errno);
    const int iBack = oAsRoot.Leave();
    if (iBack < 0) iRet = iBack;
  }
  Report_Not_Kept(pszFile, strNotKept);
  return iRet;
}

// Fills the temporary file oTemp (its room reserved first), flushes it,
// gives it what the replaced file (fdOld, or -1) has and renames it onto
// the target. -EXDEV when the rename cannot cross file systems: the file is
// then still oTemp's, and the user's again.
int Fill_And_Rename(int idAuthType, const char *pszUser, const char *pszFile, int fdDir,
                    const char *pszLeaf, int fdOld, std::string_view strContent, bool bMustBeNew,
                    struct stat *ptWritten, TEXT_EDITOR::Temp_File_Owner &oTemp,
                    const Lock_Hold &tLock) {
  Owner_Given_Back oGivenBack(idAuthType, pszUser);
  const int iRet =
      Fill_And_Rename_Watched(idAuthType, pszUser, pszFile, fdDir, pszLeaf, fdOld, strContent,
                              bMustBeNew, ptWritten, oTemp, tLock, oGivenBack);
  const int iBack = oGivenBack.Give_Back();
  return iBack < 0 ? iBack : iRet;
}

// The temporary-file strategy; the process already has the user's identity.
// tTarget is what the save found under the name: a regular file there is
// replaced by a file that keeps what it had. With bMustBeNew the temporary
// file only takes the name while nothing else has it (kResultChanged
// otherwise); ptWritten, when given, receives what fstat says of the target
// once it is in place.
//
// The temporary file is made in the volume's folder for them and renamed
// over the target. Where that folder lies on another file system than the
// target (a share outside the volumes), it is made in the target's own
// folder instead, so that the rename still replaces the whole file at
// once. Only where the user may not make a file there, or not replace the
// target (another user's file in a sticky folder), is an existing target
// rewritten in place: the very file that was found and checked, room
// reserved first. Another user's file is replaced from beside it too,
// wherever the share lies: its replacement has that user's ownership
// before it takes the name, and the user may move a file of someone
// else's out of the target's folder but not out of the sticky folder for
// temporary files. Where that fails on a volume, the save fails as a
// rename from there would have.
int Write_Through_Temp_File(int idAuthType, const char *pszUser, const char *pszFile, int fdDir,
                            const char *pszLeaf, const Target &tTarget, std::string_view strContent,
                            bool bMustBeNew, struct stat *ptWritten, const Lock_Hold &tLock) {
  const bool bReplaces = tTarget.bExists && S_ISREG(tTarget.tStat.st_mode);
  const int fdOld = bReplaces ? tTarget.oFile.Get() : -1;

  TEXT_EDITOR::Temp_File_Owner oTemp;
  Kestrix_Save_Log_Road("rename", strContent.size());
  oTemp.oDir.Reset(Open_Temp_Folder(pszFile));
  if (oTemp.oDir.Get() < 0) return oTemp.oDir.Get();
  const bool bForeign = bReplaces && tTarget.tStat.st_uid != geteuid();
  const bool bBesideForOwner = bForeign && Same_File_System(oTemp.oDir.Get(), fdDir);
  bool bInFolder = bForeign || !Same_File_System(oTemp.oDir.Get(), fdDir);
  for (;;) {
    Kestrix_Save_Log_Road(bInFolder ? "beside" : "rename", strContent.size());
    if (bInFolder) {
      oTemp.oDir.Close();
      oTemp.oDir.Reset(fcntl(fdDir, F_DUPFD_CLOEXEC, 0));
      if (oTemp.oDir.Get() < 0) return Failed("dup of the folder", errno);
    }
    if (!oTemp.Create(bInFolder ? kFolderTempPrefix : kTempPrefix)) {
      if (!bInFolder || (errno != EACCES && errno != EPERM))
        return Failed("create the temporary file", errno);
      // A folder the user may not add to: nothing could be renamed into it.
      if (bBesideForOwner) return -errno;
      // A folder the user may change files in but not add to. A name that
      // appeared since the target was found is never written into.
      if (!bReplaces) {
        struct stat tNow;
        return bMustBeNew && fstatat(fdDir, pszLeaf, &tNow, AT_SYMLINK_NOFOLLOW) == 0
                   ? kResultChanged
                   : -EACCES;
      }
      return Write_In_Place(fdDir, pszLeaf, tTarget.tStat, strContent, ptWritten);
    }
    // A replacement takes the old file's group instead.
    if (!bReplaces) Take_Folder_Group(fdDir, oTemp.oFile.Get());
    int iRet = Fill_And_Rename(idAuthType, pszUser, pszFile, fdDir, pszLeaf, fdOld, strContent,
                               bMustBeNew, ptWritten, oTemp, tLock);
    if (bInFolder && !bBesideForOwner && iRet == -EPERM && bReplaces) {
      // A sticky folder keeps another user's file from being replaced: it
      // is rewritten in place, as the user may.
      oTemp.Remove();
      return Write_In_Place(fdDir, pszLeaf, tTarget.tStat, strContent, ptWritten);
    }
    if (iRet != -EXDEV || bInFolder) return iRet;
    // The folders are on one file system but not on one mount.
    oTemp.Remove();
    bInFolder = true;
  }
}

// Both saves: pszVersion null for a save without a precondition.
//
// The identity steps of a save, in order (the process is root, the identity
// the program started with, when it is called):
//   root  share privilege (Kestrix_Get_Share_Privilege); the lock file opened
//   user  ChCurProc_Uid_and_Gid: the target's folder walked to beneath the
//         share, the target looked at, locked and opened, the effective
//         permission asked (which needs no switch: the process is the user)
//   in place        written, flushed; the save returns as the user
//   temporary file  made in the temporary folder (beside the target for
//                   another user's file), reserved, written, flushed, and
//                   given the replaced file's user part (mode, ACL, user.*
//                   attributes, the group)
//     root  ChCurProc_To_Root: the replaced file's root part (a group the
//           user is not in, security.NTACL) and its owner
//     user  ChCurProc_Uid_and_Gid: locked as the file the name will hold,
//           and renamed onto the target
//     root  ChCurProc_To_Root: a new file gets the share's permissions (its
//           ACL mode through Find_Share_Folder_Acl_Mode); the folder is
//           flushed
//     user  ChCurProc_Uid_and_Gid: the save returns as the user
// Each root step touches only the file the save made, through its
// descriptor. A switch back to the user that fails ends the save there with
// kResultFailed: it goes on as neither root nor anyone else.
int Write_Content(int idAuthType, const char *pszUser, bool bKeepOwnMode, const char *pszFile,
                  std::string_view strContent, const char *pszVersion, string *pstrVersion) {
  // Process-wide and never undone: every file a save makes gets exactly
  // the mode it is made with (0600 for the temporary file; the share's or
  // the replaced file's mode is set afterwards through its descriptor).
  umask(0);
  if (pszFile == nullptr) return -EINVAL;

  int iSharePermission = 0;
  int iRet = Kestrix_Get_Share_Privilege(pszUser, 1, pszFile, &iSharePermission);
  if (iRet != 0 || iSharePermission != SHARE_PRIV_READ_WRITE) return -EACCES;

  // One deadline for the whole save's wait for its lock; the lock file is
  // root's, opened before the switch.
  const auto tDeadline = std::chrono::steady_clock::now() + TEXT_EDITOR::kSaveLockWait;
  TEXT_EDITOR::Save_Lock oLock;
  oLock.Open();

  // From here on the user's identity: the target's directory is reached
  // beneath the share's folder as the user, and the target looked at
  // through it.
  if (ChCurProc_Uid_and_Gid(idAuthType, pszUser) < 0)
    return Failed("taking on the user's identity", errno);
  const bool bVersioned = pszVersion != nullptr;
  char szLeaf[kPathRoom];
  TEXT_EDITOR::Fd_Owner oDir(-1);
  if (bVersioned) {
    // The version is the one of the file the open read: through a link in
    // the path's last place, the file it leads to, which is saved and the
    // link kept. A link that leads nowhere is the entry itself, as for a
    // save without a version.
    bool bLink = false;
    oDir.Reset(Open_Share_Target_Parent(pszFile, szLeaf, sizeof szLeaf, &bLink));
    struct stat tLinked;
    if (oDir.Get() >= 0 && bLink &&
        fstatat(oDir.Get(), szLeaf, &tLinked, AT_SYMLINK_NOFOLLOW) != 0) {
      oDir.Close();
    }
  }
  if (oDir.Get() < 0) oDir.Reset(Open_Share_Parent(pszFile, szLeaf, sizeof szLeaf));
  if (oDir.Get() < 0) {
    // The share's folder itself: a directory, which is never rewritten.
    return oDir.Get() == -EISDIR && bKeepOwnMode ? -EACCES : oDir.Get();
  }
  // The target stays locked until the save returns: the version compared
  // here is the one that is replaced.
  Target tTarget;
  const int iFound = Find_Target(oDir.Get(), szLeaf, bVersioned, oLock, tDeadline, tTarget);
  Lease_Hold oLease(idAuthType, pszUser);
  Lock_Hold tHold{oLock, tDeadline, &oLease};
  if ((iFound == -EWOULDBLOCK || iFound == kResultChanged) && bVersioned) {
    // Another save is replacing the file: what the client holds is about to
    // be another version, so the client is told as for any change.
    return Version_At(oDir.Get(), szLeaf, pstrVersion);
  }
  if (iFound == kResultChanged) return Failed("the target was replaced while it was looked at", 0);
  if (iFound < 0) return iFound;
  struct stat tWritten;
  struct stat *ptWritten = bVersioned ? &tWritten : nullptr;
  if (bVersioned) {
    // The open reads regular files only, so no other entry has a version a
    // client can hold.
    const string strCurrent = tTarget.bExists ? File_Version(tTarget.tStat) : string();
    if ((tTarget.bExists && !S_ISREG(tTarget.tStat.st_mode)) || strCurrent != pszVersion) {
      if (!tTarget.bExists) {
        pstrVersion->clear();
        return kResultChanged;
      }
      // The regular file that was found and locked; anything else by its
      // name.
      if (!S_ISREG(tTarget.tStat.st_mode)) return Version_At(oDir.Get(), szLeaf, pstrVersion);
      if (tTarget.oFile.Get() < 0 || !May_Read(tTarget.oFile.Get())) return -EACCES;
      *pstrVersion = strCurrent;
      return kResultChanged;
    }
  }
  const struct stat &tOStat = tTarget.tStat;
  if (!tTarget.bExists) {
    // A new file: always through a temporary file, which must not replace a
    // file made meanwhile when none was expected.
    iRet = Write_Through_Temp_File(idAuthType, pszUser, pszFile, oDir.Get(), szLeaf, tTarget,
                                   strContent, bVersioned, ptWritten, tHold);
    if (iRet == kResultChanged && !bVersioned) return -EACCES;
    if (iRet == kResultChanged) return Version_At(oDir.Get(), szLeaf, pstrVersion);
    if (iRet == 0 && bVersioned) *pstrVersion = File_Version(tWritten);
    return iRet;
  }

  const bool bRegular = S_ISREG(tOStat.st_mode);
  if (bRegular) {
    unsigned int idPermission = 0;
    if (Kestrix_Get_Effective_Permission(pszUser, kAuthLocal, pszFile, &idPermission) < 0 ||
        (idPermission & PERMISSION_WRITE) == 0) {
      return -EACCES;
    }
  }
  // A versioned save replaces the file only while no other program has it
  // open for writing.
  if (bVersioned && bRegular && tTarget.oFile.Get() >= 0) {
    iRet = oLease.Take(tTarget.oFile.Get(), pszFile);
    if (iRet == kResultInUse) *pstrVersion = File_Version(tOStat);
    if (iRet < 0) return iRet;
  }
  // A versioned save of the user's own file that has other names keeps its
  // inode, so that every name has the new text.
  const bool bSharedInode =
      bVersioned && bRegular && tOStat.st_nlink > 1 && tOStat.st_uid == geteuid();
  if (bKeepOwnMode || bSharedInode) {
    if (!bRegular) return -EACCES;
    // The save's own open for writing would break the lease.
    oLease.Release();
    iRet = Write_In_Place(oDir.Get(), szLeaf, tOStat, strContent, ptWritten);
  } else {
    // A regular file is read from for the file that replaces it; anything
    // else (a link, say) is replaced as if it were not there.
    if (bRegular && tTarget.oFile.Get() < 0) {
      return tTarget.iOpenError < 0 ? tTarget.iOpenError : -EACCES;
    }
    iRet = Write_Through_Temp_File(idAuthType, pszUser, pszFile, oDir.Get(), szLeaf, tTarget,
                                   strContent, false, ptWritten, tHold);
  }
  if (iRet == kResultInUse) {
    *pstrVersion = File_Version(tOStat);
    return iRet;
  }
  // Another file in the checked one's place: a versioned save tells what is
  // there now, any other save is refused.
  if (iRet == kResultChanged) {
    if (!bVersioned) return -EACCES;
    return Version_At(oDir.Get(), szLeaf, pstrVersion);
  }
  if (iRet == 0 && bVersioned) *pstrVersion = File_Version(tWritten);
  return iRet;
}

}  // namespace

int Write_Content_File(int idAuthType, const char *pszUser, bool bKeepOwnMode, const char *pszFile,
                       std::string_view strContent) {
  return Write_Content(idAuthType, pszUser, bKeepOwnMode, pszFile, strContent, nullptr, nullptr);
}

int Write_Content_File_If_Version(int idAuthType, const char *pszUser, bool bKeepOwnMode,
                                  const char *pszFile, std::string_view strContent,
                                  const char *pszVersion, string &strVersion) {
  if (pszVersion == nullptr) return -EINVAL;
  return Write_Content(idAuthType, pszUser, bKeepOwnMode, pszFile, strContent, pszVersion,
                       &strVersion);
}

namespace TEXT_EDITOR {

int Save_Text(const Save_Order &tOrder, Status &tStatus, string &strVersion) {
  tStatus = Status();
  tStatus.iResult = Write_Content(tOrder.idAuthType, tOrder.pszUser, tOrder.bKeepOwnMode,
                                  tOrder.pszFile, tOrder.strContent, tOrder.pszVersion,
                                  tOrder.pszVersion != nullptr ? &strVersion : nullptr);
  return tStatus.iResult;
}

bool Is_Save_Temp_Name(const char *pszName) {
  const size_t cbPrefix = sizeof kFolderTempPrefix - 1;
  if (strncmp(pszName, kFolderTempPrefix, cbPrefix) != 0) return false;
  const char *pszLetters = pszName + cbPrefix;
  return strlen(pszLetters) == kTempLetterCount &&
         strspn(pszLetters, kTempLetters) == kTempLetterCount;
}

}  // namespace TEXT_EDITOR
