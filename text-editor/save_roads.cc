// The two roads of a save: the text written in place into the very file
// that was found and checked, or written into a temporary file that is
// flushed and renamed over the target. See save.h.
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/fd_owner.h"
#include "platform/file.h"
#include "platform/save_log.h"
#include "platform/share_target.h"
#include "text-editor/save.h"

using std::string;

namespace TEXT_EDITOR {

namespace {

constexpr const char kUploadsDir[] = "/volume1/.@uploads";
constexpr const char kVolumeTempDir[] = "/volume%d/.@tmp";
constexpr const char kTempPrefix[] = "text_editor.";
// Where the process's every user may make a file (the uploads folder).
constexpr mode_t kOpenToAll = 0777;
// A temporary file is the user's alone until it takes the target's name.
constexpr mode_t kOwnerOnly = 0600;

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

// The directory open as fdDir (O_PATH), opened so that it can be flushed;
// negative when it cannot be read with the process's identity.
int Open_For_Flush(int fdDir) { return openat(fdDir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Flushes the directory open as oDir, so that a rename into it survives a
// crash, and closes it. A file system that cannot flush a directory
// (EINVAL) has nothing to flush.
bool Sync_Directory(Fd_Owner &oDir) {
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

// Whether two open files lie on one file system.
bool Same_File_System(int fdOne, int fdOther) {
  struct stat tOne;
  struct stat tOther;
  return fstat(fdOne, &tOne) == 0 && fstat(fdOther, &tOther) == 0 && tOne.st_dev == tOther.st_dev;
}

}  // namespace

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
        openat(oDir.Get(), szName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly));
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

void Temp_File_Owner::Before_Rename() { Kestrix_Forget_Temp_File(); }

void Temp_File_Owner::Rename_Failed(int fdFile) {
  Kestrix_Note_Temp_File(oDir.Get(), szName, fdFile);
}

void Temp_File_Owner::Remove() {
  oFile.Close();
  if (bOwned) unlinkat(oDir.Get(), szName, 0);
  if (bOwned) Kestrix_Forget_Temp_File();
  bOwned = false;
}

// Rewrites an existing regular file through its own directory entry, so its
// inode, owner, group, mode and ACL stay. The entry must still be the file
// that the target's stat describes: anything else put in its place (a link,
// a named pipe, another file) is refused without blocking, with
// kResultChanged; a file of someone else's with other links, with -EACCES.
// The blocks for the new content are reserved before anything of the old
// content is overwritten or cut off; where the file system cannot reserve,
// the file is truncated and written. The file is flushed before the save
// succeeds.
int Save::Write_In_Place() {
  const std::string_view strContent = m_tOrder.strContent;
  const struct stat &tSeen = m_tTarget.tStat;
  Kestrix_Save_Log_Road("in place", strContent.size());
  Enter(Save_Step::kWrite);
  Fd_Owner oWriter(openat(m_tTarget.oParent.Get(), m_tTarget.strLeaf.c_str(),
                          O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (oWriter.Get() < 0) {
    // A link (ELOOP) or a pipe without a reader (ENXIO) in the file's place.
    return errno == ELOOP || errno == ENXIO || errno == ENOENT
               ? kResultChanged
               : Failed(Save_Step::kWrite, "open in place", errno);
  }
  struct stat tOpened;
  if (fstat(oWriter.Get(), &tOpened) != 0)
    return Failed(Save_Step::kWrite, "fstat in place", errno);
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
      return Failed(Save_Step::kWrite, "fallocate in place", errno);
    }
  }
  // Reserved: write over the old content and cut off what is left of it
  // afterwards; truncating first would give the reserved blocks back.
  if (!bReserved && ftruncate(oWriter.Get(), 0) != 0) {
    return Failed(Save_Step::kWrite, "ftruncate in place", errno);
  }
  if (!Write_All(oWriter.Get(), strContent)) {
    return Failed(Save_Step::kWrite, "write in place", errno);
  }
  if (bReserved && ftruncate(oWriter.Get(), cbContent) != 0) {
    return Failed(Save_Step::kWrite, "ftruncate in place", errno);
  }
  if (!Flush_File(oWriter.Get())) return Failed(Save_Step::kFlush, "fsync in place", errno);
  if (m_ptWritten != nullptr && fstat(oWriter.Get(), m_ptWritten) != 0) {
    return Failed(Save_Step::kFlush, "fstat in place", errno);
  }
  if (oWriter.Close() != 0) return Failed(Save_Step::kFlush, "close in place", errno);
  return 0;
}

// Opens the folder for temporary files of the target: "/volumeN/.@tmp" for
// a target on volume N, "/volume1/.@uploads" for any other. A negative
// result code when the volume has no number.
int Save::Open_Temp_Folder() {
  char szTempDir[kPathRoom];
  if (!m_tTarget.bOnVolume) {
    // Best effort: the folder may belong to someone else.
    chmod(kUploadsDir, kOpenToAll);
    snprintf(szTempDir, sizeof szTempDir, "%s", kUploadsDir);
  } else {
    const int idVol = Share_Target_Volume(m_tTarget);
    if (idVol < 0) return Failed(Save_Step::kCreate, "volume number", -idVol);
    snprintf(szTempDir, sizeof szTempDir, kVolumeTempDir, idVol);
  }
  const int fd = open(szTempDir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? Failed(Save_Step::kCreate, "open of the temporary folder", errno) : fd;
}

// After a rename that succeeded: the file the save made (open as fdKept,
// tKept what fstat said of it before the rename), through its own
// descriptor. A new file (bNew) gets the share's permissions; then the
// directory is flushed so that the rename and the permissions survive a
// crash. A replacement that could not keep all the old file had is
// reported (strNotKept).
int Save::Finish_Rename(int fdKept, const struct stat &tKept, bool bNew, const string &strNotKept) {
  // In a folder that others may write to, the temporary file's name may
  // have been given to another file before the rename: then the text is
  // not in the target's place, and nothing is done as root.
  const int fdDir = m_tTarget.oParent.Get();
  struct stat tAt;
  if (fstatat(fdDir, m_tTarget.strLeaf.c_str(), &tAt, AT_SYMLINK_NOFOLLOW) != 0 ||
      tAt.st_dev != tKept.st_dev || tAt.st_ino != tKept.st_ino) {
    return Failed(Save_Step::kRename, "the renamed file is not in the target's place", 0);
  }
  // The folder is flushed through a descriptor of the user's where the user
  // may read it; a replaced file then needs nothing of root's here.
  Fd_Owner oDir(Open_For_Flush(fdDir));
  if (!bNew && oDir.Get() >= 0) {
    int iRet = 0;
    if (m_ptWritten != nullptr && fstat(fdKept, m_ptWritten) != 0) {
      iRet = Failed(Save_Step::kFixUp, "fstat", errno);
    }
    if (!Sync_Directory(oDir)) iRet = Failed(Save_Step::kFlush, "fsync of the folder", errno);
    Report_Not_Kept(strNotKept);
    return iRet;
  }
  Root_Scope oAsRoot(*this, Save_Step::kFixUp);
  if (oAsRoot.Result() < 0) return oAsRoot.Leave();
  int iRet = 0;
  if (bNew) (void)Fix_Up_Share_Target(m_tTarget, m_tOrder.pszUser, fdKept);
  if (m_ptWritten != nullptr && fstat(fdKept, m_ptWritten) != 0) {
    iRet = Failed(Save_Step::kFixUp, "fstat", errno);
  }
  if (oDir.Get() < 0) oDir.Reset(Open_For_Flush(fdDir));
  if (!Sync_Directory(oDir)) iRet = Failed(Save_Step::kFlush, "fsync of the folder", errno);
  const int iBack = oAsRoot.Leave();
  if (iBack < 0) return iBack;
  Report_Not_Kept(strNotKept);
  return iRet;
}

// Fill_And_Rename, with oGivenBack watching a file given another user's
// ownership.
int Save::Fill_And_Rename_Watched(Temp_File_Owner &oTemp, int fdOld, bool bMustBeNew,
                                  Owner_Given_Back &oGivenBack) {
  const std::string_view strContent = m_tOrder.strContent;
  // The blocks first: a full volume or an exhausted quota is met before
  // anything is written.
  Enter(Save_Step::kWrite);
  const off_t cbContent = static_cast<off_t>(strContent.size());
  if (cbContent > 0 && fallocate(oTemp.oFile.Get(), FALLOC_FL_KEEP_SIZE, 0, cbContent) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    return Failed(Save_Step::kWrite, "fallocate", errno);
  }
  if (!Write_All(oTemp.oFile.Get(), strContent)) return Failed(Save_Step::kWrite, "write", errno);
  // The content must be on the disk before the rename makes it the target's,
  // or a crash could leave an empty file under the target's name.
  if (!Flush_File(oTemp.oFile.Get())) return Failed(Save_Step::kFlush, "fsync", errno);
  // Only now, with its text whole and flushed and just before the rename,
  // does the temporary file get the replaced file's mode, ACL, group,
  // attributes and owner: until here it is the user's alone (0600), so a
  // save killed while it writes leaves nothing that others may read. The
  // folder's flush after the rename puts them on the disk with the name.
  string strNotKept;
  if (fdOld >= 0) {
    Enter(Save_Step::kKeep);
    const int iKept = Keep_Before_Rename(fdOld, oTemp.oFile.Get(), strNotKept);
    if (iKept == -EACCES || iKept == kResultFailed) return iKept;
    if (iKept < 0) {
      return Failed(Save_Step::kKeep, "keeping the replaced file's attributes", -iKept);
    }
    if (!oGivenBack.Watch(oTemp.oFile.Get())) return Failed(Save_Step::kKeep, "fstat", errno);
  }
  // The file is closed before it is used, for the errors that only a close
  // reports; a second descriptor of it stays for the fix-up.
  Fd_Owner oKept(fcntl(oTemp.oFile.Get(), F_DUPFD_CLOEXEC, 0));
  if (oKept.Get() < 0 || oTemp.oFile.Close() != 0) return Failed(Save_Step::kFlush, "close", errno);
  struct stat tKept;
  if (fstat(oKept.Get(), &tKept) != 0) return Failed(Save_Step::kRename, "fstat", errno);
  // The file is about to be the target: the next save of the name waits
  // until this one has finished with it (a new file's permissions are
  // given after the rename). Without the lock in time the save goes on, as
  // unlocked saves do.
  Enter(Save_Step::kRename);
  m_oLock.Lock_Also(tKept.st_dev, tKept.st_ino, m_tDeadline);
  // A program that opened the old file for writing meanwhile waits for the
  // lease: its writes would go to the file the rename unlinks.
  if (m_oLease.Broken()) return kResultInUse;

  // A new file keeps its owner-only mode until the share's permissions are
  // applied after the rename: a save interrupted between the rename and
  // the fix-up must not leave a file anyone may write.
  oTemp.Before_Rename();
  const int fdDir = m_tTarget.oParent.Get();
  const char *pszLeaf = m_tTarget.strLeaf.c_str();
  const int iRenamed =
      bMustBeNew ? renameat2(oTemp.oDir.Get(), oTemp.szName, fdDir, pszLeaf, RENAME_NOREPLACE)
                 : renameat(oTemp.oDir.Get(), oTemp.szName, fdDir, pszLeaf);
  if (iRenamed != 0) {
    const int iErr = errno;
    oTemp.Rename_Failed(oKept.Get());
    if (iErr == EEXIST && bMustBeNew) return kResultChanged;
    return -iErr;
  }
  oTemp.Dismiss();
  oGivenBack.Dismiss();
  return Finish_Rename(oKept.Get(), tKept, fdOld < 0, strNotKept);
}

// Fills the temporary file oTemp (its room reserved first), flushes it,
// gives it what the replaced file (fdOld, or -1) has and renames it onto
// the target. -EXDEV when the rename cannot cross file systems: the file is
// then still oTemp's, and the user's again.
int Save::Fill_And_Rename(Temp_File_Owner &oTemp, int fdOld, bool bMustBeNew) {
  Owner_Given_Back oGivenBack(*this);
  const int iRet = Fill_And_Rename_Watched(oTemp, fdOld, bMustBeNew, oGivenBack);
  const int iBack = oGivenBack.Give_Back();
  return iBack < 0 ? iBack : iRet;
}

// The answer when the temporary file cannot be made in the target's own
// folder, which the user may change files in but not add to: an existing
// target (bReplaces) is rewritten in place; a name that appeared since the
// target was found is never written into.
int Save::Write_Beside_Refused(bool bMustBeNew, bool bReplaces) {
  if (bReplaces) return Write_In_Place();
  struct stat tNow;
  return bMustBeNew && fstatat(m_tTarget.oParent.Get(), m_tTarget.strLeaf.c_str(), &tNow,
                               AT_SYMLINK_NOFOLLOW) == 0
             ? kResultChanged
             : -EACCES;
}

// The temporary-file strategy; the process already has the user's identity.
// A regular file under the target's name is replaced by a file that keeps
// what it had. With bMustBeNew the temporary file only takes the name while
// nothing else has it (kResultChanged otherwise).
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
int Save::Write_Through_Temp_File(bool bMustBeNew) {
  const Share_Target &t = m_tTarget;
  const bool bReplaces = t.bExists && S_ISREG(t.tStat.st_mode);
  const int fdOld = bReplaces ? t.oFile.Get() : -1;
  const int fdDir = t.oParent.Get();
  const size_t cbContent = m_tOrder.strContent.size();

  Temp_File_Owner oTemp;
  Kestrix_Save_Log_Road("rename", cbContent);
  Enter(Save_Step::kCreate);
  oTemp.oDir.Reset(Open_Temp_Folder());
  if (oTemp.oDir.Get() < 0) return oTemp.oDir.Get();
  const bool bForeign = bReplaces && t.tStat.st_uid != geteuid();
  const bool bBesideForOwner = bForeign && Same_File_System(oTemp.oDir.Get(), fdDir);
  bool bInFolder = bForeign || !Same_File_System(oTemp.oDir.Get(), fdDir);
  for (;;) {
    Kestrix_Save_Log_Road(bInFolder ? "beside" : "rename", cbContent);
    Enter(Save_Step::kCreate);
    if (bInFolder) {
      oTemp.oDir.Close();
      oTemp.oDir.Reset(fcntl(fdDir, F_DUPFD_CLOEXEC, 0));
      if (oTemp.oDir.Get() < 0) return Failed(Save_Step::kCreate, "dup of the folder", errno);
    }
    if (!oTemp.Create(bInFolder ? kFolderTempPrefix : kTempPrefix)) {
      if (!bInFolder || (errno != EACCES && errno != EPERM)) {
        return Failed(Save_Step::kCreate, "create the temporary file", errno);
      }
      // A folder the user may not add to: nothing could be renamed into it.
      if (bBesideForOwner) return -errno;
      return Write_Beside_Refused(bMustBeNew, bReplaces);
    }
    // A replacement takes the old file's group instead.
    if (!bReplaces) Take_Folder_Group(fdDir, oTemp.oFile.Get());
    const int iRet = Fill_And_Rename(oTemp, fdOld, bMustBeNew);
    if (bInFolder && !bBesideForOwner && iRet == -EPERM && bReplaces) {
      // A sticky folder keeps another user's file from being replaced: it
      // is rewritten in place, as the user may.
      oTemp.Remove();
      return Write_In_Place();
    }
    if (iRet != -EXDEV || bInFolder) return iRet;
    // The folders are on one file system but not on one mount.
    oTemp.Remove();
    bInFolder = true;
  }
}

}  // namespace TEXT_EDITOR
