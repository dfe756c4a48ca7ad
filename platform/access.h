// Access control: share privileges, effective file permission, and the ACL
// fix-up of a file moved into a share.
#ifndef PLATFORM_ACCESS_H_
#define PLATFORM_ACCESS_H_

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

// The permission bits (4 read, 2 write, 1 execute) that the kernel grants the
// user on pszPath. Negative when the user or the path cannot be checked.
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

#endif  // PLATFORM_ACCESS_H_
