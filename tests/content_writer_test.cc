// The content writer against a fake platform, inside the sandbox's volumes:
// the order of checks and identity switches, the share ACL mode handed to
// the ACL fix-up, and the platform failures that the real platform cannot be
// made to give.
#include "text-editor/content_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/fake_platform.h"
#include "tests/sandbox.h"

namespace {

using Calls = std::vector<std::string>;

// Both paths lie under /volume1, so a replacement passes through /volume1/.@tmp. A test that needs
// kOldFile writes it first, while kNewFile must not exist before a write that is to take the
// new-file path.
const char kNewFile[] = "/volume1/docs/new.txt";
const char kOldFile[] = "/volume1/docs/old.txt";

class ContentWriterTest : public testing::Test {
 protected:
  // The mask belongs to the whole process and the writer clears it. Setting 022 here gives the
  // later umask(0) == 0 checks their meaning, since a 0 left by an earlier test would satisfy them
  // without the writer doing anything.
  void SetUp() override {
    sandbox::Reset();
    fake_platform::Reset();
    umask(022);
  }

  // With bKeep true an existing file is rewritten in place, so the expected calls end at the
  // permission check, with no volume lookup, rename or fix-up.
  static int Write(const char *pszFile, const std::string &strContent, bool bKeep = false) {
    return Write_Content_File(1, "alice", bKeep, pszFile, strContent);
  }

  // Returns a reference to the one shared state: a test sets results before Write and reads vCalls
  // after it. Reset the fake between two writes whose calls are compared separately.
  static fake_platform::State &Fake() { return fake_platform::Get(); }
};

// The calls after a rename: root for the fix-up, with the ACL mode of the
// target's share, then the user again.
Calls After_Rename(const std::string &strVexil) {
  return {"to_root@user", strVexil + "@root", "to_user@root"};
}

// vHead is taken by value, so the callers' braced lists can be extended without touching anything
// they hold.
Calls Join(Calls vHead, const Calls &vTail) {
  vHead.insert(vHead.end(), vTail.begin(), vTail.end());
  return vHead;
}

TEST_F(ContentWriterTest, ShareCheckRunsBeforeTheSwitchAndTheFixUpRunsAsRoot) {
  ASSERT_EQ(Write(kNewFile, "new"), 0);
  EXPECT_EQ(Fake().vCalls, Join({"share_privilege@start", "to_user@start", "volume_id@user"},
                                After_Rename("vexil 3")));
  // Until the fix-up the renamed file is the user's alone.
  EXPECT_EQ(Fake().iModeAtVexil, 0600);
  EXPECT_EQ(sandbox::Read_File(kNewFile), "new");
  EXPECT_EQ(sandbox::List_Dir("/volume1/.@tmp"), "");
  EXPECT_EQ(umask(0), 0u);

  fake_platform::Reset();
  sandbox::Write_File(kOldFile, "old");
  ASSERT_EQ(Write(kOldFile, "kept", true), 0);
  // The target is looked at as the user.
  EXPECT_EQ(Fake().vCalls,
            (Calls{"share_privilege@start", "to_user@start", "effective_permission@user"}));
  EXPECT_EQ(sandbox::Read_File(kOldFile), "kept");
}

// The fix-up gets the ACL mode of the share the target was found in, and
// no other lookup of the share is made for it.
TEST_F(ContentWriterTest, FixUpGetsTheAclModeOfTheTargetsShare) {
  for (int iAclMode : {3, 5}) {
    SCOPED_TRACE(iAclMode);
    sandbox::Reset();
    fake_platform::Reset();
    Fake().iAclMode = iAclMode;
    EXPECT_EQ(Write(kNewFile, "text"), 0);
    EXPECT_EQ(Fake().vCalls, Join({"share_privilege@start", "to_user@start", "volume_id@user"},
                                  After_Rename("vexil " + std::to_string(iAclMode))));
  }
}

TEST_F(ContentWriterTest, RefusalsTouchNoFile) {
  // Of the share privileges used here, 2 lets the write go on, while 1 and 3 refuse it.
  // idPermission is a bit mask tested for the write bit, 2: 6 (110) has it, 5 (101) does not. The
  // results -22 and -13 equal -EINVAL and -EACCES on Linux.
  struct Case {
    const char *pszWhat;
    const char *pszFile;
    bool bKeep;
    int iSharePrivilegeResult;
    int iSharePrivilege;
    int iPermissionResult;
    unsigned int idPermission;
    int iExpected;
    bool bSwitched;  // refused after the switch to the user
  } aCases[] = {
      {"null path", nullptr, false, 0, 2, 0, 6, -22, false},
      {"share privilege call fails", kNewFile, false, -1, 2, 0, 6, -13, false},
      {"share privilege call fails with a positive result", kNewFile, false, 1, 2, 0, 6, -13,
       false},
      {"read-only share", kOldFile, false, 0, 1, 0, 6, -13, false},
      {"no access to the share", kOldFile, true, 0, 3, 0, 6, -13, false},
      {"permission call fails", kOldFile, false, 0, 2, -1, 6, -13, true},
      {"no write bit on the file", kOldFile, true, 0, 2, 0, 5, -13, true},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszWhat);
    sandbox::Reset();
    sandbox::Write_File(kOldFile, "old");
    fake_platform::Reset();
    // The umask(0) that ends each round leaves the mask at 0, so it must be set again for the next
    // check to show anything.
    umask(022);
    Fake().iSharePrivilegeResult = tCase.iSharePrivilegeResult;
    Fake().iSharePrivilege = tCase.iSharePrivilege;
    Fake().iPermissionResult = tCase.iPermissionResult;
    Fake().idPermission = tCase.idPermission;
    EXPECT_EQ(Write(tCase.pszFile, "new", tCase.bKeep), tCase.iExpected);
    for (const std::string &strCall : Fake().vCalls) {
      if (!tCase.bSwitched) {
        EXPECT_NE(strCall, "to_user@start");
      }
      // Compares a prefix because the entry goes on with the mode and the identity, as in "vexil
      // 3@root".
      EXPECT_NE(strCall.substr(0, 5), "vexil");
    }
    EXPECT_EQ(sandbox::Read_File(kOldFile), "old");
    EXPECT_FALSE(sandbox::Exists(kNewFile));
    EXPECT_EQ(sandbox::List_Dir("/volume1/.@tmp"), "");
    // The creation mask is cleared before any check.
    EXPECT_EQ(umask(0), 0u);
  }
}

