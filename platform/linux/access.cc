// Share privileges, effective file permission and the ACL fix-up of a file
// moved into a share.
#include "platform/access.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cgi.h"
#include "platform/fd_owner.h"
#include "platform/file.h"
#include "platform/linux/beneath.h"
#include "platform/linux/identity_switch.h"
#include "platform/linux/smb_conf.h"
#include "platform/share_target.h"

using TEXT_EDITOR::Fd_Owner;

namespace {

// Owns an ACL from libacl.
struct Acl_Owner {
  explicit Acl_Owner(acl_t t) : tAcl(t) {}
  ~Acl_Owner() {
    if (tAcl != nullptr) acl_free(tAcl);
  }
  Acl_Owner(const Acl_Owner &) = delete;
  Acl_Owner &operator=(const Acl_Owner &) = delete;
  acl_t tAcl;
};

unsigned int Perm_Bits(acl_entry_t tEntry) {
  acl_permset_t tPermset = nullptr;
  if (acl_get_permset(tEntry, &tPermset) != 0) return 0;
  return (acl_get_perm(tPermset, ACL_READ) == 1 ? 4u : 0u) |
         (acl_get_perm(tPermset, ACL_WRITE) == 1 ? 2u : 0u) |
         (acl_get_perm(tPermset, ACL_EXECUTE) == 1 ? 1u : 0u);
}

int Set_Perm_Bits(acl_entry_t tEntry, unsigned int idBits) {
  acl_permset_t tPermset = nullptr;
  if (acl_get_permset(tEntry, &tPermset) != 0 || acl_clear_perms(tPermset) != 0) return -errno;
  if ((idBits & 4u) != 0 && acl_add_perm(tPermset, ACL_READ) != 0) return -errno;
  if ((idBits & 2u) != 0 && acl_add_perm(tPermset, ACL_WRITE) != 0) return -errno;
  if ((idBits & 1u) != 0 && acl_add_perm(tPermset, ACL_EXECUTE) != 0) return -errno;
  return acl_set_permset(tEntry, tPermset) != 0 ? -errno : 0;
}

// Limits an inherited ACL by the mode of the new file, as the kernel does:
// the owner and other entries by the owner and other bits, the mask (or,
// without one, the owning group's entry) by the group bits.
int Mask_By_Create_Mode(acl_t tAcl, mode_t idMode) {
  acl_entry_t tEntry = nullptr;
  acl_entry_t tGroupObj = nullptr;
  acl_entry_t tMask = nullptr;
  for (int iWhich = ACL_FIRST_ENTRY; acl_get_entry(tAcl, iWhich, &tEntry) == 1;
       iWhich = ACL_NEXT_ENTRY) {
    acl_tag_t idTag = ACL_UNDEFINED_TAG;
    if (acl_get_tag_type(tEntry, &idTag) != 0) return -errno;
    int iRet = 0;
    if (idTag == ACL_USER_OBJ) {
      iRet = Set_Perm_Bits(tEntry, Perm_Bits(tEntry) & ((idMode >> 6) & 7u));
    } else if (idTag == ACL_OTHER) {
      iRet = Set_Perm_Bits(tEntry, Perm_Bits(tEntry) & (idMode & 7u));
    } else if (idTag == ACL_GROUP_OBJ) {
      tGroupObj = tEntry;
    } else if (idTag == ACL_MASK) {
      tMask = tEntry;
    }
    if (iRet < 0) return iRet;
  }
  acl_entry_t tGroupBits = tMask != nullptr ? tMask : tGroupObj;
  if (tGroupBits == nullptr) return -EINVAL;
  return Set_Perm_Bits(tGroupBits, Perm_Bits(tGroupBits) & ((idMode >> 3) & 7u));
}

// The mode Samba gives a file it creates in a folder of mode idDirMode:
// rw for everyone, the owner's x for the archive bit every new file has
// ("map archive"), then either the folder's rw bits ("inherit
// permissions") or the share's "create mask" and "force create mode".
//
//   create mask 0744 (default)         0744
//   create mask 0777                   0766
//   create mask 0777, map archive = no 0666
//   inherit permissions, folder 0770   0760 (create mask not applied)
mode_t Samba_Create_Mode(const TEXT_EDITOR::Smb_Share &oShare, mode_t idDirMode) {
  mode_t idMode = 0666;
  mode_t idFromDir = 0;
  if (oShare.bInheritPermissions) {
    idFromDir = idDirMode & 07777 & ~static_cast<mode_t>(S_ISUID);
    idMode = 0;
  }
  if (oShare.bMapArchive) idMode |= S_IXUSR;
  if (idFromDir != 0) return idMode | (idFromDir & 0666);
  return (idMode & oShare.idCreateMask) | oShare.idForceCreateMode;
}

// The group "force group" gives the user's new files, or -1 for none: a
// group that does not exist, or "+name" for a user outside it.
gid_t Forced_Group(const TEXT_EDITOR::Smb_Share &oShare, const char *pszUser) {
  std::string strName = oShare.strForceGroup;
  bool bMembersOnly = false;
  if (!strName.empty() && strName[0] == '+') {
    bMembersOnly = true;
    strName.erase(0, 1);
  }
  if (strName.empty()) return static_cast<gid_t>(-1);
  std::vector<char> vecBuffer(16384);
  struct group tGroup;
  struct group *ptFound = nullptr;
  if (getgrnam_r(strName.c_str(), &tGroup, vecBuffer.data(), vecBuffer.size(), &ptFound) != 0 ||
      ptFound == nullptr) {
    return static_cast<gid_t>(-1);
  }
  const gid_t idGroup = ptFound->gr_gid;
  if (!bMembersOnly) return idGroup;
  TEXT_EDITOR::Process_Identity oUser;
  if (pszUser == nullptr || TEXT_EDITOR::Account_Identity(pszUser, oUser) < 0) {
    return static_cast<gid_t>(-1);
  }
  if (oUser.idGroup == idGroup) return idGroup;
  for (gid_t idMember : oUser.vecGroups) {
    if (idMember == idGroup) return idGroup;
  }
  return static_cast<gid_t>(-1);
}

// The directory's default ACL, read through the descriptor's own entry in
// /proc: the directory held, not one found again by its path. Null when it
// has none (also on a file system without ACLs).
acl_t Default_Acl_Of(int fdDir, int *piError) {
  *piError = 0;
  char szDir[64];
  snprintf(szDir, sizeof szDir, "/proc/self/fd/%d", fdDir);
  acl_t tDefault = acl_get_file(szDir, ACL_TYPE_DEFAULT);
  if (tDefault == nullptr) {
    if (errno != ENOTSUP) *piError = -errno;
    return nullptr;
  }
  if (acl_entries(tDefault) <= 0) {
    acl_free(tDefault);
    return nullptr;
  }
  return tDefault;
}

// A new file as Samba makes it in the folder fdDir, through the file's own
// descriptor: where the folder has a default ACL, the access ACL the kernel
// builds from it for a file created with Samba's mode (with "inherit acls",
// iAclMode ACL_MODE_ACL, the mode is 0777 & create mask, as Samba asks
// then); else Samba's mode. The group is a setgid folder's, else the one
// "force group" gives.
int Make_As_Samba(const TEXT_EDITOR::Smb_Share &oShare, const char *pszUser, int fdFile, int fdDir,
                  int iAclMode) {
  struct stat tDir;
  if (fstat(fdDir, &tDir) != 0) return -errno;
  mode_t idMode = Samba_Create_Mode(oShare, tDir.st_mode);
  int iRet = 0;
  Acl_Owner oDefault(Default_Acl_Of(fdDir, &iRet));
  if (iRet < 0) return iRet;
  if (oDefault.tAcl != nullptr) {
    if (iAclMode == ACL_MODE_ACL) idMode = 0777 & oShare.idCreateMask;
    iRet = Mask_By_Create_Mode(oDefault.tAcl, idMode);
    if (iRet == 0 && acl_set_fd(fdFile, oDefault.tAcl) != 0) iRet = -errno;
  } else if (fchmod(fdFile, idMode) != 0) {
    iRet = -errno;
  }
  // In a setgid folder the folder's group wins: the kernel gives it to any
  // file created there (smbd's too), whether or not its maker is in the
  // group.
  const gid_t idGroup = (tDir.st_mode & S_ISGID) != 0 ? tDir.st_gid : Forced_Group(oShare, pszUser);
  if (idGroup != static_cast<gid_t>(-1) && fchown(fdFile, static_cast<uid_t>(-1), idGroup) != 0 &&
      iRet == 0) {
    iRet = -errno;
  }
  return iRet;
}

// Adds "what (reason)" to the list of what a replacement could not keep.
void Note_Not_Kept(std::string *pstrNotKept, const std::string &strWhat, int iErrno) {
  if (pstrNotKept == nullptr) return;
  if (!pstrNotKept->empty()) *pstrNotKept += ", ";
  *pstrNotKept += strWhat + " (" + strerror(iErrno) + ")";
}

// The extended attributes of fdOld that one part carries.
bool Is_User_Attribute(const char *pszName) { return strncmp(pszName, "user.", 5) == 0; }
bool Is_Root_Attribute(const char *pszName) { return strcmp(pszName, "security.NTACL") == 0; }

// Reads one attribute of fd into strValue; false with errno set on failure.
// The value may grow between the two calls, so the size is asked again.
bool Read_Attribute(int fd, const char *pszName, std::string &strValue) {
  for (int iAttempt = 0; iAttempt < 4; ++iAttempt) {
    ssize_t cbValue = fgetxattr(fd, pszName, nullptr, 0);
    if (cbValue < 0) return false;
    strValue.resize(static_cast<size_t>(cbValue));
    cbValue = fgetxattr(fd, pszName, strValue.empty() ? nullptr : &strValue[0], strValue.size());
    if (cbValue >= 0) {
      strValue.resize(static_cast<size_t>(cbValue));
      return true;
    }
    if (errno != ERANGE) return false;
  }
  return false;
}

// Copies the attributes of fdOld that fnWanted names onto fdNew.
int Copy_Attributes(int fdOld, int fdNew, bool (*fnWanted)(const char *),
                    std::string *pstrNotKept) {
  std::string strNames;
  for (int iAttempt = 0;; ++iAttempt) {
    ssize_t cbNames = flistxattr(fdOld, nullptr, 0);
    if (cbNames >= 0) {
      strNames.resize(static_cast<size_t>(cbNames));
      cbNames = flistxattr(fdOld, strNames.empty() ? nullptr : &strNames[0], strNames.size());
    }
    if (cbNames >= 0) {
      strNames.resize(static_cast<size_t>(cbNames));
      break;
    }
    // A file system without extended attributes has none to keep.
    if (errno == ENOTSUP) return 0;
    if (errno != ERANGE || iAttempt == 3) {
      Note_Not_Kept(pstrNotKept, "extended attributes", errno);
      return 0;
    }
  }
  std::string strValue;
  for (size_t idx = 0; idx < strNames.size(); idx += strlen(&strNames[idx]) + 1) {
    const char *pszName = &strNames[idx];
    if (!fnWanted(pszName)) continue;
    if (!Read_Attribute(fdOld, pszName, strValue) ||
        fsetxattr(fdNew, pszName, strValue.data(), strValue.size(), 0) != 0) {
      Note_Not_Kept(pstrNotKept, pszName, errno);
    }
  }
  return 0;
}

// The permission bits of the owning group's own entry of an ACL, or 0.
mode_t Group_Obj_Bits(acl_t tAcl) {
  acl_entry_t tEntry = nullptr;
  for (int iWhich = ACL_FIRST_ENTRY; acl_get_entry(tAcl, iWhich, &tEntry) == 1;
       iWhich = ACL_NEXT_ENTRY) {
    acl_tag_t idTag = ACL_UNDEFINED_TAG;
    if (acl_get_tag_type(tEntry, &idTag) == 0 && idTag == ACL_GROUP_OBJ) {
      return static_cast<mode_t>(Perm_Bits(tEntry));
    }
  }
  return 0;
}

// The permission bits and the access ACL of fdOld onto fdNew, which the
// process owns. Where the ACL cannot be set, the mode's group bits (the
// ACL's mask) would let the owning group in further than the ACL did: the
// group keeps only its own entry's bits.
void Copy_Mode_And_Acl(int fdOld, int fdNew, mode_t idMode, std::string *pstrNotKept) {
  if (fchmod(fdNew, idMode) != 0) {
    Note_Not_Kept(pstrNotKept, "mode", errno);
    return;
  }
  Acl_Owner oAcl(acl_get_fd(fdOld));
  if (oAcl.tAcl == nullptr) {
    if (errno != ENOTSUP && errno != ENOSYS) Note_Not_Kept(pstrNotKept, "access ACL", errno);
    return;
  }
  if (acl_equiv_mode(oAcl.tAcl, nullptr) == 0) return;  // the mode says it all
  if (acl_set_fd(fdNew, oAcl.tAcl) == 0) return;
  Note_Not_Kept(pstrNotKept, "access ACL", errno);
  fchmod(fdNew, (idMode & ~static_cast<mode_t>(070)) | (Group_Obj_Bits(oAcl.tAcl) << 3));
}

// A file just put into the folder fdDir of oShare made as that share makes
// its files (Make_As_Samba), through its descriptor fdFile.
int Fix_Up(const TEXT_EDITOR::Smb_Share &oShare, const char *pszUser, int fdFile, int fdDir,
           int iAclMode) {
  if (iAclMode != ACL_MODE_ACL && iAclMode != ACL_MODE_UNIX) return -EINVAL;
  struct stat tStat;
  if (fstat(fdFile, &tStat) != 0) return -errno;
  if (!S_ISREG(tStat.st_mode)) return -EINVAL;
  return Make_As_Samba(oShare, pszUser, fdFile, fdDir, iAclMode);
}

// The bits that the kernel grants the process's identity on the file open
// as fd (O_PATH will do).
unsigned int Permission_Bits(int fd) {
  unsigned int idBits = 0;
  const int iAt = AT_EACCESS | AT_EMPTY_PATH;
  if (faccessat(fd, "", R_OK, iAt) == 0) idBits |= PERMISSION_READ;
  if (faccessat(fd, "", W_OK, iAt) == 0) idBits |= PERMISSION_WRITE;
  if (faccessat(fd, "", X_OK, iAt) == 0) idBits |= PERMISSION_EXECUTE;
  return idBits;
}

// The share that governs pszPath, for the operations that take a path: null
// (and *piError) when none does.
const TEXT_EDITOR::Smb_Share *Share_For(const char *pszPath, TEXT_EDITOR::Share_Target &tTarget,
                                        int *piError) {
  *piError = TEXT_EDITOR::Prepare_Share_Target(pszPath, tTarget);
  if (*piError < 0) return nullptr;
  const TEXT_EDITOR::Smb_Share *ptShare = TEXT_EDITOR::Target_Share(tTarget);
  if (ptShare == nullptr) *piError = -EACCES;
  return ptShare;
}

}  // namespace

