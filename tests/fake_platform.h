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
  // Share_Target_Privilege: its result and the privilege it stores.
  int iSharePrivilegeResult = 0;
  int iSharePrivilege = 2;
  // Share_Target_Permission: its result and the bits it stores.
  int iPermissionResult = 0;
  unsigned int idPermission = 6;
  // ChCurProc_Uid_and_Gid.
  int iSwitchResult = 0;
  // Share_Target_Volume answers no volume when set.
  bool bVolumeFails = false;
  // The ACL mode of the share that Prepare_Share_Target finds.
  int iAclMode = 3;

  // What was called, in order: "name@identity", the identity being "start"
  // before the first switch, then "user" or "root". The fix-up adds the
  // mode ("vexil 5@root").
  std::vector<std::string> vCalls;
  // The mode bits of the file at the moment the fix-up ran, or -1.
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
