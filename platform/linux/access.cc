// Share privileges, effective file permission and the ACL fix-up of a file
// moved into a share.
#include "platform/access.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/linux/fd_owner.h"
#include "platform/linux/identity_switch.h"
#include "platform/linux/smb_conf.h"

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

// Opens the moved file itself, never a link put in its place, for the
// fix-up made as root.
int Open_Moved_File(const char *pszPath, Fd_Owner &oFile) {
  oFile.fd = open(pszPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (oFile.fd < 0) return -errno;
  struct stat tStat;
  if (fstat(oFile.fd, &tStat) != 0) return -errno;
  return S_ISREG(tStat.st_mode) ? 0 : -EINVAL;
}

// Mode 3: (0777 & create mask) | force create mode of the holding share.
int Apply_Share_Mode(const char *pszPath) {
  std::vector<TEXT_EDITOR::Smb_Share> vecShares;
  if (!TEXT_EDITOR::Load_Smb_Conf(vecShares)) return -EIO;
  const TEXT_EDITOR::Smb_Share *ptShare = TEXT_EDITOR::Find_Share_Holding(vecShares, pszPath);
  if (ptShare == nullptr) return -ENOENT;
  Fd_Owner oFile(-1);
  int iRet = Open_Moved_File(pszPath, oFile);
  if (iRet < 0) return iRet;
  mode_t idMode = (0777 & ptShare->idCreateMask) | ptShare->idForceCreateMode;
  return fchmod(oFile.fd, idMode) != 0 ? -errno : 0;
}

// Mode 5: the access ACL that the kernel would give a new file of mode 0777
// in the file's directory. Sets *pbNoDefault when the directory has no
// default ACL.
int Apply_Default_Acl(const char *pszPath, bool *pbNoDefault) {
  *pbNoDefault = false;
  RAIIful_Char_Pointer oDir(Allocate_Dirname(pszPath));
  if (oDir.ptr == nullptr) return -ENOMEM;
  Acl_Owner oDefault(acl_get_file(oDir.ptr, ACL_TYPE_DEFAULT));
  if (oDefault.tAcl == nullptr) {
    if (errno != ENOTSUP) return -errno;
    *pbNoDefault = true;  // a file system without ACLs has no default ACL
    return 0;
  }
  if (acl_entries(oDefault.tAcl) <= 0) {
    *pbNoDefault = true;
    return 0;
  }
  int iRet = Mask_By_Create_Mode(oDefault.tAcl, 0777);
  if (iRet < 0) return iRet;
  Fd_Owner oFile(-1);
  iRet = Open_Moved_File(pszPath, oFile);
  if (iRet < 0) return iRet;
  return acl_set_fd(oFile.fd, oDefault.tAcl) != 0 ? -errno : 0;
}

}  // namespace

int Kestrix_Get_Share_Privilege(const char *pszUser, int /*idAuthType*/, const char *pszPath,
                                int *piPrivilege) {
  if (pszUser == nullptr || pszPath == nullptr || piPrivilege == nullptr) return -EINVAL;
  std::vector<TEXT_EDITOR::Smb_Share> vecShares;
  if (!TEXT_EDITOR::Load_Smb_Conf(vecShares)) return -EIO;
  const TEXT_EDITOR::Smb_Share *ptShare = TEXT_EDITOR::Find_Share_Holding(vecShares, pszPath);
  if (ptShare == nullptr) return -ENOENT;
  *piPrivilege =
      TEXT_EDITOR::Share_Privilege(*ptShare, pszUser, TEXT_EDITOR::Account_Group_Names(pszUser));
  return 0;
}

int Kestrix_Get_Effective_Permission(const char *pszUser, int /*idAuthType*/, const char *pszPath,
                                     unsigned int *pidPermission) {
  if (pszUser == nullptr || pszPath == nullptr || pidPermission == nullptr) return -EINVAL;
  TEXT_EDITOR::Process_Identity oAccount;
  int iRet = TEXT_EDITOR::Account_Identity(pszUser, oAccount);
  if (iRet < 0) return iRet;
  TEXT_EDITOR::Process_Identity oCaller;
  iRet = TEXT_EDITOR::Current_Identity(oCaller);
  if (iRet < 0) return iRet;

  // The kernel answers for the account's identity (owner, group and other
  // bits, ACL entries, supplementary groups) once the process has it.
  unsigned int idBits = 0;
  iRet = TEXT_EDITOR::Apply_Identity(oAccount);
  if (iRet == 0) {
    if (faccessat(AT_FDCWD, pszPath, F_OK, AT_EACCESS) != 0) {
      iRet = -errno;
    } else {
      if (faccessat(AT_FDCWD, pszPath, R_OK, AT_EACCESS) == 0) idBits |= 4u;
      if (faccessat(AT_FDCWD, pszPath, W_OK, AT_EACCESS) == 0) idBits |= 2u;
      if (faccessat(AT_FDCWD, pszPath, X_OK, AT_EACCESS) == 0) idBits |= 1u;
    }
  }
  int iBack = TEXT_EDITOR::Apply_Identity(oCaller);
  if (iRet < 0) return iRet;
  if (iBack < 0) return iBack;
  *pidPermission = idBits;
  return 0;
}

int Check_Vexil_After_Moving_File(int /*idAuthType*/, const char * /*pszUser*/, const char *pszPath,
                                  int iAclMode) {
  if (pszPath == nullptr) return -EINVAL;
  if (iAclMode == ACL_MODE_ACL) {
    bool bNoDefault = false;
    int iRet = Apply_Default_Acl(pszPath, &bNoDefault);
    if (iRet < 0 || !bNoDefault) return iRet;
  } else if (iAclMode != ACL_MODE_UNIX) {
    return -EINVAL;
  }
  return Apply_Share_Mode(pszPath);
}
