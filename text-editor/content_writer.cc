// Writing content back to the disk: the entry points and the save object's
// steps in order (see save.h for the files of the writer).
//
// The share-privilege check runs with the identity the program starts with;
// everything that touches a file runs as the user, so the kernel has the
// last word on every write. The target is found once (Share_Target): its
// share, and beneath the share's folder the directory that holds it; the
// target is looked at, opened and renamed onto through that directory, so
// a name swapped meanwhile cannot lead outside the share or onto another
// file. Two strategies:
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
//
// The identity steps of a save, in order (the process is root, the identity
// the program started with, when it is called):
//   root  the target's share found, the share privilege asked; the lock
//         file opened
//   user  ChCurProc_Uid_and_Gid: the target's folder walked to beneath the
//         share, the target looked at, locked and opened, the effective
//         permission asked of the open file (the process is the user)
//   in place        written, flushed; the save returns as the user
//   temporary file  made in the temporary folder (beside the target for
//                   another user's file), reserved, written, flushed, and
//                   given the replaced file's user part (mode, ACL, user.*
//                   attributes, the group)
//     root  ChCurProc_To_Root: the replaced file's root part (a group the
//           user is not in, security.NTACL) and its owner
//     user  ChCurProc_Uid_and_Gid: locked as the file the name will hold,
//           and renamed onto the target
//     root  ChCurProc_To_Root: a new file gets the share's permissions (the
//           target's share's ACL mode); the folder is flushed
//     user  ChCurProc_Uid_and_Gid: the save returns as the user
// Each root step touches only the file the save made, through its
// descriptor. Every switch is checked (Root_Scope): a step as root that
// cannot become root does not run, and a switch back to the user that
// fails ends the save there; either way the save fails with kResultFailed
// and nothing runs as the wrong identity.
#include "text-editor/content_writer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/access.h"
#include "platform/fd_owner.h"
#include "platform/identity.h"
#include "platform/save_log.h"
#include "platform/share_target.h"
#include "text-editor/save.h"

using std::string;

