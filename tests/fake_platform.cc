/*
 * Answers the content writer's platform calls from one global State, so a test sets results
 * beforehand and reads back what happened afterwards. Identity switches, privilege, permission,
 * volume, attribute and fix-up calls log themselves with the current identity; target lookup,
 * opening and the save log's calls add no entry to that list. The state outlives a single test, so
 * Reset() has to separate cases.
 */
#include "tests/fake_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/access.h"
#include "platform/identity.h"
#include "platform/save_log.h"
#include "platform/share_target.h"

namespace fake_platform {

namespace {

State g_tState;
// Kept outside State, so Reset() must restore it separately.
const char *g_pszIdentity = "start";

void Record(const std::string &strName) {
  g_tState.vCalls.push_back(strName + "@" + g_pszIdentity);
}

}  // namespace

State &Get() { return g_tState; }

void Reset() {
  g_tState = State();
  g_pszIdentity = "start";
}

}  // namespace fake_platform

using fake_platform::g_pszIdentity;
using fake_platform::g_tState;
using fake_platform::Record;

int ChCurProc_Uid_and_Gid(int, const char *) {
  Record("to_user");
  // Recording comes first, so the entry carries the identity before the switch: "to_user@start",
  // then later calls end in "@user". A failed switch leaves the identity alone.
  if (g_tState.iSwitchResult == 0) g_pszIdentity = "user";
  return g_tState.iSwitchResult;
}

int ChCurProc_To_Root() {
  Record("to_root");
  g_pszIdentity = "root";
  return 0;
}

int Keep_Replaced_File_Attributes(int, int, int iPart, std::string *) {
  Record("keep " + std::to_string(iPart));
  return 0;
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
  // atoi stops at the first non-digit: "/volume12/a" gives 12, and "/volume/a" gives 0.
  tTarget.idVolume = tTarget.bOnVolume ? atoi(pszPath + 7) : -1;
  return 0;
}

int TEXT_EDITOR::Walk_To_Share_Target(Share_Target &tTarget, Target_End) {
  const std::string &strPath = tTarget.strPath;
  const size_t iSlash = strPath.rfind('/');
  const std::string strDir = strPath.substr(0, iSlash);
  tTarget.bLink = false;
  tTarget.strLeaf = strPath.substr(iSlash + 1);
  // For "/a.txt" the directory part is empty, so the root is opened instead; "/volume1/d/f" opens
  // "/volume1/d" with leaf "f".
  tTarget.oParent.Reset(
      open(strDir.empty() ? "/" : strDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return tTarget.oParent.Get() < 0 ? -errno : 0;
}

int TEXT_EDITOR::Open_Share_Target_File(Share_Target &tTarget, int iFlags) {
  tTarget.bLink = false;
  const int fd = open(tTarget.strPath.c_str(), iFlags | O_CLOEXEC);
  return fd < 0 ? -errno : fd;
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
  // The mask drops the file type bits, so 0100644 is stored as 0644, and -1 cannot be mistaken for
  // a mode.
  g_tState.iModeAtVexil = fstat(fdFile, &tStat) == 0 ? static_cast<int>(tStat.st_mode & 07777) : -1;
  return 0;
}

int TEXT_EDITOR::Share_Target_Volume(const Share_Target &tTarget) {
  Record("volume_id");
  // The simulated failure gives the same -1 as a target outside any volume.
  return g_tState.bVolumeFails ? -1 : tTarget.idVolume;
}
