// The process identity (effective user, effective group, supplementary
// groups) and the switches between identities, shared by the identity and
// access code.
#ifndef PLATFORM_LINUX_IDENTITY_SWITCH_H_
#define PLATFORM_LINUX_IDENTITY_SWITCH_H_

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace TEXT_EDITOR {

struct Process_Identity {
  uid_t idUser = 0;
  gid_t idGroup = 0;
  std::vector<gid_t> vecGroups;
};

// The account's identity from the system's user and group databases: its
// uid, its primary gid and every group it belongs to. Negative when the
// account is unknown.
int Account_Identity(const char *pszUser, Process_Identity &oIdentity);

// The names of the groups an account belongs to (empty when it is unknown).
std::vector<std::string> Account_Group_Names(const char *pszUser);

// The process's effective identity as it is now.
int Current_Identity(Process_Identity &oIdentity);

// Takes on an identity: effective uid 0 first (the saved uid is root), then
// the groups, the effective gid and the effective uid. Negative when a call
// fails; the process is then left as root.
int Apply_Identity(const Process_Identity &oIdentity);

// root's identity: uid 0, gid 0 and root's groups.
Process_Identity Root_Identity();

// Runs fnWork() with the account's identity, so that the kernel answers for
// the account, then gives the process back the identity it had. Negative
// when the account is unknown or a switch fails, else what fnWork gave.
template <typename Fn>
int Run_As_Account(const char *pszUser, Fn fnWork) {
  Process_Identity oAccount;
  int iRet = Account_Identity(pszUser, oAccount);
  if (iRet < 0) return iRet;
  Process_Identity oCaller;
  iRet = Current_Identity(oCaller);
  if (iRet < 0) return iRet;
  iRet = Apply_Identity(oAccount);
  if (iRet == 0) iRet = fnWork();
  const int iBack = Apply_Identity(oCaller);
  return iRet < 0 ? iRet : (iBack < 0 ? iBack : iRet);
}

// Run_As_Account, except that a process that is not root (and so cannot
// take on the account) runs fnWork() with its own identity, which sees no
// more than that identity may.
template <typename Fn>
int Run_As_Account_Or_Self(const char *pszUser, Fn fnWork) {
  if (geteuid() != 0 && getuid() != 0) return fnWork();
  return Run_As_Account(pszUser, fnWork);
}

}  // namespace TEXT_EDITOR

#endif  // PLATFORM_LINUX_IDENTITY_SWITCH_H_
