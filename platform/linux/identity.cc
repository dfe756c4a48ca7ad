// Switching the process between root and a user's identity. The real and
// saved uids stay root, so every switch can be undone.
#include "platform/identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/linux/beneath.h"
#include "platform/linux/identity_switch.h"
#include "platform/linux/request_context.h"
#include "platform/linux/smb_conf.h"

namespace TEXT_EDITOR {

namespace {

// Limits on the buffers the user and group databases may ask for.
constexpr size_t kMaxRecordBuffer = 1u << 20;
constexpr int kMaxGroups = 65536;

// The uid, primary gid and name of an account found by name, or by uid when
// pszUser is null.
int Find_Account(const char *pszUser, uid_t idUser, Process_Identity &oIdentity,
                 std::string &strName, std::string *pstrHome) {
  // The buffer doubles from 16 KiB up to 1 MiB, which is still tried. When even that is too small,
  // or the lookup fails for another reason, ptFound stays null and the caller sees the same
  // -ENOENT as for an unknown account.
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
  // The strings in tPasswd point into vecBuffer, which goes when this function returns, so the
  // name and the home are copied out here.
  oIdentity.idUser = ptFound->pw_uid;
  oIdentity.idGroup = ptFound->pw_gid;
  strName = ptFound->pw_name;
  if (pstrHome != nullptr) *pstrHome = ptFound->pw_dir != nullptr ? ptFound->pw_dir : "";
  return 0;
}

// Asks for the groups with a guess of 32. When that is too few, getgrouplist puts the number it
// needs in nWanted and the next round uses that: an account in 40 groups fails once, then succeeds
// with room for 40.
int Group_List(const char *pszUser, gid_t idGroup, std::vector<gid_t> &vecGroups) {
  int nGroups = 32;
  while (true) {
    vecGroups.resize(static_cast<size_t>(nGroups));
    int nWanted = nGroups;
    if (getgrouplist(pszUser, idGroup, vecGroups.data(), &nWanted) >= 0) {
      vecGroups.resize(static_cast<size_t>(nWanted));
      return 0;
    }
    // A failure that asks for no more room than it had would repeat for ever, so it ends the loop.
    if (nWanted <= nGroups || nWanted > kMaxGroups) return -EINVAL;
    nGroups = nWanted;
  }
}

// Back to root after a failed switch: effective uid 0, gid 0, root's groups.
void Fall_Back_To_Root() {
  Process_Identity oRoot = Root_Identity();
  // The effective uid comes first, because the two calls after it need root's rights.
  if (seteuid(0) != 0) return;
  if (setgroups(oRoot.vecGroups.size(), oRoot.vecGroups.data()) != 0) return;
  (void)setegid(0);
}

}  // namespace

int Look_Up_Account(const char *pszUser, Process_Identity &oIdentity, Smb_Client &oClient) {
  oClient.strUser = pszUser != nullptr ? pszUser : "";
  if (pszUser == nullptr || *pszUser == '\0') return -EINVAL;
  std::string strName;
  int iRet = Find_Account(pszUser, 0, oIdentity, strName, &oClient.strHome);
  if (iRet < 0) return iRet;
  iRet = Group_List(strName.c_str(), oIdentity.idGroup, oIdentity.vecGroups);
  if (iRet < 0) return iRet;
  std::vector<char> vecBuffer(16384);
  for (gid_t idGroup : oIdentity.vecGroups) {
    struct group tGroup;
    struct group *ptFound = nullptr;
    while (getgrgid_r(idGroup, &tGroup, vecBuffer.data(), vecBuffer.size(), &ptFound) == ERANGE &&
           vecBuffer.size() < kMaxRecordBuffer) {
      vecBuffer.resize(vecBuffer.size() * 2);
    }
    // A gid without a group record stays in oIdentity but adds no name here, so the two vecGroups
    // can differ in length and must not be paired by index. If it is the primary gid,
    // strPrimaryGroup is not set.
    if (ptFound == nullptr) continue;
    oClient.vecGroups.emplace_back(ptFound->gr_name);
    if (idGroup == oIdentity.idGroup) oClient.strPrimaryGroup = ptFound->gr_name;
  }
  return 0;
}

namespace {

// The identity of the account named, looked up now.
int Find_Identity(const char *pszUser, Process_Identity &oIdentity) {
  std::string strName;
  int iRet = Find_Account(pszUser, 0, oIdentity, strName, nullptr);
  if (iRet < 0) return iRet;
  return Group_List(strName.c_str(), oIdentity.idGroup, oIdentity.vecGroups);
}

// What the request's share forces on the session user's file operations,
// as smbd applies it once the share checks (made with the session user)
// let the user in: "force user" the forced account's identity, its groups
// included; "force group" the primary group ("+name": only for a member of
// it, the groups kept). A forced account or group that does not exist
// refuses the user, as smbd refuses the connection.
int Apply_Share_Forcing(Process_Identity &oIdentity) {
  const Smb_Share *ptShare = Request_Share();
  if (ptShare == nullptr) return 0;
  if (!ptShare->strForceUser.empty()) {
    int iRet = Find_Identity(ptShare->strForceUser.c_str(), oIdentity);
    if (iRet < 0) return iRet;
  }
  std::string strGroup = ptShare->strForceGroup;
  if (strGroup.empty()) return 0;
  const bool bMembersOnly = strGroup[0] == '+';
  if (bMembersOnly) strGroup.erase(0, 1);
  std::vector<char> vecBuffer(16384);
  struct group tGroup;
  struct group *ptFound = nullptr;
  while (getgrnam_r(strGroup.c_str(), &tGroup, vecBuffer.data(), vecBuffer.size(), &ptFound) ==
             ERANGE &&
         vecBuffer.size() < kMaxRecordBuffer) {
    vecBuffer.resize(vecBuffer.size() * 2);
  }
  if (ptFound == nullptr) return -ENOENT;
  const gid_t idForced = ptFound->gr_gid;
  if (bMembersOnly && idForced != oIdentity.idGroup &&
      std::find(oIdentity.vecGroups.begin(), oIdentity.vecGroups.end(), idForced) ==
          oIdentity.vecGroups.end()) {
    return 0;
  }
  oIdentity.idGroup = idForced;
  return 0;
}

}  // namespace

int Account_Identity(const char *pszUser, Process_Identity &oIdentity) {
  if (pszUser == nullptr || *pszUser == '\0') return -EINVAL;
  const Request_Account *ptAccount = Current_Context().Account(pszUser);
  if (ptAccount != nullptr) {
    if (!ptAccount->bFound) return -ENOENT;
    oIdentity = ptAccount->oIdentity;
    return Apply_Share_Forcing(oIdentity);
  }
  return Find_Identity(pszUser, oIdentity);
}

Smb_Client Smb_Client_Of(const char *pszUser, const char *pszAddr) {
  const Request_Account *ptAccount = Current_Context().Account(pszUser);
  Smb_Client oClient;
  if (ptAccount != nullptr) {
    oClient = ptAccount->oClient;
  } else {
    Process_Identity oIdentity;
    (void)Look_Up_Account(pszUser, oIdentity, oClient);
  }
  oClient.strAddr = pszAddr != nullptr ? pszAddr : "";
  return oClient;
}

int Current_Identity(Process_Identity &oIdentity) {
  oIdentity.idUser = geteuid();
  oIdentity.idGroup = getegid();
  // One call reads a list of the usual length; a longer one is asked for
  // its length first.
  gid_t aGroups[64];
  int nGroups = getgroups(64, aGroups);
  if (nGroups >= 0) {
    oIdentity.vecGroups.assign(aGroups, aGroups + nGroups);
    return 0;
  }
  if (errno != EINVAL) return -errno;
  nGroups = getgroups(0, nullptr);
  if (nGroups < 0) return -errno;
  oIdentity.vecGroups.resize(static_cast<size_t>(nGroups));
  nGroups = getgroups(nGroups, oIdentity.vecGroups.data());
  if (nGroups < 0) return -errno;
  oIdentity.vecGroups.resize(static_cast<size_t>(nGroups));
  return 0;
}

bool Same_Identity(const Process_Identity &oA, const Process_Identity &oB) {
  if (oA.idUser != oB.idUser || oA.idGroup != oB.idGroup) return false;
  // The kernel keeps the supplementary groups sorted; a list given to it
  // may hold them in any order, and twice.
  std::vector<gid_t> vecA = oA.vecGroups;
  std::sort(vecA.begin(), vecA.end());
  vecA.erase(std::unique(vecA.begin(), vecA.end()), vecA.end());
  std::vector<gid_t> vecB = oB.vecGroups;
  std::sort(vecB.begin(), vecB.end());
  vecB.erase(std::unique(vecB.begin(), vecB.end()), vecB.end());
  return vecA == vecB;
}

bool Is_Current_Identity(const Process_Identity &oIdentity) {
  Process_Identity oNow;
  if (Current_Identity(oNow) < 0) return false;
  return Same_Identity(oNow, oIdentity);
}

int Apply_Identity(const Process_Identity &oIdentity) {
  // The identity the process has already: nothing to switch.
  if (Is_Current_Identity(oIdentity)) return 0;
  return Switch_Identity(oIdentity);
}

int Switch_Identity(const Process_Identity &oIdentity) {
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

Process_Identity Look_Up_Root() {
  Process_Identity oRoot;
  std::string strName;
  const bool bFound = Find_Account(nullptr, 0, oRoot, strName, nullptr) >= 0 &&
                      Group_List(strName.c_str(), 0, oRoot.vecGroups) >= 0;
  // Replaces whatever a failed lookup left in the list with the single group 0.
  if (!bFound) oRoot.vecGroups.assign(1, 0);
  oRoot.idUser = 0;
  oRoot.idGroup = 0;
  return oRoot;
}

const Process_Identity &Root_Identity() { return Current_Context().Root(); }

namespace {
// Set once and never cleared: the process ends after the request.
bool g_bIdentitySwitchFailed = false;
}  // namespace

bool Identity_Switch_Failed() { return g_bIdentitySwitchFailed; }
void Note_Identity_Switch_Failed() { g_bIdentitySwitchFailed = true; }

}  // namespace TEXT_EDITOR

int ChCurProc_Uid_and_Gid(int /*idAuthType*/, const char *pszUser) {
  TEXT_EDITOR::Process_Identity oAccount;
  int iRet = TEXT_EDITOR::Account_Identity(pszUser, oAccount);
  if (iRet < 0) return iRet;
  TEXT_EDITOR::Process_Identity oBefore;
  iRet = TEXT_EDITOR::Current_Identity(oBefore);
  if (iRet < 0) return iRet;
  // The identity the process has already: nothing to switch.
  if (TEXT_EDITOR::Same_Identity(oBefore, oAccount)) return 0;
  iRet = TEXT_EDITOR::Switch_Identity(oAccount);
  // A failed switch leaves the process as it was, and the process serves
  // no further request (see Identity_Switch_Failed).
  if (iRet < 0) {
    TEXT_EDITOR::Note_Identity_Switch_Failed();
    (void)TEXT_EDITOR::Apply_Identity(oBefore);
  }
  return iRet;
}

int ChCurProc_To_Root() { return TEXT_EDITOR::Apply_Identity(TEXT_EDITOR::Root_Identity()); }