namespace TEXT_EDITOR {

namespace {

// Whether the user may read the file open as fd (O_PATH will do). A
// version tells to the nanosecond when a file changed: only a user who may
// read the file learns it, as from an open.
bool May_Read(int fd) {
  return faccessat(fd, "", R_OK, AT_EACCESS | AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0;
}

// Whether iResult is a negated errno rather than one of the program's own
// result codes.
bool Is_Negated_Errno(int iResult) {
  return iResult < 0 && iResult != kResultFailed && iResult != kResultChanged &&
         iResult != kResultInUse && iResult != kResultNoConversion;
}

// The errno of a failed identity switch, which answers a negated errno, or
// -1 with errno set.
int Switch_Errno(int iResult) { return iResult < -1 ? -iResult : errno; }

}  // namespace

Save::Save(const Save_Order &tOrder, Status &tStatus) : m_tOrder(tOrder), m_tStatus(tStatus) {
  m_tStatus = Status();
}

int Save::Failed(Save_Step eStep, const char *pszStep, int iErrno) {
  if (m_tStatus.eStep == Save_Step::kNone) {
    m_tStatus.eStep = eStep;
    m_tStatus.iErrno = iErrno;
  }
  Kestrix_Save_Log_Failure(pszStep, iErrno);
  // The reply says only -161, so the cause (iErrno, 0 when there is none)
  // is told on standard error in one line, which the web server writes to
  // its log.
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

int Save::To_User(Save_Step eStep, const char *pszStep) {
  const int iBack = ChCurProc_Uid_and_Gid(m_tOrder.idAuthType, m_tOrder.pszUser);
  if (iBack >= 0) return 0;
  return Failed(eStep, pszStep, Switch_Errno(iBack));
}

Root_Scope::Root_Scope(Save &oSave, Save_Step eStep) : m_oSave(oSave), m_eStep(eStep) {
  const int iRoot = ChCurProc_To_Root();
  if (iRoot < 0) {
    m_iResult = m_oSave.Failed(eStep, "taking root's identity for a step", Switch_Errno(iRoot));
  }
}

int Root_Scope::Leave() {
  if (m_bLeft) return m_iResult;
  m_bLeft = true;
  // Also after a failed switch to root, which may have left the process
  // between the two identities.
  const int iBack = m_oSave.To_User(m_eStep, "back to the user's identity after a step as root");
  if (iBack < 0) m_iResult = iBack;
  return m_iResult;
}

// The answer of a versioned save that does not go on: kResultChanged with
// the version of whatever the target's folder now holds under its name in
// *pstrVersion ("" for nothing), or -EACCES when the user may not read it.
int Save::Version_At(string *pstrVersion) {
  Fd_Owner oEntry(
      openat(m_tTarget.oParent.Get(), m_tTarget.strLeaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat tStat;
  if (oEntry.Get() < 0 || fstat(oEntry.Get(), &tStat) != 0) {
    pstrVersion->clear();
    return kResultChanged;
  }
  if (!May_Read(oEntry.Get())) return -EACCES;
  *pstrVersion = File_Version(tStat);
  return kResultChanged;
}

void Save::Fill_Status(int iResult) {
  if (iResult >= 0) {
    m_tStatus = Status();
  } else if (m_tStatus.eStep == Save_Step::kNone) {
    // A refusal or a failure with a result code of its own: the step the
    // save was at, and the errno that the result is.
    m_tStatus.eStep = m_eStep;
    m_tStatus.iErrno = Is_Negated_Errno(iResult) ? -iResult : 0;
  }
  m_tStatus.iResult = iResult;
}

int Save::Run(string *pstrVersion) {
  int iResult = Steps(pstrVersion);
  // The lease is given up before the save answers, so that a program
  // waiting to write the file goes on at once.
  const int iReleased = m_oLease.Release();
  if (iResult >= 0 && iReleased < 0) iResult = iReleased;
  Fill_Status(iResult);
  return iResult;
}

// The target's folder walked to as the user. The version of a versioned
// save is the one of the file the open read: through a link in the path's
// last place, the file it leads to, which is saved and the link kept. A
// link that leads nowhere is the entry itself, as for a save without a
// version.
int Save::Walk_To_Target(bool bVersioned) {
  int iRet = -ENOENT;
  if (bVersioned) {
    iRet = Walk_To_Share_Target(m_tTarget, Target_End::kLinked);
    struct stat tLinked;
    if (iRet == 0 && m_tTarget.bLink &&
        fstatat(m_tTarget.oParent.Get(), m_tTarget.strLeaf.c_str(), &tLinked,
                AT_SYMLINK_NOFOLLOW) != 0) {
      iRet = -ENOENT;
    }
  }
  if (iRet < 0) iRet = Walk_To_Share_Target(m_tTarget, Target_End::kEntry);
  // The share's folder itself: a directory, which is never rewritten.
  if (iRet == -EISDIR && m_tOrder.bKeepOwnMode) return -EACCES;
  return iRet;
}

// A versioned save goes on only while the target has the version asked
// for; otherwise the answer with the version there is (kResultChanged), or
// 1 to go on.
int Save::Check_Version(string *pstrVersion) {
  const Share_Target &t = m_tTarget;
  // The open reads regular files only, so no other entry has a version a
  // client can hold.
  const string strCurrent = t.bExists ? File_Version(t.tStat) : string();
  if ((!t.bExists || S_ISREG(t.tStat.st_mode)) && strCurrent == m_tOrder.pszVersion) return 1;
  if (!t.bExists) {
    pstrVersion->clear();
    return kResultChanged;
  }
  // The regular file that was found and locked; anything else by its name.
  if (!S_ISREG(t.tStat.st_mode)) return Version_At(pstrVersion);
  if (t.oFile.Get() < 0 || !May_Read(t.oFile.Get())) return -EACCES;
  *pstrVersion = strCurrent;
  return kResultChanged;
}

// A new file: always through a temporary file, which must not replace a
// file made meanwhile when none was expected.
int Save::Write_New_File(string *pstrVersion) {
  const bool bVersioned = pstrVersion != nullptr;
  const int iRet = Write_Through_Temp_File(bVersioned);
  if (iRet == kResultChanged && !bVersioned) return -EACCES;
  if (iRet == kResultChanged) return Version_At(pstrVersion);
  if (iRet == 0 && bVersioned) *pstrVersion = File_Version(m_tWritten);
  return iRet;
}

int Save::Write_Existing_File(string *pstrVersion) {
  const bool bVersioned = pstrVersion != nullptr;
  const struct stat &tOStat = m_tTarget.tStat;
  const bool bRegular = S_ISREG(tOStat.st_mode);
  Enter(Save_Step::kCheck);
  if (bRegular) {
    unsigned int idPermission = 0;
    if (Share_Target_Permission(m_tTarget, &idPermission) < 0 ||
        (idPermission & PERMISSION_WRITE) == 0) {
      return -EACCES;
    }
  }
  int iRet = 0;
  // A versioned save replaces the file only while no other program has it
  // open for writing.
  if (bVersioned && bRegular && m_tTarget.oFile.Get() >= 0) {
    iRet = m_oLease.Take(m_tTarget.oFile.Get());
    if (iRet == kResultInUse) *pstrVersion = File_Version(tOStat);
    if (iRet < 0) return iRet;
  }
  // A versioned save of the user's own file that has other names keeps its
  // inode, so that every name has the new text.
  const bool bSharedInode =
      bVersioned && bRegular && tOStat.st_nlink > 1 && tOStat.st_uid == geteuid();
  if (m_tOrder.bKeepOwnMode || bSharedInode) {
    if (!bRegular) return -EACCES;
    // The save's own open for writing would break the lease.
    iRet = m_oLease.Release();
    if (iRet == 0) iRet = Write_In_Place();
  } else {
    // A regular file is read from for the file that replaces it; anything
    // else (a link, say) is replaced as if it were not there.
    if (bRegular && m_tTarget.oFile.Get() < 0) return m_iOpenError < 0 ? m_iOpenError : -EACCES;
    iRet = Write_Through_Temp_File(false);
  }
  if (iRet == kResultInUse) {
    *pstrVersion = File_Version(tOStat);
    return iRet;
  }
  // Another file in the checked one's place: a versioned save tells what is
  // there now, any other save is refused.
  if (iRet == kResultChanged) {
    if (!bVersioned) return -EACCES;
    return Version_At(pstrVersion);
  }
  if (iRet == 0 && bVersioned) *pstrVersion = File_Version(m_tWritten);
  return iRet;
}

// Both saves: pstrVersion null for a save without a precondition.
int Save::Steps(string *pstrVersion) {
  // Process-wide and never undone: every file a save makes gets exactly
  // the mode it is made with (0600 for the temporary file; the share's or
  // the replaced file's mode is set afterwards through its descriptor).
  umask(0);
  if (m_tOrder.pszFile == nullptr) return -EINVAL;

  Enter(Save_Step::kCheck);
  int iSharePermission = 0;
  int iRet = Prepare_Share_Target(m_tOrder.pszFile, m_tTarget);
  if (iRet == 0) iRet = Share_Target_Privilege(m_tTarget, m_tOrder.pszUser, &iSharePermission);
  if (iRet != 0 || iSharePermission != SHARE_PRIV_READ_WRITE) return -EACCES;

  // One deadline for the whole save's wait for its lock; the lock file is
  // root's, opened before the switch.
  m_tDeadline = std::chrono::steady_clock::now() + kSaveLockWait;
  m_oLock.Open();

  // From here on the user's identity: the target's directory is reached
  // beneath the share's folder as the user, and the target looked at
  // through it.
  Enter(Save_Step::kTarget);
  iRet = To_User(Save_Step::kTarget, "taking on the user's identity");
  if (iRet < 0) return iRet;
  const bool bVersioned = pstrVersion != nullptr;
  iRet = Walk_To_Target(bVersioned);
  if (iRet < 0) return iRet;
  // The target stays locked until the save returns: the version compared
  // here is the one that is replaced.
  const int iFound = Find_Target(bVersioned);
  if ((iFound == -EWOULDBLOCK || iFound == kResultChanged) && bVersioned) {
    // Another save is replacing the file: what the client holds is about to
    // be another version, so the client is told as for any change.
    return Version_At(pstrVersion);
  }
  if (iFound == kResultChanged) {
    return Failed(Save_Step::kTarget, "the target was replaced while it was looked at", 0);
  }
  if (iFound < 0) return iFound;
  if (bVersioned) {
    Enter(Save_Step::kCheck);
    m_ptWritten = &m_tWritten;
    iRet = Check_Version(pstrVersion);
    if (iRet <= 0) return iRet;
  }
  return m_tTarget.bExists ? Write_Existing_File(pstrVersion) : Write_New_File(pstrVersion);
}

int Save_Text(const Save_Order &tOrder, Status &tStatus, string &strVersion) {
  Save oSave(tOrder, tStatus);
  return oSave.Run(tOrder.pszVersion != nullptr ? &strVersion : nullptr);
}

bool Is_Save_Temp_Name(const char *pszName) {
  const size_t cbPrefix = sizeof kFolderTempPrefix - 1;
  if (strncmp(pszName, kFolderTempPrefix, cbPrefix) != 0) return false;
  const char *pszLetters = pszName + cbPrefix;
  return strlen(pszLetters) == kTempLetterCount &&
         strspn(pszLetters, kTempLetters) == kTempLetterCount;
}

}  // namespace TEXT_EDITOR

int Write_Content_File(int idAuthType, const char *pszUser, bool bKeepOwnMode, const char *pszFile,
                       std::string_view strContent) {
  const TEXT_EDITOR::Save_Order tOrder{idAuthType, pszUser, bKeepOwnMode, pszFile, strContent};
  TEXT_EDITOR::Status tStatus;
  string strVersion;
  return TEXT_EDITOR::Save_Text(tOrder, tStatus, strVersion);
}
