#include "tests/fake_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/access.h"
#include "platform/file.h"
#include "platform/identity.h"
#include "platform/save_log.h"
#include "platform/share.h"
#include "platform/share_target.h"

namespace fake_platform {

namespace {

State g_tState;
const char *g_pszIdentity = "start";
PT_SMB_SHARE g_ptGivenList = nullptr;

void Record(const std::string &strName) {
  g_tState.vCalls.push_back(strName + "@" + g_pszIdentity);
}

}  // namespace

State &Get() { return g_tState; }

void Reset() {
  g_tState = State();
  g_pszIdentity = "start";
  g_ptGivenList = nullptr;
}

}  // namespace fake_platform

using fake_platform::g_pszIdentity;
using fake_platform::g_ptGivenList;
using fake_platform::g_tState;
using fake_platform::Record;

int Kestrix_Get_Share_Privilege(const char *, int, const char *, int *piPrivilege) {
  Record("share_privilege");
  *piPrivilege = g_tState.iSharePrivilege;
  return g_tState.iSharePrivilegeResult;
}

int Kestrix_Get_Effective_Permission(const char *, int, const char *, unsigned int *pidPermission) {
  Record("effective_permission");
  *pidPermission = g_tState.idPermission;
  return g_tState.iPermissionResult;
}

int ChCurProc_Uid_and_Gid(int, const char *) {
  Record("to_user");
  if (g_tState.iSwitchResult == 0) g_pszIdentity = "user";
  return g_tState.iSwitchResult;
}

int ChCurProc_To_Root() {
  Record("to_root");
  g_pszIdentity = "root";
  return 0;
}

int Get_Volume_Id(const char *pszPath) {
  Record("volume_id");
  if (g_tState.bVolumeFails || strncmp(pszPath, "/volume", 7) != 0) return -1;
  return atoi(pszPath + 7);
}

int Copy_File(const char *pszSrc, const char *pszDst, int *, uint64_t *) {
  Record("copy");
  std::ifstream oIn(pszSrc, std::ios::binary);
  std::ostringstream oText;
  oText << oIn.rdbuf();
  std::ofstream oOut(pszDst, std::ios::binary | std::ios::trunc);
  oOut << oText.str();
  return g_tState.iCopyResult;
}

char *Allocate_Dirname(const char *pszPath) {
  Record("dirname");
  if (g_tState.bDirnameNull) return nullptr;
  const char *pszSlash = strrchr(pszPath, '/');
  return strndup(pszPath, pszSlash == nullptr ? 0 : static_cast<size_t>(pszSlash - pszPath));
}

RAIIful_Char_Pointer::~RAIIful_Char_Pointer() { free(ptr); }

int Get_Samba_Share_List(int, const char *, int, int, PT_STR_SECT_NODE,
                         PT_SMB_SHARE *pptShareList) {
  Record("share_list");
  if (g_tState.iShareListResult < 0) return g_tState.iShareListResult;
  PT_SMB_SHARE ptHead = nullptr;
  for (auto it = g_tState.vShares.rbegin(); it != g_tState.vShares.rend(); ++it) {
    PT_SMB_SHARE ptShare = new T_SMB_SHARE();
    ptShare->ptNext = ptHead;
    ptShare->pszName = strdup(it->first.c_str());
    ptShare->pszPath = nullptr;
    ptShare->bEnableAcl = static_cast<unsigned int>(it->second) & 3;
    ptShare->bBrowseable = 1;
    ptHead = ptShare;
  }
  g_ptGivenList = ptHead;
  *pptShareList = ptHead;
  return g_tState.iShareListResult;
}

void Release_Share_List(PT_SMB_SHARE ptShareList) {
  Record(ptShareList == g_ptGivenList ? "release" : "release stray");
  while (ptShareList != nullptr) {
    PT_SMB_SHARE ptNext = ptShareList->ptNext;
    free(ptShareList->pszName);
    delete ptShareList;
    ptShareList = ptNext;
  }
  g_ptGivenList = nullptr;
}

int Get_Share_Name_From_Path(int, const char *, int cbShareName, char *szShareName) {
  Record("share_name");
  if (g_tState.iShareNameResult < 0) return g_tState.iShareNameResult;
  snprintf(szShareName, static_cast<size_t>(cbShareName), "%s", g_tState.strShareName.c_str());
  return g_tState.iShareNameResult;
}

int Check_Vexil_After_Moving_File(int, const char *, const char *pszPath, int iAclMode) {
  Record("vexil " + std::to_string(iAclMode));
  struct stat tStat;
  g_tState.iModeAtVexil =
      lstat(pszPath, &tStat) == 0 ? static_cast<int>(tStat.st_mode & 07777) : -1;
  return 0;
}