int Kestrix_Get_Share_Privilege(const char *pszUser, int /*idAuthType*/, const char *pszPath,
                                int *piPrivilege) {
  if (pszUser == nullptr || pszPath == nullptr || piPrivilege == nullptr) return -EINVAL;
  TEXT_EDITOR::Share_Target tTarget;
  const int iRet = TEXT_EDITOR::Prepare_Share_Target(pszPath, tTarget);
  if (iRet < 0) return iRet == -EACCES ? -ENOENT : iRet;
  return TEXT_EDITOR::Share_Target_Privilege(tTarget, pszUser, piPrivilege);
}

int Kestrix_Get_Effective_Permission(const char *pszUser, int /*idAuthType*/, const char *pszPath,
                                     unsigned int *pidPermission) {
  if (pszUser == nullptr || pszPath == nullptr || pidPermission == nullptr) return -EINVAL;
  // The kernel answers for the account's identity (owner, group and other
  // bits, ACL entries, supplementary groups) once the process has it. The
  // file is reached beneath its share's folder as the account, and asked
  // about through the descriptor of that walk.
  unsigned int idBits = 0;
  int iRet = TEXT_EDITOR::Run_As_Account(pszUser, [pszPath, &idBits] {
    Fd_Owner oFile(
        TEXT_EDITOR::Walk_Beneath(pszPath, TEXT_EDITOR::Walk_End::kOpen, O_PATH, nullptr));
    if (oFile.Get() < 0) return oFile.Get();
    idBits = Permission_Bits(oFile.Get());
    return 0;
  });
  if (iRet < 0) return iRet;
  *pidPermission = idBits;
  return 0;
}

