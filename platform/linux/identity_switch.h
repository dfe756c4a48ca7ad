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

struct Smb_Client;

// The account's identity from the system's user and group databases: its
// uid, its primary gid and every group it belongs to; the request's own
// account as the request context looked it up. Negative when the account is
// unknown.
int Account_Identity(const char *pszUser, Process_Identity &oIdentity);

// Looks the account up in the user and group databases, each asked once:
// its identity, and for the share rules its groups' names, its primary
// group's name and its home (in oClient, with strUser). Negative when the
// account is unknown or its groups cannot be listed; oClient then holds what
// was found.
int Look_Up_Account(const char *pszUser, Process_Identity &oIdentity, Smb_Client &oClient);

// The client as the share rules know it: the account's group names,
// primary group and home as Look_Up_Account finds them (the request's own
// account as the request context looked it up), and the client's address.
Smb_Client Smb_Client_Of(const char *pszUser, const char *pszAddr);

// The process's effective identity as it is now.
int Current_Identity(Process_Identity &oIdentity);

// Whether two identities are the same (the groups in any order).
bool Same_Identity(const Process_Identity &oA, const Process_Identity &oB);

// Whether the process has that identity now (the groups in any order).
bool Is_Current_Identity(const Process_Identity &oIdentity);

// Takes on an identity: effective uid 0 first (the saved uid is root), then
// the groups, the effective gid and the effective uid; nothing at all when
// the process has that identity already. Negative when a call fails; the
// process is then left as root.
int Apply_Identity(const Process_Identity &oIdentity);

// Apply_Identity for a caller that has just read the process's identity
// and found it another: the switch itself, with the same result.
int Switch_Identity(const Process_Identity &oIdentity);

// Whether a switch to a user's identity has failed in this process: the
// process is then not trusted to switch again, so a worker of the responder
// ends once that request's reply is out (a CGI process ends anyway), as an
// identity switch that fails ends a server's process rather than let it go
// on.
bool Identity_Switch_Failed();
void Note_Identity_Switch_Failed();

// root's identity: uid 0, gid 0 and root's groups, looked up once.
Process_Identity Look_Up_Root();
const Process_Identity &Root_Identity();

// An identity taken on for a scope: the process has it from the
// constructor on (unless Result() is negative) and gets back the one it had
// when the scope ends. Where the process has that identity already, no
// switch is made either way.
class Identity_Scope {
 public:
  explicit Identity_Scope(const Process_Identity &oTarget) {
    m_iResult = Current_Identity(m_oBefore);
    if (m_iResult < 0 || Same_Identity(m_oBefore, oTarget)) return;
    m_iResult = Switch_Identity(oTarget);
    m_bSwitched = true;
  }
  ~Identity_Scope() { Restore(); }
  Identity_Scope(const Identity_Scope &) = delete;
  Identity_Scope &operator=(const Identity_Scope &) = delete;

  int Result() const { return m_iResult; }
  // Gives the process back the identity it had now; 0 or a negative errno.
  int Restore() {
    if (!m_bSwitched) return 0;
    m_bSwitched = false;
    return Apply_Identity(m_oBefore);
  }

 private:
  Process_Identity m_oBefore;
  int m_iResult = 0;
  bool m_bSwitched = false;
};

// Runs fnWork() with the account's identity, so that the kernel answers for
// the account, then gives the process back the identity it had. Negative
// when the account is unknown or a switch fails, else what fnWork gave.
template <typename Fn>
int Run_As_Account(const char *pszUser, Fn fnWork) {
  Process_Identity oAccount;
  int iRet = Account_Identity(pszUser, oAccount);
  if (iRet < 0) return iRet;
  Identity_Scope oAsAccount(oAccount);
  iRet = oAsAccount.Result();
  if (iRet == 0) iRet = fnWork();
  const int iBack = oAsAccount.Restore();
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
