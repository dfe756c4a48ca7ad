// Switching the process between root and a user's identity.
#ifndef PLATFORM_IDENTITY_H_
#define PLATFORM_IDENTITY_H_

// Gives the process the account's supplementary groups, effective group and
// effective user. The real and saved ids stay root, so the switch can be
// undone. 0 on success, negative otherwise.
int ChCurProc_Uid_and_Gid(int idAuthType, const char *pszUser);

// Returns the process to root: effective uid 0, gid 0 and root's groups.
int ChCurProc_To_Root();

#endif  // PLATFORM_IDENTITY_H_
