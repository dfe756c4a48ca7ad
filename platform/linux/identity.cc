// Switching the process between root and a user's identity. The real and
// saved uids stay root, so every switch can be undone.
#include "platform/identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/linux/identity_switch.h"

namespace TEXT_EDITOR {

namespace {

// Limits on the buffers the user and group databases may ask for.
constexpr size_t kMaxRecordBuffer = 1u << 20;
constexpr int kMaxGroups = 65536;

// The uid, primary gid and name of an account found by name, or by uid when
// pszUser is null.
int Find_Account(const char *pszUser, uid_t idUser, Process_Identity &oIdentity,
                 std::string &strName) {
  std::vector<char> vecBuffer(16384);
  struct passwd tPasswd;
  struct passwd *ptFound = nullptr;
  while (true) {
    int iErr = pszUser != nullptr
                   ? getpwnam_r(pszUser, &tPasswd, vecBuffer.data(), vecBuffer.size(), &ptFound)
                   : getpwuid_r(idUser, &tPasswd, vecBuffer.data(), vecBuffer.size(), &ptFound);
    if (iErr != ERANGE || vecBuffer.size() >= kMaxRecordBuffer) break;
    vecBuffer.resize(vecBuffer.size() * 2);
  }
  if (ptFound == nullptr) return -ENOENT;
  oIdentity.idUser = ptFound->pw_uid;
  oIdentity.idGroup = ptFound->pw_gid;
  strName = ptFound->pw_name;
  return 0;
}

int Group_List(const char *pszUser, gid_t idGroup, std::vector<gid_t> &vecGroups) {
  int nGroups = 32;
  while (true) {
    vecGroups.resize(static_cast<size_t>(nGroups));
    int nWanted = nGroups;
    if (getgrouplist(pszUser, idGroup, vecGroups.data(), &nWanted) >= 0) {
      vecGroups.resize(static_cast<size_t>(nWanted));
      return 0;
    }
    if (nWanted <= nGroups || nWanted > kMaxGroups) return -EINVAL;
    nGroups = nWanted;
  }
}

// The accounts found in this process. A request acts for one user, and the
// user and group databases (through NSS, which may ask a directory service)
// are asked once for it and once for root, however often the identity is
// switched. Only accounts that were found are kept.
struct Known_Account {
  std::string strName;
  Process_Identity oIdentity;
};

std::vector<Known_Account> &Known_Accounts() {
  static std::vector<Known_Account> vecKnown;
  return vecKnown;
}

// The most accounts kept; past it the oldest goes.
constexpr size_t kMaxKnownAccounts = 8;

const Process_Identity *Find_Known(const char *pszUser) {
  for (const Known_Account &oKnown : Known_Accounts()) {
    if (oKnown.strName == pszUser) return &oKnown.oIdentity;
  }
  return nullptr;
}

void Remember(const char *pszUser, const Process_Identity &oIdentity) {
  std::vector<Known_Account> &vecKnown = Known_Accounts();
  if (vecKnown.size() >= kMaxKnownAccounts) vecKnown.erase(vecKnown.begin());
  vecKnown.push_back(Known_Account{pszUser, oIdentity});
}

// Back to root after a failed switch: effective uid 0, gid 0, root's groups.
void Fall_Back_To_Root() {
  Process_Identity oRoot = Root_Identity();
  if (seteuid(0) != 0) return;
  if (setgroups(oRoot.vecGroups.size(), oRoot.vecGroups.data()) != 0) return;
  (void)setegid(0);
}

}  // namespace

int Account_Identity(const char *pszUser, Process_Identity &oIdentity) {
  if (pszUser == nullptr || *pszUser == '\0') return -EINVAL;
  const Process_Identity *ptKnown = Find_Known(pszUser);
  if (ptKnown != nullptr) {
    oIdentity = *ptKnown;
    return 0;
  }
  std::string strName;
  int iRet = Find_Account(pszUser, 0, oIdentity, strName);
  if (iRet < 0) return iRet;
  iRet = Group_List(strName.c_str(), oIdentity.idGroup, oIdentity.vecGroups);
  if (iRet < 0) return iRet;
  Remember(pszUser, oIdentity);
  return 0;
}

std::vector<std::string> Account_Group_Names(const char *pszUser) {
  std::vector<std::string> vecNames;
  Process_Identity oIdentity;
  if (Account_Identity(pszUser, oIdentity) < 0) return vecNames;
  std::vector<char> vecBuffer(16384);
  for (gid_t idGroup : oIdentity.vecGroups) {
    struct group tGroup;
    struct group *ptFound = nullptr;
    while (getgrgid_r(idGroup, &tGroup, vecBuffer.data(), vecBuffer.size(), &ptFound) == ERANGE &&
           vecBuffer.size() < kMaxRecordBuffer) {
      vecBuffer.resize(vecBuffer.size() * 2);
    }
    if (ptFound != nullptr) vecNames.emplace_back(ptFound->gr_name);
  }
  return vecNames;
}

int Current_Identity(Process_Identity &oIdentity) {
  oIdentity.idUser = geteuid();
  oIdentity.idGroup = getegid();
  int nGroups = getgroups(0, nullptr);
  if (nGroups < 0) return -errno;
  oIdentity.vecGroups.resize(static_cast<size_t>(nGroups));
  nGroups = getgroups(nGroups, oIdentity.vecGroups.data());
  if (nGroups < 0) return -errno;
  oIdentity.vecGroups.resize(static_cast<size_t>(nGroups));
  return 0;
}

int Apply_Identity(const Process_Identity &oIdentity) {
  // Only root may set groups and ids, so every switch passes through it
  // (possible because the saved uid is root).
  if (geteuid() != 0 && seteuid(0) != 0) return -errno;
  if (setgroups(oIdentity.vecGroups.size(), oIdentity.vecGroups.data()) != 0 ||
      setegid(oIdentity.idGroup) != 0 ||
      (oIdentity.idUser != 0 && seteuid(oIdentity.idUser) != 0)) {
    int iErr = -errno;
    Fall_Back_To_Root();
    return iErr;
  }
  return 0;
}

Process_Identity Root_Identity() {
  // Kept under a name no account can have.
  static const char kRootKey[] = "\n0";
  const Process_Identity *ptKnown = Find_Known(kRootKey);
  if (ptKnown != nullptr) return *ptKnown;
  Process_Identity oRoot;
  std::string strName;
  const bool bFound = Find_Account(nullptr, 0, oRoot, strName) >= 0 &&
                      Group_List(strName.c_str(), 0, oRoot.vecGroups) >= 0;
  if (!bFound) oRoot.vecGroups.assign(1, 0);
  oRoot.idUser = 0;
  oRoot.idGroup = 0;
  if (bFound) Remember(kRootKey, oRoot);
  return oRoot;
}

}  // namespace TEXT_EDITOR

int ChCurProc_Uid_and_Gid(int /*idAuthType*/, const char *pszUser) {
  TEXT_EDITOR::Process_Identity oAccount;
  int iRet = TEXT_EDITOR::Account_Identity(pszUser, oAccount);
  if (iRet < 0) return iRet;
  TEXT_EDITOR::Process_Identity oBefore;
  iRet = TEXT_EDITOR::Current_Identity(oBefore);
  if (iRet < 0) return iRet;
  iRet = TEXT_EDITOR::Apply_Identity(oAccount);
  // A failed switch leaves the process as it was.
  if (iRet < 0) (void)TEXT_EDITOR::Apply_Identity(oBefore);
  return iRet;
}

int ChCurProc_To_Root() { return TEXT_EDITOR::Apply_Identity(TEXT_EDITOR::Root_Identity()); }
