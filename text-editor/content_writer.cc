// Writing content back to the disk.
//
// The checks run with the identity the program starts with; everything that
// touches a file runs as the user, so the kernel has the last word on every
// write. Two strategies:
//  - in place, for an existing regular file whose identity, owner, mode and
//    ACL must be kept: the space for the new content is reserved first, so a
//    full volume or an exhausted quota leaves the old content whole;
//  - through a temporary file on the target's volume, flushed to the disk and
//    renamed over the target (copied onto it when the rename cannot cross
//    file systems), after which the share's ACL rules are applied to it.
// The temporary file is removed on every path on which it is not renamed.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/access.h"
#include "platform/file.h"
#include "platform/identity.h"
#include "platform/share.h"
#include "text-editor/content_operator.h"
#include "text-editor/fd_owner.h"

using std::string;

namespace TEXT_EDITOR {

// Owns a temporary file made by mkstemp: its descriptor and its name. Unless
// Dismiss() is called once the file has been renamed into place, the
// destructor removes the file, so no failure leaves it behind.
class TempFileOwner {
 public:
  TempFileOwner(const char *pszPath, int fdTemp) : oFile(fdTemp), pszName(pszPath) {}
  ~TempFileOwner() {
    oFile.Close();
    if (pszName != nullptr) unlink(pszName);
  }
  TempFileOwner(const TempFileOwner &) = delete;
  TempFileOwner &operator=(const TempFileOwner &) = delete;

  void Dismiss() { pszName = nullptr; }

  FdOwner oFile;

 private:
  const char *pszName;
};

}  // namespace TEXT_EDITOR

