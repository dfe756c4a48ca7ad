// Access control: share privileges, effective file permission, and the ACL
// fix-up of a file moved into a share.
#ifndef PLATFORM_ACCESS_H_
#define PLATFORM_ACCESS_H_

#include <string>

// Share privileges.
enum {
  SHARE_PRIV_READ_ONLY = 1,
  SHARE_PRIV_READ_WRITE = 2,
  SHARE_PRIV_NO_ACCESS = 3,
};

// The user's privilege on the share that holds pszPath, stored through
// piPrivilege. Non-zero when no share holds the path or it cannot be told.
int Kestrix_Get_Share_Privilege(const char *pszUser, int idAuthType, const char *pszPath,
                                int *piPrivilege);

// The permission bits that the kernel grants the user on pszPath. Negative when the user or the
// path cannot be checked.
enum {
  PERMISSION_EXECUTE = 1,
  PERMISSION_WRITE = 2,
  PERMISSION_READ = 4,
};
// The authentication type the program passes where the platform asks for
// one: a local account.
constexpr int kAuthLocal = 1;
int Kestrix_Get_Effective_Permission(const char *pszUser, int idAuthType, const char *pszPath,
                                     unsigned int *pidPermission);

// ACL modes of a share.
enum {
  ACL_MODE_UNIX = 3,
  ACL_MODE_ACL = 5,
};

// Makes a file just moved into a share look like one the share made itself.
// Must run as root.
int Check_Vexil_After_Moving_File(int idAuthType, const char *pszUser, const char *pszPath,
                                  int iAclMode);

// The same fix-up for the file open as fdFile, just moved (or copied) into
// the directory open as fdDir, pszPath naming it: the descriptors decide
// which file changes and whose default ACL it takes, the path only which
// share's rules apply. Whatever happens to the names meanwhile, no other
// file is touched. 0, or a negative errno.
int Check_Vexil_On_Moved_File(int idAuthType, const char *pszUser, const char *pszPath, int fdFile,
                              int fdDir, int iAclMode);

// The parts of what a replaced file had that its replacement is given, in
// the order a save gives them:
enum {
  // With the user's identity, before the rename: the user.* extended
  // attributes, the group when the user belongs to it, the mode's
  // permission bits and the access ACL.
  KEEP_USER_PART = 1,
  // As root, before the rename: a group the user does not belong to and
  // Samba's security.NTACL attribute.
  KEEP_ROOT_PART = 2,
  // As root, last before the rename: another user's ownership. (The
  // replacement of another user's file is made beside it: the user could
  // not move a file of someone else's out of a sticky folder.)
  KEEP_OWNER = 3,
};

// Gives the file open as fdNew, which a save made to replace the file open
// as fdOld, one part of what fdOld has; only the descriptors say which files
// are read and changed. Before the user's part the caller's right to write
// fdOld is checked (-EACCES without it). The setuid, setgid and sticky bits,
// file capabilities and other security labels are never carried. What
// cannot be kept is added to *pstrNotKept ("user.x (reason), ..."), and the
// result is still 0; a negative errno only when fdOld or fdNew cannot be
// looked at or fdOld may not be written.
int Keep_Replaced_File_Attributes(int fdOld, int fdNew, int iPart, std::string *pstrNotKept);

#endif  // PLATFORM_ACCESS_H_
