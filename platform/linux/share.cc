// The share list, the share that holds a path, and virtual paths, read from
// the Samba configuration.
#include "platform/share.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/linux/beneath.h"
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
  const TEXT_EDITOR::Smb_Share *ptShare = TEXT_EDITOR::Find_Share_Holding(*pvecShares, pszDir);
  if (ptShare == nullptr) return -ENOENT;
  if (ptShare->strName.size() >= static_cast<size_t>(cbShareName)) return -ENAMETOOLONG;
  memcpy(szShareName, ptShare->strName.c_str(), ptShare->strName.size() + 1);
  return 0;
}

int Kestrix_Virtual_Path_To_Absolute_Path(int /*idFlags*/, const char *pszVirtual, int cbAbsPath,
                                          char *szAbsPath, int *piShareIndex) {
  if (cbAbsPath <= 0) return -EINVAL;
  const std::vector<TEXT_EDITOR::Smb_Share> *pvecShares = TEXT_EDITOR::Request_Shares();
  if (pvecShares == nullptr) return -EIO;
  int iRet = TEXT_EDITOR::Resolve_Virtual_Path(
      *pvecShares, pszVirtual, static_cast<size_t>(cbAbsPath), szAbsPath, piShareIndex);
  if (iRet < 0) return iRet;
  // The share's folder is opened now, with the starting identity; every
  // later file operation of the request starts from it.
  const TEXT_EDITOR::Smb_Share *ptShare = nullptr;
  int fdFolder = -1;
  std::string strRest;
  (void)TEXT_EDITOR::Share_Of_Path(szAbsPath, &ptShare, &fdFolder, &strRest);
  return iRet;
}
