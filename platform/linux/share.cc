// The share list, the share that holds a path, and virtual paths, read from
// the Samba configuration.
#include "platform/share.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/cgi.h"
#include "platform/fd_owner.h"
#include "platform/linux/beneath.h"
#include "platform/linux/identity_switch.h"
#include "platform/linux/smb_conf.h"

int Get_Samba_Share_List(int /*idFlags*/, const char * /*pszShareName*/, int /*iLimit*/,
                         int /*bWithAcl*/, PT_STR_SECT_NODE /*ptSection*/,
                         PT_SMB_SHARE *pptShareList) {
  if (pptShareList == nullptr) return -EINVAL;
  *pptShareList = nullptr;
  const std::vector<TEXT_EDITOR::Smb_Share> *pvecShares = TEXT_EDITOR::Request_Shares();
  if (pvecShares == nullptr) return -EIO;

  PT_SMB_SHARE ptHead = nullptr;
  PT_SMB_SHARE *pptTail = &ptHead;
  for (const TEXT_EDITOR::Smb_Share &oShare : *pvecShares) {
    PT_SMB_SHARE ptShare = static_cast<PT_SMB_SHARE>(calloc(1, sizeof(T_SMB_SHARE)));
    if (ptShare == nullptr) {
      Release_Share_List(ptHead);
      return -ENOMEM;
    }
    *pptTail = ptShare;
    pptTail = &ptShare->ptNext;
    ptShare->pszName = strdup(oShare.strName.c_str());
    ptShare->pszPath = strdup(oShare.strPath.c_str());
    ptShare->bEnableAcl = oShare.bInheritAcls ? 1 : 0;
    ptShare->bBrowseable = oShare.bBrowseable ? 1 : 0;
    if (ptShare->pszName == nullptr || ptShare->pszPath == nullptr) {
      Release_Share_List(ptHead);
      return -ENOMEM;
    }
  }
  *pptShareList = ptHead;
  return 0;
}

void Release_Share_List(PT_SMB_SHARE ptShareList) {
  while (ptShareList != nullptr) {
    PT_SMB_SHARE ptNext = ptShareList->ptNext;
    free(ptShareList->pszName);
    free(ptShareList->pszPath);
    free(ptShareList);
    ptShareList = ptNext;
  }
}

int Get_Share_Name_From_Path(int /*idFlags*/, const char *pszDir, int cbShareName,
                             char *szShareName) {
  if (pszDir == nullptr || szShareName == nullptr || cbShareName <= 0) return -EINVAL;
  const std::vector<TEXT_EDITOR::Smb_Share> *pvecShares = TEXT_EDITOR::Request_Shares();
  if (pvecShares == nullptr) return -EIO;
  const TEXT_EDITOR::Smb_Share *ptShare = TEXT_EDITOR::Share_Holding(pszDir);
  if (ptShare == nullptr) return -ENOENT;
  if (ptShare->strName.size() >= static_cast<size_t>(cbShareName)) return -ENAMETOOLONG;
  memcpy(szShareName, ptShare->strName.c_str(), ptShare->strName.size() + 1);
  return 0;
}

int Is_Share_Hidden_Name(const char *pszDir, const char *pszName) {
  if (pszDir == nullptr || pszName == nullptr) return 0;
  const TEXT_EDITOR::Smb_Share *ptShare = TEXT_EDITOR::Share_Holding(pszDir);
  return ptShare != nullptr && TEXT_EDITOR::Is_Vetoed(*ptShare, pszName, strlen(pszName)) ? 1 : 0;
}

int Is_Share_Marked_Hidden(const char *pszDir, const char *pszName) {
  if (pszDir == nullptr || pszName == nullptr) return 0;
  const TEXT_EDITOR::Smb_Share *ptShare = TEXT_EDITOR::Share_Holding(pszDir);
  return ptShare != nullptr && TEXT_EDITOR::Is_Marked_Hidden(*ptShare, pszName, strlen(pszName))
             ? 1
             : 0;
}

int Kestrix_Virtual_Path_To_Absolute_Path(int /*idFlags*/, const char *pszVirtual, int cbAbsPath,
                                          char *szAbsPath, int *piShareIndex) {
  if (cbAbsPath <= 0 || pszVirtual == nullptr) return -EINVAL;
  TEXT_EDITOR::Set_Request_Share(nullptr);
  const std::vector<TEXT_EDITOR::Smb_Share> *pvecShares = TEXT_EDITOR::Request_Shares();
  if (pvecShares == nullptr) return -EIO;
  const char *pszUser = Kestrix_Cgi_Get_User();
  // A share name that no section has may be a user's home.
  const char *pName = pszVirtual;
  while (*pName == '/') ++pName;
  const size_t cbName = strcspn(pName, "/");
  TEXT_EDITOR::Serve_Home(pName, cbName, pszUser);
  int iShare = -1;
  int iRet = TEXT_EDITOR::Resolve_Virtual_Path(*pvecShares, pszVirtual,
                                               static_cast<size_t>(cbAbsPath), szAbsPath, &iShare);
  if (iRet < 0) return iRet;
  const TEXT_EDITOR::Smb_Share *ptNamed = &(*pvecShares)[static_cast<size_t>(iShare)];
  TEXT_EDITOR::Set_Request_Share(ptNamed);
  // The share's folder is opened now, with the starting identity; every
  // later file operation of the request starts from it.
  TEXT_EDITOR::Share_Target tTarget;
  // A share whose folder cannot be opened cannot be used.
  iRet = TEXT_EDITOR::Prepare_Share_Target(szAbsPath, tTarget);
  if (iRet == 0) iRet = tTarget.iFolderError;
  if (iRet < 0) return iRet;

  // Whether the path leads out of its share is found by the walk beneath
  // the share's folder, as the user: no name the user cannot reach is ever
  // looked up, so the answer is the same whether it exists or not. What the
  // walk meets otherwise (a missing name, a closed folder, a loop) is left
  // to the handlers, whose own walks meet it again.
  if (pszUser != nullptr && *pszUser != '\0') {
    bool bOutside = false;
    int iWalk = TEXT_EDITOR::Run_As_Account_Or_Self(pszUser, [&tTarget, &bOutside] {
      TEXT_EDITOR::Walk_Outcome tOutcome;
      TEXT_EDITOR::Fd_Owner oEnd(
          TEXT_EDITOR::Walk_Target(tTarget, TEXT_EDITOR::Walk_End::kOpen, O_PATH, tOutcome));
      bOutside = tOutcome.bOutside;
      return 0;
    });
    if (iWalk < 0 && geteuid() == 0) return iWalk;
    if (bOutside) return -EACCES;
  }
  if (piShareIndex != nullptr) *piShareIndex = iShare;
  return 0;
}