namespace {

constexpr int kPathSize = 4096;
constexpr int kShareNameSize = 255;
constexpr int kShareListFlags = 0x0B000F4F;
constexpr mode_t kTempFileMode = 0777;
constexpr const char kUploadsDir[] = "/volume1/.@uploads";
constexpr const char kUploadsTemplate[] = "/volume1/.@uploads/text_editor.XXXXXX";
constexpr const char kVolumeTemplate[] = "/volume%d/.@tmp/text_editor.XXXXXX";
constexpr const char kVolumePrefix[] = "/volume";

// Writes all of strContent at the descriptor's position. false with errno
// set on failure.
bool Write_All(int fd, const string &strContent) {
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

// Flushes the directory that holds pszFile, so that a rename into it
// survives a crash. A file system that cannot flush a directory (EINVAL)
// has nothing to flush.
bool Sync_Parent_Directory(const char *pszFile) {
  char szDir[kPathSize];
  const char *pszSlash = strrchr(pszFile, '/');
  if (pszSlash == nullptr) {
    snprintf(szDir, sizeof szDir, ".");
  } else {
    size_t cbDir = pszSlash == pszFile ? 1 : static_cast<size_t>(pszSlash - pszFile);
    if (cbDir >= sizeof szDir) return false;
    memcpy(szDir, pszFile, cbDir);
    szDir[cbDir] = '\0';
  }
  TEXT_EDITOR::FdOwner oDir(open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (oDir.fd < 0) return false;
  if (fsync(oDir.fd) != 0 && errno != EINVAL) return false;
  return oDir.Close() == 0;
}

// Rewrites an existing regular file through its own directory entry, so its
// inode, owner, group, mode and ACL stay. The blocks for the new content are
// reserved before anything of the old content is overwritten or cut off;
// where the file system cannot reserve, the file is truncated and written.
int Write_In_Place(const char *pszFile, const string &strContent) {
  TEXT_EDITOR::FdOwner oWriter(open(pszFile, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (oWriter.fd < 0) return kResultFailed;

  const off_t cbContent = static_cast<off_t>(strContent.size());
  bool bReserved = false;
  if (cbContent > 0) {
    if (fallocate(oWriter.fd, FALLOC_FL_KEEP_SIZE, 0, cbContent) == 0) {
      bReserved = true;
    } else if (errno != EOPNOTSUPP && errno != ENOSYS) {
      return kResultFailed;
    }
  }
  // Reserved: write over the old content and cut off what is left of it
  // afterwards; truncating first would give the reserved blocks back.
  if (!bReserved && ftruncate(oWriter.fd, 0) != 0) return kResultFailed;
  if (!Write_All(oWriter.fd, strContent)) return kResultFailed;
  if (bReserved && ftruncate(oWriter.fd, cbContent) != 0) return kResultFailed;
  if (oWriter.Close() != 0) return kResultFailed;
  return 0;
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

  if (Get_Samba_Share_List(kShareListFlags, nullptr, -1, 1, nullptr, &ptShareList) < 0) {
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

// The temporary-file strategy; the process already has the user's identity.
int Write_Through_Temp_File(int idAuthType, const char *pszUser, const char *pszFile,
                            const string &strContent) {
  char szpTemp[kPathSize];
  if (strncmp(pszFile, kVolumePrefix, sizeof kVolumePrefix - 1) != 0) {
    // Best effort: the folder may belong to someone else.
    chmod(kUploadsDir, 0777);
    snprintf(szpTemp, sizeof szpTemp, "%s", kUploadsTemplate);
  } else {
    int idVol = Get_Volume_Id(pszFile);
    if (idVol < 0) return kResultFailed;
    snprintf(szpTemp, sizeof szpTemp, kVolumeTemplate, idVol);
  }

  int fdTemp = mkstemp(szpTemp);
  if (fdTemp == -1) return kResultFailed;
  TEXT_EDITOR::TempFileOwner oTemp(szpTemp, fdTemp);

  // The content must be on the disk before the rename makes it the target's,
  // or a crash could leave an empty file under the target's name.
  if (!Write_All(oTemp.oFile.fd, strContent) || fsync(oTemp.oFile.fd) != 0 ||
      oTemp.oFile.Close() != 0) {
    return kResultFailed;
  }

  // Until the share's permissions are applied after the rename, the file
  // keeps mkstemp's owner-only mode: a save interrupted between the rename
  // and the fix-up must not leave a file anyone may write.
  if (rename(szpTemp, pszFile) != 0) {
    int iErr = errno;
    if (iErr != EXDEV) return -iErr;
    // Another file system: copy onto the target; the temporary file goes. No
    // fix-up follows, so a target that the copy creates takes the open mode
    // from the temporary file.
    if (chmod(szpTemp, kTempFileMode) != 0) {
      iErr = errno;
      return -iErr;
    }
    int iRet = Copy_File(szpTemp, pszFile, nullptr, nullptr);
    return iRet == COPY_FILE_DONE ? 0 : iRet;
  }
  oTemp.Dismiss();

  // As root, give the file the permissions the share gives the files it
  // makes, then flush the directory so that the rename and the new
  // permissions survive a crash.
  ChCurProc_To_Root();
  int iRet = 0;
  {
    RAIIful_Char_Pointer oDir(Allocate_Dirname(pszFile));
    Check_Vexil_After_Moving_File(idAuthType, pszUser, pszFile,
                                  Find_Share_Folder_Acl_Mode(oDir.ptr));
  }
  if (!Sync_Parent_Directory(pszFile)) iRet = kResultFailed;
  ChCurProc_Uid_and_Gid(idAuthType, pszUser);
  return iRet;
}

}  // namespace

int Write_Content_File(int idAuthType, const char *pszUser, bool bKeepOwnMode, const char *pszFile,
                       string strContent) {
  umask(0);
  if (pszFile == nullptr) return -EINVAL;

  int iSharePermission = 0;
  int iRet = Kestrix_Get_Share_Privilege(pszUser, 1, pszFile, &iSharePermission);
  if (iRet != 0 || iSharePermission != SHARE_PRIV_READ_WRITE) return -EACCES;

  struct stat tOStat;
  if (lstat(pszFile, &tOStat) != 0) {
    int iErr = errno;
    if (iErr != ENOENT) return -iErr;
    // A new file: always through a temporary file.
    if (ChCurProc_Uid_and_Gid(idAuthType, pszUser) < 0) return kResultFailed;
    return Write_Through_Temp_File(idAuthType, pszUser, pszFile, strContent);
  }

  const bool bRegular = S_ISREG(tOStat.st_mode);
  if (bRegular) {
    unsigned int idPermission = 0;
    if (Kestrix_Get_Effective_Permission(pszUser, 1, pszFile, &idPermission) < 0 ||
        (idPermission & 2) == 0) {
      return -EACCES;
    }
  }
  if (ChCurProc_Uid_and_Gid(idAuthType, pszUser) < 0) return kResultFailed;
  if (bKeepOwnMode) {
    if (!bRegular) return -EACCES;
    return Write_In_Place(pszFile, strContent);
  }
  return Write_Through_Temp_File(idAuthType, pszUser, pszFile, strContent);
}