int Check_Vexil_On_Moved_File(int, const char *, const char *, int fdFile, int, int iAclMode) {
  Record("vexil " + std::to_string(iAclMode));
  struct stat tStat;
  g_tState.iModeAtVexil = fstat(fdFile, &tStat) == 0 ? static_cast<int>(tStat.st_mode & 07777) : -1;
  return 0;
}

int Keep_Replaced_File_Attributes(int, int, int iPart, std::string *) {
  Record("keep " + std::to_string(iPart));
  return 0;
}

// The share walks as plain lookups: the fake has no shares.
int Open_Share_Parent(const char *pszPath, char *szLeaf, int cbLeaf) {
  const char *pszSlash = strrchr(pszPath, '/');
  if (pszSlash == nullptr) return -EINVAL;
  std::string strDir(pszPath, static_cast<size_t>(pszSlash - pszPath));
  snprintf(szLeaf, static_cast<size_t>(cbLeaf), "%s", pszSlash + 1);
  int fd = open(strDir.empty() ? "/" : strDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? -errno : fd;
}

int Open_Share_Target_Parent(const char *pszPath, char *szLeaf, int cbLeaf, bool *pbLink) {
  *pbLink = false;
  return Open_Share_Parent(pszPath, szLeaf, cbLeaf);
}

int Open_Share_File(const char *pszPath, int iFlags) {
  int fd = open(pszPath, iFlags | O_CLOEXEC);
  return fd < 0 ? -errno : fd;
}

int Open_Share_File_Noting_Link(const char *pszPath, int iFlags, bool *pbLink) {
  *pbLink = false;
  return Open_Share_File(pszPath, iFlags);
}

int Check_File_As_User(int, const char *, const char *pszPath) {
  struct stat tStat;
  return lstat(pszPath, &tStat) == 0 ? 1 : 0;
}

void Kestrix_Save_Log_Road(const char *pszRoad, size_t cbText) {
  g_tState.strRoad = pszRoad;
  g_tState.cbRoadText = cbText;
}

void Kestrix_Save_Log_Failure(const char *pszStep, int iErrno) {
  g_tState.vFailedSteps.emplace_back(pszStep, iErrno);
}

// A target as plain lookups of its absolute path: the fake has no shares.
int TEXT_EDITOR::Prepare_Share_Target(const char *pszPath, Share_Target &tTarget) {
  if (pszPath == nullptr || pszPath[0] != '/') return -EACCES;
  tTarget.strPath = pszPath;
  tTarget.strRest = pszPath;
  tTarget.iShare = 0;
  tTarget.iAclMode = g_tState.iAclMode;
  tTarget.bOnVolume = strncmp(pszPath, "/volume", 7) == 0;
  tTarget.idVolume = tTarget.bOnVolume ? atoi(pszPath + 7) : -1;
  return 0;
}

int TEXT_EDITOR::Walk_To_Share_Target(Share_Target &tTarget, Target_End) {
  const std::string &strPath = tTarget.strPath;
  const size_t iSlash = strPath.rfind('/');
  const std::string strDir = strPath.substr(0, iSlash);
  tTarget.bLink = false;
  tTarget.strLeaf = strPath.substr(iSlash + 1);
  tTarget.oParent.Reset(
      open(strDir.empty() ? "/" : strDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return tTarget.oParent.Get() < 0 ? -errno : 0;
}

int TEXT_EDITOR::Open_Share_Target_File(Share_Target &tTarget, int iFlags) {
  tTarget.bLink = false;
  return Open_Share_File(tTarget.strPath.c_str(), iFlags);
}

int TEXT_EDITOR::Share_Target_Privilege(const Share_Target &, const char *, int *piPrivilege) {
  Record("share_privilege");
  *piPrivilege = g_tState.iSharePrivilege;
  return g_tState.iSharePrivilegeResult;
}

int TEXT_EDITOR::Share_Target_Permission(const Share_Target &, unsigned int *pidPermission) {
  Record("effective_permission");
  *pidPermission = g_tState.idPermission;
  return g_tState.iPermissionResult;
}

int TEXT_EDITOR::Fix_Up_Share_Target(const Share_Target &tTarget, const char *, int fdFile) {
  Record("vexil " + std::to_string(tTarget.iAclMode));
  struct stat tStat;
  g_tState.iModeAtVexil = fstat(fdFile, &tStat) == 0 ? static_cast<int>(tStat.st_mode & 07777) : -1;
  return 0;
}

int TEXT_EDITOR::Share_Target_Volume(const Share_Target &tTarget) {
  Record("volume_id");
  return g_tState.bVolumeFails ? -1 : tTarget.idVolume;
}
