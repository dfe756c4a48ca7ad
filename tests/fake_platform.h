// A fake of the platform operations that the content writer calls, for unit
// tests of the writer: each operation answers from State and appends its
// name and the identity it was called with to State::vCalls. A target's
// operations record the names of the operations they stand for
// (Share_Target_Privilege as "share_privilege", Fix_Up_Share_Target as
// "vexil N", ...).
#ifndef TESTS_FAKE_PLATFORM_H_
#define TESTS_FAKE_PLATFORM_H_

#include <string>
#include <utility>
#include <vector>

namespace fake_platform {

struct State {
  // Kestrix_Get_Share_Privilege: its result and the privilege it stores.
  int iSharePrivilegeResult = 0;
  int iSharePrivilege = 2;
  // Kestrix_Get_Effective_Permission: its result and the bits it stores.
  int iPermissionResult = 0;
  unsigned int idPermission = 6;
  // ChCurProc_Uid_and_Gid.
  int iSwitchResult = 0;
  // Get_Volume_Id: the number read from the path when unset.
  bool bVolumeFails = false;
  // Copy_File copies for real, then answers iCopyResult.
  int iCopyResult = 214;
  // Allocate_Dirname answers null when set.
  bool bDirnameNull = false;
  // The ACL mode of the share that Prepare_Share_Target finds.
  int iAclMode = 3;
  // Get_Samba_Share_List: its result and the shares it lists (name, ACL on).
  int iShareListResult = 0;
  std::vector<std::pair<std::string, int>> vShares;
  // Get_Share_Name_From_Path: its result and the name it gives.
  int iShareNameResult = 0;
  std::string strShareName;

  // What was called, in order: "name@identity", the identity being "start"
  // before the first switch, then "user" or "root". Check_Vexil adds the
  // mode ("vexil 5@root"), Release_Share_List whether it got the list that
  // Get_Samba_Share_List gave ("release@root", or "release stray@root").
  std::vector<std::string> vCalls;
  // The mode bits of the file at the moment Check_Vexil ran, or -1.
  int iModeAtVexil = -1;
  // What the writer told the system log's record (Kestrix_Save_Log_Road,
  // Kestrix_Save_Log_Failure): the last road and its bytes, every failed
  // step with its errno.
  std::string strRoad;
  size_t cbRoadText = 0;
  std::vector<std::pair<std::string, int>> vFailedSteps;
};

// The state the fake answers from; Reset() restores the defaults.
State &Get();
void Reset();

}  // namespace fake_platform

#endif  // TESTS_FAKE_PLATFORM_H_