TEST_F(ContentWriterTest, PlatformFailuresAfterTheChecksLeaveNoTemporaryFile) {
  // The volume failure has no in-place case, since a write with bKeep never asks for the volume
  // number.
  struct Case {
    const char *pszWhat;
    const char *pszFile;
    bool bKeep;
    bool bSwitchFails;
    bool bVolumeFails;
  } aCases[] = {
      {"switch to the user fails, new file", kNewFile, false, true, false},
      {"switch to the user fails, existing file", kOldFile, false, true, false},
      {"switch to the user fails, in place", kOldFile, true, true, false},
      {"no volume number", kNewFile, false, false, true},
      {"no volume number, existing file", kOldFile, false, false, true},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszWhat);
    sandbox::Reset();
    sandbox::Write_File(kOldFile, "old");
    fake_platform::Reset();
    Fake().iSwitchResult = tCase.bSwitchFails ? -1 : 0;
    Fake().bVolumeFails = tCase.bVolumeFails;
    // These failures give kResultFailed, not the negative codes of the refusals above.
    EXPECT_EQ(Write(tCase.pszFile, "new", tCase.bKeep), kResultFailed);
    EXPECT_EQ(sandbox::Read_File(kOldFile), "old");
    EXPECT_FALSE(sandbox::Exists(kNewFile));
    EXPECT_EQ(sandbox::List_Dir("/volume1/.@tmp"), "");
  }
}

TEST_F(ContentWriterTest, TargetOnAnotherFileSystemIsReplacedFromATemporaryFileBesideIt) {
  const std::string strTarget = std::string(sandbox::kOutsideDir) + "/x.txt";
  struct stat tStat;
  // A new file: made beside the target, renamed onto it and given the
  // share's permissions, the user's alone until then; nothing is copied
  // and nothing goes through /volume1/.@uploads.
  EXPECT_EQ(Write(strTarget.c_str(), "far"), 0);
  EXPECT_EQ(Fake().vCalls,
            Join({"share_privilege@start", "to_user@start"}, After_Rename("vexil 3")));
  EXPECT_EQ(Fake().iModeAtVexil, 0600);
  EXPECT_EQ(sandbox::Read_File(strTarget), "far");
  EXPECT_EQ(sandbox::List_Dir(sandbox::kOutsideDir), "x.txt");
  EXPECT_EQ(sandbox::List_Dir("/volume1/.@uploads"), "");

  // An existing file: replaced the same way, keeping what it had (the
  // user's part as the user, root's part and the owner as root, all before
  // the rename); the folder, which the user may read, is flushed as the
  // user.
  fake_platform::Reset();
  sandbox::Write_File(strTarget, "old", 0666);
  ASSERT_EQ(stat(strTarget.c_str(), &tStat), 0);
  const ino_t idOld = tStat.st_ino;
  EXPECT_EQ(Write(strTarget.c_str(), "far"), 0);
  EXPECT_EQ(Fake().vCalls,
            (Calls{"share_privilege@start", "to_user@start", "effective_permission@user",
                   "keep 1@user", "to_root@user", "keep 2@root", "keep 3@root", "to_user@root"}));
  EXPECT_EQ(sandbox::Read_File(strTarget), "far");
  ASSERT_EQ(stat(strTarget.c_str(), &tStat), 0);
  EXPECT_NE(tStat.st_ino, idOld);
  EXPECT_EQ(sandbox::List_Dir(sandbox::kOutsideDir), "x.txt");
}

// What the writer tells the system log's record: the road each save took
// with its bytes, and the step that failed.
TEST_F(ContentWriterTest, TellsTheLogItsRoadAndTheFailedStep) {
  const std::string strOutside = std::string(sandbox::kOutsideDir) + "/x.txt";
  struct Case {
    const char *pszFile;
    bool bKeep;
    bool bVolumeFails;
    const char *pszRoad;
    const char *pszStep;  // null: none failed
  } aCases[] = {
      {kNewFile, false, false, "rename", nullptr},
      {kOldFile, true, false, "in place", nullptr},
      {strOutside.c_str(), false, false, "beside", nullptr},
      {kNewFile, false, true, "rename", "volume number"},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszFile);
    sandbox::Reset();
    sandbox::Write_File(kOldFile, "old");
    fake_platform::Reset();
    Fake().bVolumeFails = tCase.bVolumeFails;
    EXPECT_EQ(Write(tCase.pszFile, "four", tCase.bKeep), tCase.pszStep ? kResultFailed : 0);
    EXPECT_EQ(Fake().strRoad, tCase.pszRoad);
    EXPECT_EQ(Fake().cbRoadText, 4u);
    ASSERT_EQ(Fake().vFailedSteps.size(), tCase.pszStep ? 1u : 0u);
    if (tCase.pszStep != nullptr) {
      EXPECT_EQ(Fake().vFailedSteps[0].first, tCase.pszStep);
    }
  }
}

}  // namespace