int Check_Vexil_After_Moving_File(int /*idAuthType*/, const char *pszUser, const char *pszPath,
                                  int iAclMode) {
  if (pszPath == nullptr) return -EINVAL;
  // The file and its directory are reached beneath the share's folder, the
  // file itself never through a link put in its place.
  TEXT_EDITOR::Share_Target tTarget;
  int iRet = 0;
  const TEXT_EDITOR::Smb_Share *ptShare = Share_For(pszPath, tTarget, &iRet);
  if (ptShare == nullptr) return iRet == -EACCES ? -ENOENT : iRet;
  iRet = TEXT_EDITOR::Walk_To_Share_Target(tTarget, TEXT_EDITOR::Target_End::kEntry);
  if (iRet < 0) return iRet == -EACCES ? -ENOENT : iRet;
  Fd_Owner oFile(openat(tTarget.oParent.Get(), tTarget.strLeaf.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (oFile.Get() < 0) return -errno;
  return Fix_Up(*ptShare, pszUser, oFile.Get(), tTarget.oParent.Get(), iAclMode);
}

int Check_Vexil_On_Moved_File(int /*idAuthType*/, const char *pszUser, const char *pszPath,
                              int fdFile, int fdDir, int iAclMode) {
  if (pszPath == nullptr || fdFile < 0 || fdDir < 0) return -EINVAL;
  TEXT_EDITOR::Share_Target tTarget;
  int iRet = 0;
  const TEXT_EDITOR::Smb_Share *ptShare = Share_For(pszPath, tTarget, &iRet);
  if (ptShare == nullptr) return iRet == -EACCES ? -ENOENT : iRet;
  return Fix_Up(*ptShare, pszUser, fdFile, fdDir, iAclMode);
}

namespace TEXT_EDITOR {

int Share_Target_Privilege(const Share_Target &tTarget, const char *pszUser, int *piPrivilege) {
  if (pszUser == nullptr || piPrivilege == nullptr) return -EINVAL;
  const Smb_Share *ptShare = Target_Share(tTarget);
  if (ptShare == nullptr) return -ENOENT;
  *piPrivilege = Share_Privilege(*ptShare, Smb_Client_Of(pszUser, Kestrix_Cgi_Get_Remote_Addr()));
  return 0;
}

int Share_Target_Permission(const Share_Target &tTarget, unsigned int *pidPermission) {
  if (pidPermission == nullptr) return -EINVAL;
  // The file that the caller holds open, else the entry itself, which must
  // be a regular file: no link is followed, and no name looked up again.
  Fd_Owner oEntry(-1);
  int fd = tTarget.oFile.Get();
  if (fd < 0) {
    if (tTarget.oParent.Get() < 0) return -EBADF;
    oEntry.Reset(
        openat(tTarget.oParent.Get(), tTarget.strLeaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat tStat;
    if (oEntry.Get() < 0 || fstat(oEntry.Get(), &tStat) != 0) return -errno;
    if (!S_ISREG(tStat.st_mode)) return -EINVAL;
    fd = oEntry.Get();
  }
  *pidPermission = Permission_Bits(fd);
  return 0;
}

int Fix_Up_Share_Target(const Share_Target &tTarget, const char *pszUser, int fdFile) {
  const Smb_Share *ptShare = Target_Share(tTarget);
  if (ptShare == nullptr) return -ENOENT;
  if (fdFile < 0 || tTarget.oParent.Get() < 0) return -EINVAL;
  return Fix_Up(*ptShare, pszUser, fdFile, tTarget.oParent.Get(), tTarget.iAclMode);
}

}  // namespace TEXT_EDITOR

int Keep_Replaced_File_Attributes(int fdOld, int fdNew, int iPart, std::string *pstrNotKept) {
  struct stat tOld;
  struct stat tNew;
  if (fstat(fdOld, &tOld) != 0 || fstat(fdNew, &tNew) != 0) return -errno;
  if (!S_ISREG(tOld.st_mode) || !S_ISREG(tNew.st_mode)) return -EINVAL;
  switch (iPart) {
    case KEEP_USER_PART: {
      // Only what the user may write is carried: a file the user could
      // merely read gives nothing away.
      if (faccessat(fdOld, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) != 0) return -EACCES;
      Copy_Attributes(fdOld, fdNew, Is_User_Attribute, pstrNotKept);
      // A group the user is not in is left to root's part.
      if (tNew.st_gid != tOld.st_gid && fchown(fdNew, static_cast<uid_t>(-1), tOld.st_gid) != 0 &&
          errno != EPERM) {
        Note_Not_Kept(pstrNotKept, "group", errno);
      }
      Copy_Mode_And_Acl(fdOld, fdNew, tOld.st_mode & 0777, pstrNotKept);
      return 0;
    }
    case KEEP_ROOT_PART:
      if (tNew.st_gid != tOld.st_gid && fchown(fdNew, static_cast<uid_t>(-1), tOld.st_gid) != 0) {
        Note_Not_Kept(pstrNotKept, "group", errno);
      }
      Copy_Attributes(fdOld, fdNew, Is_Root_Attribute, pstrNotKept);
      return 0;
    case KEEP_OWNER:
      if (tNew.st_uid != tOld.st_uid && fchown(fdNew, tOld.st_uid, static_cast<gid_t>(-1)) != 0) {
        Note_Not_Kept(pstrNotKept, "owner", errno);
      }
      return 0;
    default:
      return -EINVAL;
  }
}
